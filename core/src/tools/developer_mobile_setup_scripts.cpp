/*
 * Builds the text of a bash script that sets up the Android SDK; nothing is run here. A fixed
 * template holds the shell functions and the calls to them, and the archive address, its digest
 * and the package list are filled into its placeholders. When run, the script picks an SDK
 * directory and a Java home, fetches the command-line tools if sdkmanager is not found, writes the
 * environment to a profile, accepts licences, installs packages and creates an emulator. The
 * package lines are shell syntax that continues a command in the template, so their exact line
 * endings matter.
 */
#include "tools/developer_mobile_setup_scripts.h"

#include "tools/install_plan_template.h"
#include "tools/shell_script_runner.h"

namespace lumora::tools {

namespace {

// Packages whose identifiers are the same on every machine. The system image is not among them
// because its identifier ends in ANDROID_ABI, which the script sets from `uname -m` at run time:
// "arm64" gives "arm64-v8a", and an unknown machine falls back to "x86_64". The template therefore
// names that image itself, after these entries.
constexpr std::string_view kSdkPackages[] = {
    "platform-tools",
    "tools",
    "build-tools;33.0.2",
    "build-tools;34.0.0",
    "build-tools;35.0.0",
    "build-tools;36.0.0",
    "platforms;android-33",
    "platforms;android-34",
    "platforms;android-35",
    "platforms;android-36",
    "ndk;27.0.12077973",
    "cmake;3.22.1",
    "emulator",
};

// The archive is checked against its pinned digest before it is unpacked. The SDK path is
// written into the profile single-quoted: it may come from ANDROID_HOME and must stay a
// value there.
constexpr std::string_view kBootstrapTemplate = R"sh(set -euo pipefail

_cv_android_find_sdk_tool() {
  local sdk_home="$1" tool="$2" dir
  for dir in "$sdk_home/cmdline-tools/latest/bin" "$sdk_home/tools/bin" "$sdk_home"/cmdline-tools/*/bin; do
    if [ -f "$dir/$tool.bat" ]; then
      printf '%s\n' "$dir/$tool.bat"
      return 0
    fi
    if [ -f "$dir/$tool" ]; then
      printf '%s\n' "$dir/$tool"
      return 0
    fi
  done
  return 1
}

_cv_android_detect_abi() {
  case "$(uname -m)" in
    x86_64 | amd64) ANDROID_ABI="x86_64" ;;
    arm64 | aarch64) ANDROID_ABI="arm64-v8a" ;;
    *)
      echo "Unbekannte Architektur, verwende x86_64"
      ANDROID_ABI="x86_64"
      ;;
  esac
  export ANDROID_ABI
}

_cv_android_sdk_home() {
  if [ -n "${ANDROID_HOME:-}" ] && [ -d "$ANDROID_HOME" ]; then
    printf '%s\n' "$ANDROID_HOME"
  elif [ -n "${ANDROID_SDK_ROOT:-}" ] && [ -d "$ANDROID_SDK_ROOT" ]; then
    printf '%s\n' "$ANDROID_SDK_ROOT"
  else
    printf '%s\n' "${HOME}/Android/Sdk"
  fi
}

_cv_android_java_home() {
  local candidate
  if [ -n "${JAVA_HOME:-}" ] && [ -d "$JAVA_HOME" ]; then
    printf '%s\n' "$JAVA_HOME"
    return 0
  fi
  if command -v asdf >/dev/null 2>&1; then
    candidate="$(asdf where java 2>/dev/null || true)"
    if [ -n "$candidate" ] && [ -d "$candidate" ]; then
      printf '%s\n' "$candidate"
      return 0
    fi
  fi
  for candidate in "/Applications/Android Studio.app/Contents/jbr/Contents/Home" /usr/lib/jvm/java-17-openjdk /usr/lib/jvm/java-17; do
    if [ -d "$candidate" ]; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
  return 0
}

_cv_android_ensure_cmdline_tools() {
  local sdk_home="$1" archive expected_sha256=__ARCHIVE_SHA256__ actual_sha256
  if _cv_android_find_sdk_tool "$sdk_home" sdkmanager >/dev/null; then
    return 0
  fi
  echo "Lade Android Command Line Tools..."
  mkdir -p "$sdk_home/cmdline-tools"
  cv_android_tmp_dir="$(mktemp -d)"
  trap 'rm -rf "$cv_android_tmp_dir"' EXIT
  archive="$cv_android_tmp_dir/commandlinetools-linux-11076708_latest.zip"
  curl --proto '=https' --tlsv1.2 -fsSL -o "$archive" __ARCHIVE_URL__
  actual_sha256="$(sha256sum <"$archive" | awk '{ print $1 }')"
  if [ "$actual_sha256" != "$expected_sha256" ]; then
    echo "Prüfsumme der Android Command Line Tools stimmt nicht (erwartet $expected_sha256, erhalten $actual_sha256)."
    exit 1
  fi
  unzip -q "$archive" -d "$cv_android_tmp_dir/extracted"
  rm -rf "$sdk_home/cmdline-tools/latest"
  if [ -d "$cv_android_tmp_dir/extracted/cmdline-tools" ]; then
    mv "$cv_android_tmp_dir/extracted/cmdline-tools" "$sdk_home/cmdline-tools/latest"
  else
    mv "$cv_android_tmp_dir/extracted" "$sdk_home/cmdline-tools/latest"
  fi
  if ! _cv_android_find_sdk_tool "$sdk_home" sdkmanager >/dev/null; then
    echo "sdkmanager wurde nicht installiert"
    ls -la "$sdk_home/cmdline-tools/latest" "$sdk_home/cmdline-tools/latest/bin" >&2 || true
    exit 1
  fi
}

_cv_android_shell_quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

_cv_android_configure_environment() {
  local sdk_home="$1" profile quoted_sdk_home
  export ANDROID_HOME="$sdk_home"
  export ANDROID_SDK_ROOT="$sdk_home"
  export PATH="$sdk_home/emulator:$sdk_home/platform-tools:$sdk_home/cmdline-tools/latest/bin:$PATH"
  if [ -f "$HOME/.zshrc" ]; then
    profile="$HOME/.zshrc"
  elif [ -f "$HOME/.bashrc" ]; then
    profile="$HOME/.bashrc"
  else
    profile="$HOME/.zshrc"
    touch "$profile"
  fi
  if ! grep -qF '# BEGIN corvane-platform android-sdk' "$profile"; then
    quoted_sdk_home="$(_cv_android_shell_quote "$sdk_home")"
    {
      echo
      echo '# BEGIN corvane-platform android-sdk'
      echo "export ANDROID_HOME=$quoted_sdk_home"
      echo "export ANDROID_SDK_ROOT=$quoted_sdk_home"
      echo 'export PATH="$ANDROID_HOME/emulator:$ANDROID_HOME/platform-tools:$ANDROID_HOME/cmdline-tools/latest/bin:$PATH"'
      echo '# END corvane-platform android-sdk'
    } >>"$profile"
  fi
}

_cv_android_create_default_emulator() {
  local sdk_home="$1" avd_name="platform_api_35_pixel" avdmanager avd_list
  if ! avdmanager="$(_cv_android_find_sdk_tool "$sdk_home" avdmanager)"; then
    echo "avdmanager nicht gefunden, überspringe AVD-Erstellung"
    return 0
  fi
  if [ ! -e "$sdk_home/emulator/emulator" ]; then
    echo "Emulator-Binary nicht gefunden, überspringe AVD-Erstellung"
    return 0
  fi
  avd_list="$("$sdk_home/emulator/emulator" -list-avds 2>/dev/null || true)"
  if grep -qxF "$avd_name" <<<"$avd_list"; then
    echo "AVD $avd_name existiert bereits"
    return 0
  fi
  echo "Erstelle Android-Emulator $avd_name..."
  echo "no" | "$avdmanager" create avd -n "$avd_name" -k "system-images;android-35;google_apis;${ANDROID_ABI}" -d "pixel" || true
}

_cv_android_detect_abi
SDK_HOME="$(_cv_android_sdk_home)"
mkdir -p "$SDK_HOME"
java_home="$(_cv_android_java_home)"
if [ -n "$java_home" ]; then
  export JAVA_HOME="$java_home"
  export PATH="$JAVA_HOME/bin:$PATH"
fi
_cv_android_ensure_cmdline_tools "$SDK_HOME"
_cv_android_configure_environment "$SDK_HOME"
SDKMANAGER="$(_cv_android_find_sdk_tool "$SDK_HOME" sdkmanager)"
echo "Akzeptiere Android SDK Lizenzen..."
yes | "$SDKMANAGER" --licenses >/dev/null 2>&1 || true
echo "Installiere Android SDK Pakete..."
"$SDKMANAGER" --install \
__PACKAGES__
  "system-images;android-35;google_apis;${ANDROID_ABI}"
_cv_android_create_default_emulator "$SDK_HOME"
echo "Android SDK bereit unter $SDK_HOME"
"$SDK_HOME/platform-tools/adb" version
)sh";

}  // namespace

// Joins the package table into the middle of the `sdkmanager --install` command. The result is
// only a fragment: its last line also ends in a backslash, because the template goes on with the
// system image on the next line.
std::string DeveloperMobileSetupScripts::androidSdkPackagesScript() {
  std::string lines;
  for (auto package : kSdkPackages) {
    // The break goes between entries and not after the last one, since the template has its own
    // after the placeholder. A second break would leave an empty line behind the final backslash,
    // which ends the command before the system image is reached.
    if (!lines.empty()) lines += "\n";
    // "ndk;27.0.12077973" becomes `  "ndk;27.0.12077973" \`. Without the quotes bash would take
    // the semicolon as the end of the command. Nothing is escaped, so a table entry must not hold
    // a double quote, dollar sign, backtick or backslash.
    lines += "  \"" + std::string(package) + "\" \\";
  }
  return lines;
}

// The order of the script's calls matters. ANDROID_ABI must be set before the install command and
// the emulator step use it, and Java is put on PATH before sdkmanager runs. The emulator step
// comes after the install because it needs the emulator binary and the system image. The licence
// step ends in `|| true` because `yes` is normally stopped by a closed pipe, which pipefail would
// report as a failure. A second run finds the BEGIN line in the profile and does not append the
// block again.
std::string DeveloperMobileSetupScripts::androidSdkBootstrapScript() {
  // The keys correspond to the `__NAME__` placeholders of the template. Address and digest stand
  // there without quotes, so they are quoted here to stay single shell words. The package lines go
  // in unquoted: their own quotes and backslashes have to act as shell syntax.
  return fillScriptTemplate(kBootstrapTemplate, {
                                                    {"ARCHIVE_URL", shellQuote(kCommandLineToolsArchiveUrl)},
                                                    {"ARCHIVE_SHA256", shellQuote(kCommandLineToolsArchiveSha256)},
                                                    {"PACKAGES", androidSdkPackagesScript()},
                                                });
}

}  // namespace lumora::tools
