/*
 * Builds the shell text of the single install and removal steps; nothing is run here. Longer
 * scripts are constant templates whose __NAME__ slots fillScriptTemplate fills, with values that
 * become shell arguments quoted first. asdfScript puts the asdf prelude and guard before a body,
 * while shellPathFunction turns one template into two shell functions that add a PATH block to the
 * user's start-up files, one for the asdf shims and one for the cv CLI. A step that calls such a
 * function carries its definition, so it does not depend on an earlier step having defined it.
 */
#include "tools/install_plan_steps.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "tools/asdf_script.h"
#include "tools/default_shell.h"
#include "tools/developer_mobile_setup_scripts.h"
#include "tools/install_plan_template.h"
#include "tools/shell_script_runner.h"

namespace lumora::tools {

namespace {

// Shared by the asdf and the cv CLI PATH functions. The function body runs in a subshell,
// so its helpers, variables and the EXIT trap that removes the staged block stay inside it.
//
// A rc file "already carries" the PATH exactly when detection would say so (the same
// marker list): a line only this script accepted would leave "Konfigurieren" offered for
// ever. The shell family follows detection's rule too (zsh, fish, pwsh, bash by substring).
// For bash the login file is the one a login shell reads: creating a missing
// ~/.bash_profile would hide ~/.profile (and everything Debian and Homebrew keep there).
constexpr std::string_view kShellPathFunctionTemplate = R"sh(__FUNCTION__() (
  shell_path="${SHELL:-}"
  if [ -z "$shell_path" ]; then
    shell_path="$(getent passwd "$(id -un)" 2>/dev/null | awk -F: '{ print $NF }')"
  fi
  if [ -z "$shell_path" ] && [ -r /etc/passwd ]; then
    shell_path="$(awk -F: -v user="$(id -un)" '$1 == user { print $NF; exit }' /etc/passwd)"
  fi
  shell_name="${shell_path//\\//}"
  shell_name="${shell_name##*/}"
  shell_name="$(printf '%s' "${shell_name%.exe}" | tr '[:upper:]' '[:lower:]')"
  shell_name="${shell_name:-bash}"
  block_file="$(mktemp)" || exit 1
  trap 'rm -f "$block_file"' EXIT

  carries_path() {
    grep -qF__PATH_MARKERS__ "$1" 2>/dev/null
  }

  append_block() {
    mkdir -p "$(dirname "$1")" || return 1
    [ -e "$1" ] || : >"$1" || return 1
    if carries_path "$1"; then
      echo "__WHAT__ PATH bereits in $1"
      return 0
    fi
    { echo; cat "$block_file"; echo; } >>"$1" || return 1
    echo "__WHAT__ PATH in $1 eingetragen"
  }

  posix_block() {
    cat <<'BLOCK'
__POSIX_BLOCK__
BLOCK
  }

  fish_block() {
    cat <<'BLOCK'
__FISH_BLOCK__
BLOCK
  }

  powershell_block() {
    cat <<'BLOCK'
__POWERSHELL_BLOCK__
BLOCK
  }

  case "$shell_name" in
    *zsh*)
      echo "Standard-Shell: zsh — trage __SUBJECT__ in ~/.zshrc ein"
      posix_block >"$block_file" && append_block "$HOME/.zshrc"
      ;;
    *fish*)
      echo "Standard-Shell: fish — trage __SUBJECT__ in config.fish ein"
      fish_block >"$block_file" && append_block "$HOME/.config/fish/config.fish"
      ;;
    *pwsh* | *powershell*)
      echo "Standard-Shell: PowerShell — trage __SUBJECT__ in profile.ps1 ein"
      powershell_block >"$block_file" && append_block "$HOME/.config/powershell/profile.ps1"
      ;;
    *bash*)
      login_file="$HOME/.profile"
      for candidate in "$HOME/.bash_profile" "$HOME/.bash_login"; do
        if [ -e "$candidate" ]; then
          login_file="$candidate"
          break
        fi
      done
      echo "Standard-Shell: bash — trage __SUBJECT__ in ~/${login_file##*/} und ~/.bashrc ein"
      posix_block >"$block_file" && append_block "$login_file" && append_block "$HOME/.bashrc"
      ;;
    *)
      echo "Standard-Shell: ${shell_name:-posix} — trage __SUBJECT__ in ~/.profile ein"
      posix_block >"$block_file" && append_block "$HOME/.profile"
      ;;
  esac
))sh";

// Written through a quoted heredoc, so the variables land in the start-up file as text and are
// resolved when a shell starts. With ASDF_DATA_DIR unset and HOME=/home/u this puts
// /home/u/.asdf/shims first, ahead of system programs of the same name.
constexpr std::string_view kAsdfPosixBlock = R"sh(# asdf shims (Corvane Platform)
export PATH="${ASDF_DATA_DIR:-$HOME/.asdf}/shims:$PATH")sh";

// fish has no `${VAR:-default}`, hence the if. The quotes around $ASDF_DATA_DIR matter, since an
// unset variable without them expands to no argument at all. The `contains` test keeps a nested
// shell from adding the folder twice, and the helper variable is erased so that it does not stay
// in the user's session.
constexpr std::string_view kAsdfFishBlock = R"sh(# asdf shims (Corvane Platform)
if test -z "$ASDF_DATA_DIR"
    set _asdf_shims "$HOME/.asdf/shims"
else
    set _asdf_shims "$ASDF_DATA_DIR/shims"
end
if not contains -- $_asdf_shims $PATH
    set -gx --prepend PATH $_asdf_shims
end
set --erase _asdf_shims)sh";

// PathSeparator is ":" on Unix and ";" on Windows, so one block serves both; USERPROFILE is the
// fallback where HOME is not set.
constexpr std::string_view kAsdfPowerShellBlock = R"sh(# asdf shims (Corvane Platform)
if ($env:ASDF_DATA_DIR) {
    $asdfShims = Join-Path $env:ASDF_DATA_DIR 'shims'
} elseif ($env:HOME) {
    $asdfShims = Join-Path $env:HOME '.asdf/shims'
} else {
    $asdfShims = Join-Path $env:USERPROFILE '.asdf\shims'
}
$env:PATH = $asdfShims + [System.IO.Path]::PathSeparator + $env:PATH)sh";

// Also the search text for removal: cvCliRemoveStep passes this same constant to a script that
// deletes exactly these lines. If the wording changes, blocks written with the old wording no
// longer match and stay in the user's files. The same holds for the fish and PowerShell blocks
// below.
constexpr std::string_view kCvCliPosixBlock = R"sh(# cv CLI (Corvane Platform)
export PATH="$HOME/.local/bin:$PATH")sh";

// The membership test is there because a fish started from another shell inherits its PATH.
// Removal compares whole lines, so even the indentation counts.
constexpr std::string_view kCvCliFishBlock = R"sh(# cv CLI (Corvane Platform)
if not contains -- "$HOME/.local/bin" $PATH
    set -gx --prepend PATH "$HOME/.local/bin"
end)sh";

// The folder goes first, so a program there is found before one of the same name elsewhere on
// PATH.
constexpr std::string_view kCvCliPowerShellBlock = R"sh(# cv CLI (Corvane Platform)
$cvCliDir = Join-Path $env:HOME '.local/bin'
$env:PATH = $cvCliDir + [System.IO.Path]::PathSeparator + $env:PATH)sh";

// The cv CLI and code-server scripts call this name, not the one from the template, so both need
// cvCliShellFunctions() in front of them.
constexpr std::string_view kCvCliWrapper = R"sh(_unix_ensure_local_bin_in_path() {
  _cv_cli_ensure_shell_path
})sh";

// Runs in a subshell: errexit, the temporary folder and its EXIT trap end with it. The
// manifest is parsed from its file; nothing from it becomes shell text. A digest the
// manifest names must match; a manifest without one is accepted as before.
constexpr std::string_view kCvCliInstallFunction = R"sh(_unix_install_cv_cli() (
  set -e
  CV_CLI_DIR="${HOME}/.local/bin"
  mkdir -p "$CV_CLI_DIR"
  cv_cli_tmp_dir="$(mktemp -d)"
  trap 'rm -rf "$cv_cli_tmp_dir"' EXIT
  manifest_url=__CV_CLI_MANIFEST_URL__
  curl --proto __DOWNLOAD_PROTOCOLS__ --tlsv1.2 -fsSL -o "$cv_cli_tmp_dir/manifest.json" --url "$manifest_url"

  os="$(uname -s)"
  arch="$(uname -m)"
  case "$os/$arch" in
    Linux/x86_64 | Linux/amd64) platform_key="linux_amd64" ;;
    Linux/aarch64 | Linux/arm64) platform_key="linux_arm64" ;;
    *)
      echo "Nicht unterstützte Plattform: ${os}/${arch}"
      exit 1
      ;;
  esac

  download_info="$(python3 - "$cv_cli_tmp_dir/manifest.json" "$platform_key" <<'PY'
import json
import sys


def text(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value).strip()


with open(sys.argv[1], encoding="utf-8") as handle:
    manifest = json.load(handle)
if not isinstance(manifest, dict):
    manifest = {}
downloads = manifest.get("downloads")
entry = downloads.get(sys.argv[2]) if isinstance(downloads, dict) else None
url = ""
sha256 = ""
if isinstance(entry, dict):
    url = text(entry.get("url"))
    sha256 = text(entry.get("sha256")).lower()
elif isinstance(entry, str):
    url = entry.strip()
label = text(manifest.get("version_label"))
if not label:
    version = text(manifest.get("version"))
    build = text(manifest.get("build"))
    label = version + "-" + build if version and build and build != "0" else version
if url and label and "/latest/" in url:
    url = url.replace("/latest/", "/" + label + "/", 1)
if any(ch.isspace() or ord(ch) < 32 for ch in url + sha256):
    url = ""
print(url)
print(sha256)
PY
)"
  download_url="$(sed -n 1p <<<"$download_info")"
  expected_sha256="$(sed -n 2p <<<"$download_info")"
  if [ -z "$download_url" ]; then
    echo "Download-URL für ${platform_key} nicht gefunden."
    exit 1
  fi

  echo "Lade lu CLI von ${download_url} ..."
  curl --proto __DOWNLOAD_PROTOCOLS__ --tlsv1.2 -fsSL -o "$cv_cli_tmp_dir/lu" --url "$download_url"
  if [ -n "$expected_sha256" ]; then
    actual_sha256="$(sha256sum <"$cv_cli_tmp_dir/lu" | awk '{ print $1 }')"
    if [ "$actual_sha256" != "$expected_sha256" ]; then
      echo "Prüfsumme der cv CLI stimmt nicht (erwartet ${expected_sha256}, erhalten ${actual_sha256})."
      exit 1
    fi
  fi
  chmod +x "$cv_cli_tmp_dir/lu"

  # A new file, never a rewrite in place: a running lu keeps its old copy.
  rm -f "$CV_CLI_DIR/lu" "$CV_CLI_DIR/cv"
  mv "$cv_cli_tmp_dir/lu" "$CV_CLI_DIR/lu"
  ln -s lu "$CV_CLI_DIR/cv"

  _unix_ensure_local_bin_in_path
  export PATH="$CV_CLI_DIR:$PATH"
  "$CV_CLI_DIR/lu" --version
))sh";

// Takes away what the install wrote: the program with the link beside it, and in every
// start-up file a shell may read, the marked block exactly as the install appended it (the
// blank lines around it included). A line the user wrote, even an identical PATH line
// without our marker, stays. Files are rewritten atomically through their real path, so a
// linked dotfile stays a link, and keep their mode.
constexpr std::string_view kCvCliRemoveTemplate = R"sh(set -e
cv_cli_dir="$HOME/.local/bin"
if [ -L "$cv_cli_dir/cv" ] && [ "$(readlink "$cv_cli_dir/cv")" = lu ]; then
  rm -f "$cv_cli_dir/lu"
fi
rm -f "$cv_cli_dir/cv"
rm -rf "$HOME/.local/lib/cv-cli" "$HOME/.corvane-platform/cv-cli"
python3 - "$HOME" __BLOCKS__ <<'PY'
import os
import sys
import tempfile

home, blocks = sys.argv[1], sys.argv[2:]
for name in (".profile", ".bash_profile", ".bash_login", ".bashrc", ".zshrc",
             ".config/fish/config.fish", ".config/powershell/profile.ps1"):
    path = os.path.realpath(os.path.join(home, name))
    try:
        with open(path, encoding="utf-8", newline="") as handle:
            text = handle.read()
    except (FileNotFoundError, UnicodeDecodeError):
        continue
    kept = text
    for block in blocks:
        kept = kept.replace("\n" + block + "\n\n", "")
        lines = kept.split("\n")
        body = block.split("\n")
        i = 0
        while i + len(body) <= len(lines):
            if lines[i:i + len(body)] == body:
                del lines[i:i + len(body)]
            else:
                i += 1
        kept = "\n".join(lines)
    if kept == text:
        continue
    mode = os.stat(path).st_mode & 0o7777
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".lumora-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as handle:
            handle.write(kept)
            handle.flush()
            os.fsync(handle.fileno())
        os.chmod(temp, mode)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
    print("cv CLI PATH aus " + path + " entfernt")
PY
echo "cv CLI entfernt.")sh";

// The installer is fetched whole before it runs: a cut connection never runs half a script.
constexpr std::string_view kCodeServerInstallTemplate = R"sh(set -e
_unix_ensure_local_bin_in_path
mkdir -p "$HOME/.local/bin" "$HOME/.local/lib"
code_server_tmp_dir="$(mktemp -d)"
trap 'rm -rf "$code_server_tmp_dir"' EXIT
curl --proto '=https' --tlsv1.2 -fsSL -o "$code_server_tmp_dir/install.sh" __INSTALLER_URL__
sh "$code_server_tmp_dir/install.sh" --method standalone --prefix "$HOME/.local"
export PATH="$HOME/.local/bin:$PATH"
code-server --version)sh";

// Runs as root with the user's HOME, so gpg gets a private home of its own and leaves the
// user's ~/.gnupg alone. The key file is checked before apt is told to trust it.
constexpr std::string_view kChromeInstallTemplate = R"sh(set -euo pipefail
if command -v google-chrome-stable >/dev/null 2>&1 || command -v google-chrome >/dev/null 2>&1; then
  echo "Google Chrome ist bereits installiert."
  exit 0
fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "apt-get nicht verfügbar."
  exit 1
fi
chrome_tmp_dir="$(mktemp -d)"
trap 'rm -rf "$chrome_tmp_dir"' EXIT
export GNUPGHOME="$chrome_tmp_dir/gnupg"
mkdir -m 0700 "$GNUPGHOME"
signing_key="$chrome_tmp_dir/google-linux-signing-key.pub"
curl --proto '=https' --tlsv1.2 -4sfL --connect-timeout 25 --max-time 120 -o "$signing_key" __KEY_URL__
primary_fingerprints="$(gpg --batch --show-keys --with-colons "$signing_key" |
  awk -F: '$1 == "pub" { primary = 1; next } primary && $1 == "fpr" { print $10; primary = 0 }')"
for fingerprint in $primary_fingerprints; do
  case "$fingerprint" in
    __ALLOWED_FINGERPRINTS__) ;;
    *)
      echo "Unbekannter Schlüssel im Google-Signaturschlüssel: $fingerprint"
      exit 1
      ;;
  esac
done
if ! grep -qxF __CURRENT_FINGERPRINT__ <<<"$primary_fingerprints"; then
  echo "Der Google-Signaturschlüssel hat nicht den veröffentlichten Fingerabdruck."
  exit 1
fi
install -m 0644 "$signing_key" /usr/share/keyrings/google-linux-signing-key.pub
gpg --batch --dearmor --yes -o /usr/share/keyrings/google-linux-signing-keyring.gpg "$signing_key"
chmod 0644 /usr/share/keyrings/google-linux-signing-keyring.gpg
echo "deb [arch=amd64 signed-by=/usr/share/keyrings/google-linux-signing-keyring.gpg] __REPOSITORY_URL__ stable main" >/etc/apt/sources.list.d/google-chrome.list
apt-get update -qq
apt-get install -y google-chrome-stable
google-chrome-stable --version)sh";

// The script sets no errexit itself: if installing snapd fails, the run goes on and the failure
// shows in the last command, whose status is the script's. snap refuses a package with classic
// confinement unless `--classic` is given.
constexpr std::string_view kIntellijInstallScript = R"sh(if ! command -v snap >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    apt-get install -y snapd
  else
    echo "snap ist nicht installiert und apt-get ist nicht verfügbar."
    exit 1
  fi
fi
snap install intellij-idea-ultimate --classic)sh";

// `grep -F`: plugin names are text, not patterns.
constexpr std::string_view kAsdfPluginTemplate = R"sh(if ! asdf plugin list | grep -qxF __NAME__; then
  asdf plugin add __ADD_ARGUMENTS__
fi
if ! asdf plugin list | grep -qxF __NAME__; then
  exit 1
fi)sh";

// _cv_with_asdf_install_lock is not defined in this text, so it has to run behind the asdf
// prelude. `asdf set -u` belongs to newer asdf releases and `asdf global` to older ones; the
// second is tried only when the first fails. The version number stands in three places that must
// change together.
constexpr std::string_view kNodeRuntimeScript = R"sh(_cv_with_asdf_install_lock asdf install nodejs 22.14.0
asdf set -u nodejs 22.14.0 2>/dev/null || asdf global nodejs 22.14.0
asdf reshim nodejs
node --version
npm --version)sh";

// 127 is the shell's own status for a command that is not found. The reshim creates the shim for
// the program the package brought; without it asdf would not offer the new command. `&&` keeps the
// status of a failed install.
constexpr std::string_view kNpmInstallTemplate = R"sh(if ! command -v npm >/dev/null 2>&1; then
  echo "npm nicht im PATH (asdf shims fehlen)"
  exit 127
fi
npm install -g __PACKAGE__ && asdf reshim nodejs)sh";

// Without npm there is nothing to take away, so the script ends with success. The reshim
// afterwards clears the shim of the removed program, and each `|| true` keeps an absent package or
// a failing asdf from failing the step.
constexpr std::string_view kNpmUninstallTemplate = R"sh(if ! command -v npm >/dev/null 2>&1; then
  exit 0
fi
npm uninstall -g __PACKAGE__ || true
asdf reshim nodejs 2>/dev/null || true)sh";

// `asdf list` marks versions with blanks and "*", so they are dropped before comparing.
constexpr std::string_view kJavaForAndroidScript =
    R"sh(if ! asdf list java 2>/dev/null | sed 's/^[[:space:]*]*//' | grep -qxF 'temurin-17.0.13+11'; then
  _cv_with_asdf_install_lock asdf install java temurin-17.0.13+11
fi
asdf set -u java temurin-17.0.13+11 2>/dev/null || asdf global java temurin-17.0.13+11
asdf reshim java 2>/dev/null || true
java -version)sh";

// Homebrew is asked only for a tool that is not there yet. The closing line break is needed
// because androidSdkStep appends the next script directly.
constexpr std::string_view kAndroidPrerequisites =
    R"sh(command -v unzip >/dev/null 2>&1 || (command -v brew >/dev/null 2>&1 && brew install unzip)
command -v curl >/dev/null 2>&1 || (command -v brew >/dev/null 2>&1 && brew install curl)
)sh";

// Both spellings are tried because older asdf releases also knew the hyphenated command. Unlike
// the npm removal, a missing asdf is a failure here.
constexpr std::string_view kAsdfPluginRemoveTemplate = R"sh(if ! command -v asdf >/dev/null 2>&1; then
  echo "asdf nicht gefunden"
  exit 1
fi
asdf plugin remove __NAME__ || asdf plugin-remove __NAME__)sh";

// The language plugins the AI tools' runtime may need (Ruby is not one of them).
struct PluginSource {
  std::string_view name;
  std::optional<std::string_view> repository;
};
// Names and sources repeat those of kPluginRows in install_plan.cpp; change an address in both, or
// the source depends on which plan adds the plugin first.
constexpr PluginSource kAsdfAndPluginsSources[] = {
    {"nodejs", "https://github.com/asdf-vm/asdf-nodejs.git"},
    {"flutter", "https://github.com/oae/asdf-flutter.git"},
    {"java", "https://github.com/halcyon/asdf-java.git"},
    {"hugo", std::nullopt},
    {"python", "https://github.com/asdf-community/asdf-python.git"},
    {"php", "https://github.com/asdf-community/asdf-php.git"},
};

// Each entry starts with a blank because the template joins the result directly to `grep -qF`:
// markers a and b give ` -e a -e b`, each quoted. The list must not be empty, or grep would take
// the file name as its pattern and read standard input instead.
std::string markerArguments(const std::vector<std::string_view>& markers) {
  std::string arguments;
  for (auto marker : markers) arguments += " -e " + shellQuote(marker);
  return arguments;
}

// Holds views and a reference, so it is meant to live only for one shellPathFunction call.
struct ShellPathTexts {
  // The scripts call the function by this name, written out again at the call.
  std::string_view function;
  // This and `subject` are pasted unquoted into double-quoted echo texts, so they must not hold a
  // quote, `$` or backtick.
  std::string_view what;
  std::string_view subject;
  // The three blocks go into heredocs that end at a line reading BLOCK, so no block may contain
  // such a line.
  std::string_view posix;
  std::string_view fish;
  std::string_view powershell;
  // Each block has to contain one of these: finding a marker is the only thing that stops a second
  // run from appending the block again.
  const std::vector<std::string_view>& markers;
};

// The result only defines the function; the step has to call it. It takes the shell from $SHELL,
// then getent, then /etc/passwd, and cuts it down to a lower-case base name: `C:\Tools\PWSH.exe`
// becomes `pwsh`. An empty result counts as bash, and an unknown shell such as dash gets the block
// in ~/.profile. The block is staged in a temporary file first, because bash may need it in two
// places.
std::string shellPathFunction(const ShellPathTexts& texts) {
  return fillScriptTemplate(kShellPathFunctionTemplate, {
                                                            {"FUNCTION", std::string(texts.function)},
                                                            {"PATH_MARKERS", markerArguments(texts.markers)},
                                                            {"WHAT", std::string(texts.what)},
                                                            {"SUBJECT", std::string(texts.subject)},
                                                            {"POSIX_BLOCK", std::string(texts.posix)},
                                                            {"FISH_BLOCK", std::string(texts.fish)},
                                                            {"POWERSHELL_BLOCK", std::string(texts.powershell)},
                                                        });
}

std::string asdfShellFunction() {
  return shellPathFunction({"_cv_asdf_ensure_shell_path", "asdf shims", "asdf shims", kAsdfPosixBlock, kAsdfFishBlock,
                            kAsdfPowerShellBlock, asdfShimsPathMarkers()});
}

// The cv CLI PATH function and its wrapper.
std::string cvCliShellFunctions() {
  return shellPathFunction({"_cv_cli_ensure_shell_path", "cv CLI", "cv CLI", kCvCliPosixBlock, kCvCliFishBlock,
                            kCvCliPowerShellBlock, cvCliPathMarkers()}) +
         "\n\n" + std::string(kCvCliWrapper) + "\n";
}

// The prelude, the asdf guard, then `body`.
std::string asdfScript(std::string_view body) {
  // The guard is joined straight to the prelude, so the prelude has to end with a line break.
  return asdfScriptPrelude() + std::string(kAsdfGuardLine) + "\n" + std::string(body) + "\n";
}

// Adds a plugin only when it is not listed, so the line can be run again. `-x` compares whole
// lines: a listed `javascript` does not pass for `java`.
std::string pluginAddLine(const PluginSource& plugin) {
  std::string arguments = shellQuote(plugin.name);
  if (plugin.repository) arguments += " " + shellQuote(*plugin.repository);
  return "asdf plugin list | grep -qxF " + shellQuote(plugin.name) + " || asdf plugin add " + arguments;
}

// curl's --proto list for downloads named by the homepage: never below its own scheme.
std::string homepageDownloadProtocols(std::string_view manifestUrl) {
  // The "=" makes curl allow only the listed protocols instead of adding to its defaults. The same
  // value fills both curl calls of the install, so an https manifest that names an http download
  // makes the second call fail. An http manifest allows either.
  if (manifestUrl.starts_with("https://")) return shellQuote("=https");
  if (manifestUrl.starts_with("http://")) return shellQuote("=http,https");
  throw std::invalid_argument("the cv CLI manifest URL must be an http or https URL");
}

// Gives `A | B` for two fingerprints. It is pasted without quotes before the `)` of a case branch,
// where the bar separates alternatives; quoted, it would be one literal string that matches
// nothing.
std::string allowedFingerprintPattern() {
  std::string pattern;
  for (auto fingerprint : kGoogleLinuxSigningKeyFingerprints) {
    if (!pattern.empty()) pattern += " | ";
    pattern += fingerprint;
  }
  return pattern;
}

}  // namespace

// The script is empty, and no other step here sets the first flag: whoever runs the step has to
// supply the Homebrew work when it sees that flag.
InstallStep homebrewEnsureStep() { return InstallStep{"Homebrew sicherstellen", "", true, false}; }

// Calls asdf once before it touches the start-up files, then adds the shims PATH as asdfShellStep
// does.
InstallStep asdfEnsureStep() {
  return InstallStep{"asdf sicherstellen",
                     asdfScript("asdf --version\n\n" + asdfShellFunction() + "\n\n_cv_asdf_ensure_shell_path"), false,
                     false};
}

// Only edits start-up files and never calls asdf, so it goes without the prelude and the guard.
InstallStep asdfShellStep() {
  return InstallStep{"asdf in der Standard-Shell einrichten", asdfShellFunction() + "\n\n_cv_asdf_ensure_shell_path\n",
                     false, false};
}

// The script tests for the plugin before adding and again afterwards, so the step fails when the
// add left nothing in the list. A plugin that is already there keeps the source it was added from.
InstallStep asdfPluginStep(std::string label, std::string_view pluginName,
                           std::optional<std::string_view> repositoryUrl) {
  // Name and address are quoted one by one so that they stay two arguments; the template pastes
  // the result as it is.
  std::string addArguments = shellQuote(pluginName);
  if (repositoryUrl) addArguments += " " + shellQuote(*repositoryUrl);
  std::string body =
      fillScriptTemplate(kAsdfPluginTemplate, {{"NAME", shellQuote(pluginName)}, {"ADD_ARGUMENTS", addArguments}});
  return InstallStep{std::move(label), asdfScript(body), false, false};
}

// Adds the plugins but installs no language version; for Node.js that is left to nodeRuntimeStep,
// which has to come later.
InstallStep asdfAndPluginsStep() {
  std::string body;
  for (const auto& plugin : kAsdfAndPluginsSources) {
    if (!body.empty()) body += "\n";
    body += pluginAddLine(plugin);
  }
  return InstallStep{"asdf und Plugins sicherstellen", asdfScript(body), false, false};
}

InstallStep nodeRuntimeStep() {
  return InstallStep{"Node Runtime über asdf sicherstellen", asdfScript(kNodeRuntimeScript), false, false};
}

InstallStep npmGlobalInstallStep(std::string label, std::string_view package) {
  // No asdf guard: the npm test below says what is missing more precisely.
  return InstallStep{
      std::move(label),
      asdfScriptPrelude() + fillScriptTemplate(kNpmInstallTemplate, {{"PACKAGE", shellQuote(package)}}) + "\n", false,
      false};
}

// The script ends early with success when a Chrome command exists. Otherwise it fetches the key
// and lists the fingerprints of its primary keys; awk takes only the first `fpr` after a `pub`, so
// subkeys are left out. Each one must be known, and the current one must be among them: the first
// test alone would let an empty list through. Keyring and apt source are written only after both
// tests.
InstallStep chromeInstallStep() {
  // Entry 0 of the fingerprint list has to be the current key, as the script insists on that one;
  // the others are merely accepted beside it.
  std::string script = fillScriptTemplate(
      kChromeInstallTemplate, {
                                  {"KEY_URL", shellQuote(kGoogleLinuxSigningKeyUrl)},
                                  {"ALLOWED_FINGERPRINTS", allowedFingerprintPattern()},
                                  {"CURRENT_FINGERPRINT", shellQuote(kGoogleLinuxSigningKeyFingerprints[0])},
                                  {"REPOSITORY_URL", std::string(kChromeAptRepositoryUrl)},
                              });
  return InstallStep{"Google Chrome installieren", script + "\n", false, true};
}

// The script calls apt-get and snap without sudo, so it sets the same second flag as the Chrome
// step.
InstallStep intellijInstallStep() {
  return InstallStep{"IntelliJ IDEA Ultimate Edition installieren", std::string(kIntellijInstallScript) + "\n", false,
                     true};
}

// Serves both as the follow-up to an install and alone when only the PATH is missing. Shells that
// are already open see the change only once they read their start-up files again.
InstallStep cvCliShellStep() {
  return InstallStep{"cv CLI in der Standard-Shell einrichten", cvCliShellFunctions() + "\n_cv_cli_ensure_shell_path",
                     false, false};
}

// `lu` is deleted only when `cv` is a link to exactly `lu`, which is how the install leaves it;
// another program called lu stays. A block is first cut out with the line breaks the install put
// around it, so an untouched file returns to its earlier content. The comparison by lines then
// catches copies whose surrounding blank lines were changed.
InstallStep cvCliRemoveStep() {
  std::string blocks;
  // All three are passed, since the user may have changed shells after the install. Each is one
  // quoted argument that keeps its line breaks, and every start-up file is searched for each of
  // them.
  for (std::string_view block : {kCvCliPosixBlock, kCvCliFishBlock, kCvCliPowerShellBlock}) {
    blocks += (blocks.empty() ? "" : " ") + shellQuote(block);
  }
  return InstallStep{"cv CLI entfernen", fillScriptTemplate(kCvCliRemoveTemplate, {{"BLOCKS", blocks}}), false, false};
}

// The script picks the manifest entry by system, such as linux_amd64, and replaces the first
// `/latest/` in its URL by the version label. Without a version_label, version 1.4 with build 7
// gives `/1.4-7/`, and with build 0 just `/1.4/`. The old program is removed only after the
// download and a digest named by the manifest have been checked, so a failure before that leaves
// it in place.
InstallStep cvCliInstallStep(std::string label, std::string_view manifestUrl) {
  // Throws std::invalid_argument for a URL that is not http or https, which installationPlanFor
  // passes on to its caller.
  std::string install =
      fillScriptTemplate(kCvCliInstallFunction, {
                                                    {"CV_CLI_MANIFEST_URL", shellQuote(manifestUrl)},
                                                    {"DOWNLOAD_PROTOCOLS", homepageDownloadProtocols(manifestUrl)},
                                                });
  // The PATH functions have to be defined before the last line runs, because the install calls
  // their wrapper near its end. That last line is the call that starts the work.
  return InstallStep{std::move(label), cvCliShellFunctions() + "\n" + install + "\n\n_unix_install_cv_cli", false,
                     false};
}

// The body calls the PATH wrapper right after `set -e`, so the definitions go in front. Program
// and library folder end up under ~/.local, where the removal in install_plan.cpp looks for them.
InstallStep codeServerInstallStep() {
  std::string body =
      fillScriptTemplate(kCodeServerInstallTemplate, {{"INSTALLER_URL", shellQuote(kCodeServerInstallerUrl)}});
  return InstallStep{"Code-Server installieren", cvCliShellFunctions() + "\n" + body + "\n", false, false};
}

// Needs the java plugin. A listed ` *temurin-17.0.13+11` loses its mark and matches, so that
// version is only selected, not installed again. The version stands in the test, the install and
// both ways of selecting it; change them together.
InstallStep javaForAndroidStep() {
  return InstallStep{"Java für Android-Builds einrichten", asdfScript(kJavaForAndroidScript), false, false};
}

// The prerequisites go first in the same script, so unzip and curl are looked for before the
// bootstrap text runs.
InstallStep androidSdkStep() {
  return InstallStep{
      "Android SDK und Emulator einrichten",
      std::string(kAndroidPrerequisites) + DeveloperMobileSetupScripts::androidSdkBootstrapScript() + "\n", false,
      false};
}

// The name is shown as it is in the label but quoted in the script. uninstallationPlanFor has
// already checked its characters.
InstallStep asdfPluginRemoveStep(std::string_view pluginName) {
  return InstallStep{
      "asdf Plugin " + std::string(pluginName) + " entfernen",
      asdfScriptPrelude() + fillScriptTemplate(kAsdfPluginRemoveTemplate, {{"NAME", shellQuote(pluginName)}}) + "\n",
      false, false};
}

// Leaves out the guard line of asdfScript, as the template has its own answer to a missing npm.
InstallStep npmGlobalUninstallStep(std::string label, std::string_view package) {
  return InstallStep{
      std::move(label),
      asdfScriptPrelude() + fillScriptTemplate(kNpmUninstallTemplate, {{"PACKAGE", shellQuote(package)}}) + "\n", false,
      false};
}

}  // namespace lumora::tools
