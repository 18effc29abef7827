/*
 * Checks the plans as plain data: a tool key, plus the cv state and manifest URL for installs,
 * goes in, and an ordered list of steps with labels, flags and bash text comes out. Some tests
 * compare labels and order over tables of keys, others pin script text exactly or look for the
 * lines that matter. Later tests cover removals, which names may enter a script and how template
 * placeholders are filled. Scripts are at most parsed by bash, not run, so a change to their
 * wording has to be repeated in the expected text here.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/asdf_script.h"
#include "tools/developer_mobile_setup_scripts.h"
#include "tools/install_plan.h"
#include "tools/install_plan_script_host.h"
#include "tools/install_plan_steps.h"
#include "tools/install_plan_template.h"
#include "tools/tool_catalogue.h"

using namespace lumora;
using namespace lumora::tools;

namespace {

const std::string kManifest = "https://www.lumora.example/cv-cli-version.json";

// The usual input of these tests. It carries a valid manifest URL because the cv plan throws
// without one in this state, while other keys can be planned with the same value.
InstallPlanInputs cvAbsent() { return InstallPlanInputs{CvCliState::absent, kManifest}; }

// A step as one line: "[brew]" marks the Homebrew routine, "[root]" a privileged step.
std::vector<std::string> describe(const InstallPlan& plan) {
  std::vector<std::string> lines;
  for (const auto& step : plan) {
    // The Homebrew flag is looked at first, so a step with both flags would show only "[brew]".
    std::string prefix = step.ensuresLinuxbrew ? "[brew] " : step.privileged ? "[root] " : "";
    lines.push_back(prefix + step.label);
  }
  return lines;
}

// Expected right after the prelude in steps that call asdf: the step ends with code 1 if asdf
// still can't be found once the prelude has run.
const std::string kGuard = "command -v asdf >/dev/null 2>&1 || exit 1\n";

// Every key a plan can be asked for: the catalogue, keys without a row, and strays.
std::vector<std::string> everyKey() {
  std::vector<std::string> keys;
  for (const auto& row : toolCatalogue()) keys.emplace_back(row.executable);
  // These go beyond the catalogue's rows. Some have no plan at all, such as "xcode", which lets
  // the loops also cover empty plans.
  for (const char* extra : {"xcode", "xcode-clt", "pod", "fvm", "nvm", "hvm", "gitlab-token", "asdf-plugin-golang"}) {
    keys.emplace_back(extra);
  }
  return keys;
}

TEST(InstallPlan, StepsOfEveryKeyInOrder) {
  const std::string HB = "[brew] Homebrew sicherstellen";
  struct Case {
    std::string key;
    std::vector<std::string> steps;
  };
  // An empty list means that the key has no installation and the planner returns an empty plan
  // rather than throwing. Tools that come through Homebrew or asdf start with the Homebrew step,
  // since the later steps need it; cv, code-server and the two root installs do without.
  const std::vector<Case> cases = {
      {"brew", {HB}},
      {"git", {HB, "Git installieren"}},
      {"asdf", {HB, "asdf über Brew installieren", "asdf in der Standard-Shell einrichten"}},
      {"cv", {"cv CLI installieren", "cv CLI in der Standard-Shell einrichten"}},
      {"code-server", {"Code-Server installieren"}},
      {"asdf-plugin-nodejs", {HB, "asdf sicherstellen", "Node.js Plugin installieren"}},
      {"asdf-plugin-flutter", {HB, "asdf sicherstellen", "Flutter Plugin installieren"}},
      {"asdf-plugin-java", {HB, "asdf sicherstellen", "Java Plugin installieren"}},
      {"asdf-plugin-hugo", {HB, "asdf sicherstellen", "Hugo Plugin installieren"}},
      {"asdf-plugin-python", {HB, "asdf sicherstellen", "Python Plugin installieren"}},
      {"asdf-plugin-php", {HB, "asdf sicherstellen", "PHP Plugin installieren"}},
      {"asdf-plugin-ruby", {HB, "asdf sicherstellen", "Ruby Plugin installieren"}},
      {"docker", {HB, "Docker installieren"}},
      {"cursor", {HB, "Cursor installieren"}},
      {"antigravity", {HB, "Antigravity installieren"}},
      {"code", {HB, "VS Code installieren"}},
      {"chrome", {"[root] Google Chrome installieren"}},
      {"idea", {"[root] IntelliJ IDEA Ultimate Edition installieren"}},
      {"claude",
       {HB, "asdf und Plugins sicherstellen", "Node Runtime über asdf sicherstellen", "Claude Code CLI installieren"}},
      {"codex",
       {HB, "asdf und Plugins sicherstellen", "Node Runtime über asdf sicherstellen", "Codex CLI installieren"}},
      {"android-sdk",
       {HB, "asdf sicherstellen", "Java Plugin installieren", "Java für Android-Builds einrichten",
        "Android SDK und Emulator einrichten"}},
      {"claude-desktop", {}},
      {"codex-desktop", {}},
      {"corvane-platform-extension", {}},
      {"xcode", {}},
      {"asdf-plugin-golang", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(installationPlanFor(c.key, cvAbsent())), c.steps) << c.key;
  }
}

TEST(InstallPlan, CvCliUpdatesWhenConfiguredAndOnlyConfiguresWhenThePathIsMissing) {
  // With cv present and on the PATH the first step turns from install into update, and the shell
  // setup still follows. With only the PATH entry absent, nothing is downloaded and the setup step
  // stands alone.
  EXPECT_EQ(describe(installationPlanFor("cv", {CvCliState::pathConfigured, kManifest})),
            (std::vector<std::string>{"cv CLI aktualisieren", "cv CLI in der Standard-Shell einrichten"}));
  // Configuring needs no homepage.
  EXPECT_EQ(describe(installationPlanFor("cv", {CvCliState::pathMissing, ""})),
            (std::vector<std::string>{"cv CLI in der Standard-Shell einrichten"}));
  // Lets a caller find out whether a homepage is needed before it builds the plan: yes for an
  // absent cv, no when only the PATH is to be set, no for another tool.
  EXPECT_TRUE(installPlanNeedsCvCliManifest("cv", CvCliState::absent));
  EXPECT_FALSE(installPlanNeedsCvCliManifest("cv", CvCliState::pathMissing));
  EXPECT_FALSE(installPlanNeedsCvCliManifest("git", CvCliState::absent));

  // Where a download is planned, an empty URL or a scheme such as ftp is refused while the plan is
  // built, so no script with an unusable address comes out.
  EXPECT_THROW(installationPlanFor("cv", {CvCliState::absent, ""}), std::invalid_argument);
  EXPECT_THROW(installationPlanFor("cv", {CvCliState::pathConfigured, "ftp://example.org/cv.json"}),
               std::invalid_argument);
}

TEST(InstallPlan, SingleCommandSteps) {
  struct Case {
    std::string key;
    // Index into the plan, counted from 0.
    size_t step;
    std::string script;
  };
  // Index 1 is the tool's own step, as index 0 ensures Homebrew. For "brew" that first step is the
  // whole plan and its script is empty: the ensuresLinuxbrew flag tells the runner what to do.
  // Where a cask and a formula are both given, the formula is tried only if the cask command
  // fails.
  const std::vector<Case> cases = {
      {"git", 1, "brew install git"},
      {"asdf", 1, "brew install asdf"},
      {"docker", 1, "brew install docker docker-compose"},
      {"cursor", 1, "brew install --cask cursor || brew install cursor"},
      {"antigravity", 1, "brew install --cask antigravity-ide || brew install antigravity-ide"},
      {"code", 1, "brew install --cask visual-studio-code || brew install vscode"},
      {"brew", 0, ""},
  };
  for (const auto& c : cases) {
    auto plan = installationPlanFor(c.key, cvAbsent());
    // Stops the test before the index below could run past the end of a shorter plan.
    ASSERT_GT(plan.size(), c.step) << c.key;
    EXPECT_EQ(plan[c.step].script, c.script) << c.key;
  }
}

TEST(InstallPlan, PluginStepsAddOnlyMissingPluginsAndFailWhenStillUnregistered) {
  auto nodejs = installationPlanFor("asdf-plugin-nodejs", cvAbsent());
  // The list is read twice: first to skip an add that isn't needed, then to make the step fail if
  // the plugin is still not registered. With -x and -F, grep takes the name literally and as a
  // whole line, so an entry "nodejs-extra" would not count as "nodejs".
  EXPECT_EQ(nodejs[2].script, asdfScriptPrelude() + kGuard + R"sh(if ! asdf plugin list | grep -qxF 'nodejs'; then
  asdf plugin add 'nodejs' 'https://github.com/asdf-vm/asdf-nodejs.git'
fi
if ! asdf plugin list | grep -qxF 'nodejs'; then
  exit 1
fi
)sh");
  // Hugo's plugin comes from asdf's own index.
  auto hugo = installationPlanFor("asdf-plugin-hugo", cvAbsent());
  EXPECT_NE(hugo[2].script.find("  asdf plugin add 'hugo'\n"), std::string::npos);

  auto claude = installationPlanFor("claude", cvAbsent());
  // Installing several plugins uses one line each: the add after `||` runs only when the name is
  // not listed. Unlike the single-plugin step, there is no second look at the list afterwards.
  EXPECT_EQ(
      claude[1].script,
      asdfScriptPrelude() + kGuard +
          R"sh(asdf plugin list | grep -qxF 'nodejs' || asdf plugin add 'nodejs' 'https://github.com/asdf-vm/asdf-nodejs.git'
asdf plugin list | grep -qxF 'flutter' || asdf plugin add 'flutter' 'https://github.com/oae/asdf-flutter.git'
asdf plugin list | grep -qxF 'java' || asdf plugin add 'java' 'https://github.com/halcyon/asdf-java.git'
asdf plugin list | grep -qxF 'hugo' || asdf plugin add 'hugo'
asdf plugin list | grep -qxF 'python' || asdf plugin add 'python' 'https://github.com/asdf-community/asdf-python.git'
asdf plugin list | grep -qxF 'php' || asdf plugin add 'php' 'https://github.com/asdf-community/asdf-php.git'
)sh");
  // The runtime is installed through the lock wrapper, then made the user's default. `asdf set -u`
  // comes first, and `asdf global` takes over where that command fails, as on asdf releases
  // without it. The reshim comes before node and npm are called, so their shims exist by then.
  EXPECT_EQ(claude[2].script, asdfScriptPrelude() + kGuard + R"sh(_cv_with_asdf_install_lock asdf install nodejs 22.14.0
asdf set -u nodejs 22.14.0 2>/dev/null || asdf global nodejs 22.14.0
asdf reshim nodejs
node --version
npm --version
)sh");
  // No asdf guard: a missing npm has its own message and exit code.
  EXPECT_EQ(claude[3].script, asdfScriptPrelude() + R"sh(if ! command -v npm >/dev/null 2>&1; then
  echo "npm nicht im PATH (asdf shims fehlen)"
  exit 127
fi
npm install -g '@anthropic-ai/claude-code' && asdf reshim nodejs
)sh");
  // Codex shares the npm step's form with Claude, so only its package name is checked, up to the
  // `&&` that makes the reshim depend on a successful install.
  EXPECT_NE(installationPlanFor("codex", cvAbsent())[3].script.find("npm install -g '@openai/codex' && "),
            std::string::npos);
}

TEST(InstallPlan, AndroidJavaStepInstallsTheJdkOnlyWhenAsdfDoesNotListIt) {
  auto plan = installationPlanFor("android-sdk", cvAbsent());
  // `asdf list` indents its lines and marks the current version with an asterisk. The sed strips
  // both, so " *temurin-17.0.13+11" becomes "temurin-17.0.13+11" and can match the whole line.
  // Without it an installed JDK would be taken as absent and installed again. The version is set
  // as default in either case.
  EXPECT_EQ(plan[3].script,
            asdfScriptPrelude() + kGuard +
                R"sh(if ! asdf list java 2>/dev/null | sed 's/^[[:space:]*]*//' | grep -qxF 'temurin-17.0.13+11'; then
  _cv_with_asdf_install_lock asdf install java temurin-17.0.13+11
fi
asdf set -u java temurin-17.0.13+11 2>/dev/null || asdf global java temurin-17.0.13+11
asdf reshim java 2>/dev/null || true
java -version
)sh");
  // unzip and curl are fetched through brew only if they are absent and brew exists. These lines
  // stand before the bootstrap's own `set -euo pipefail`, so that setting does not apply to them.
  EXPECT_EQ(plan[4].script,
            "command -v unzip >/dev/null 2>&1 || (command -v brew >/dev/null 2>&1 && brew install unzip)\n"
            "command -v curl >/dev/null 2>&1 || (command -v brew >/dev/null 2>&1 && brew install curl)\n" +
                DeveloperMobileSetupScripts::androidSdkBootstrapScript() + "\n");
}

TEST(InstallPlan, AndroidPackagesAndThePinnedArchive) {
  // Each line ends in a backslash, the last one too, because the list is spliced into a longer
  // sdkmanager command and must be followed by another argument.
  EXPECT_EQ(DeveloperMobileSetupScripts::androidSdkPackagesScript(), R"sh(  "platform-tools" \
  "tools" \
  "build-tools;33.0.2" \
  "build-tools;34.0.0" \
  "build-tools;35.0.0" \
  "build-tools;36.0.0" \
  "platforms;android-33" \
  "platforms;android-34" \
  "platforms;android-35" \
  "platforms;android-36" \
  "ndk;27.0.12077973" \
  "cmake;3.22.1" \
  "emulator" \)sh");
  auto script = DeveloperMobileSetupScripts::androidSdkBootstrapScript();
  // rfind with position 0 can match only at the very start, so this is a prefix test: strict mode
  // has to be on before any other command.
  EXPECT_EQ(script.rfind("set -euo pipefail\n", 0), 0u);
  // The system image is the argument that closes the package list. ${ANDROID_ABI} stays in the
  // text for the shell to expand when the script runs.
  EXPECT_NE(script.find("\"$SDKMANAGER\" --install \\\n" + DeveloperMobileSetupScripts::androidSdkPackagesScript() +
                        "\n  \"system-images;android-35;google_apis;${ANDROID_ABI}\"\n"),
            std::string::npos);
  EXPECT_NE(script.find("curl --proto '=https' --tlsv1.2 -fsSL -o \"$archive\" "
                        "'https://dl.google.com/android/repository/commandlinetools-linux-11076708_latest.zip'"),
            std::string::npos);
  // The digest belongs to the archive named above, so the two have to be changed together.
  EXPECT_NE(script.find("expected_sha256='2d2d50857e4eb553af5a6dc3ad507a17adf43d115264b1afc116f95c92e5e258'"),
            std::string::npos);
  // The digest is compared before anything is unpacked.
  EXPECT_LT(script.find("\"$expected_sha256\""), script.find("unzip -q"));
}

TEST(InstallPlan, PrivilegedScripts) {
  auto idea = installationPlanFor("idea", cvAbsent());
  // Root steps are marked by the privileged flag, so the script itself calls apt-get and snap
  // without sudo. snapd is installed only if snap is absent, and without apt-get the script gives
  // a message and ends with 1.
  EXPECT_EQ(idea[0].script, R"sh(if ! command -v snap >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    apt-get install -y snapd
  else
    echo "snap ist nicht installiert und apt-get ist nicht verfügbar."
    exit 1
  fi
fi
snap install intellij-idea-ultimate --classic
)sh");

  auto chrome = installationPlanFor("chrome", cvAbsent())[0].script;
  EXPECT_EQ(chrome.rfind("set -euo pipefail\n", 0), 0u);
  // Returns where a line stands so that the order can be compared below. A line that isn't found
  // is reported by its text, and the test goes on.
  const auto at = [&chrome](const std::string& line) {
    auto position = chrome.find(line);
    EXPECT_NE(position, std::string::npos) << line;
    return position;
  };
  auto download =
      at("curl --proto '=https' --tlsv1.2 -4sfL --connect-timeout 25 --max-time 120 -o \"$signing_key\" "
         "'https://dl.google.com/linux/linux_signing_key.pub'\n");
  // The case arm lets two fingerprints through; the grep after it also demands that the first of
  // them is among the key's primary fingerprints.
  auto unknownKey = at("    EB4C1BFD4F042F6DDDCCEC917721F63BD38B4796 | 4CCA1EAF950CEE4AB83976DCA040830F7FAC5991) ;;\n");
  auto currentKey = at("grep -qxF 'EB4C1BFD4F042F6DDDCCEC917721F63BD38B4796' <<<\"$primary_fingerprints\"");
  auto dearmor =
      at("gpg --batch --dearmor --yes -o /usr/share/keyrings/google-linux-signing-keyring.gpg \"$signing_key\"\n");
  auto source =
      at("echo \"deb [arch=amd64 signed-by=/usr/share/keyrings/google-linux-signing-keyring.gpg] "
         "https://dl.google.com/linux/chrome/deb/ stable main\" >/etc/apt/sources.list.d/google-chrome.list\n");
  auto install = at("apt-get update -qq\napt-get install -y google-chrome-stable\ngoogle-chrome-stable --version\n");
  // Together these comparisons fix one order: fetch the key, check it twice, write the keyring,
  // add the package source, install. The keyring is written only after both checks, and apt reads
  // the source only once its keyring exists.
  EXPECT_LT(download, unknownKey);
  EXPECT_LT(unknownKey, currentKey);
  EXPECT_LT(currentKey, dearmor);
  EXPECT_LT(dearmor, source);
  EXPECT_LT(source, install);
  // gpg, run as root with the user's HOME, keeps to a private home.
  EXPECT_LT(at("export GNUPGHOME=\"$chrome_tmp_dir/gnupg\"\n"), download);
}

TEST(InstallPlan, CvCliInstallQuotesTheManifestUrlAndKeepsToItsScheme) {
  auto https = installationPlanFor("cv", {CvCliState::absent, "https://h.example/a'b/cv-cli-version.json"})[0].script;
  // A single quote can't appear inside single quotes, so it is written as '\'': close, escaped
  // quote, reopen. The path part a'b becomes a'\''b, and the shell reads the URL back unchanged.
  EXPECT_NE(https.find("  manifest_url='https://h.example/a'\\''b/cv-cli-version.json'\n"), std::string::npos);
  // Both curl calls of the script have to carry the protocol limit, hence a count and not a mere
  // search.
  EXPECT_EQ(test::occurrences(https, "curl --proto '=https' --tlsv1.2 -fsSL -o "), 2u);
  // The function is called on the last line, after its whole body has been read by bash.
  EXPECT_TRUE(https.ends_with(" --version\n)\n\n_unix_install_cv_cli"));
  // Template placeholders look like __A__, so a double underscore left in the text would mean an
  // unfilled one.
  EXPECT_EQ(https.find("__"), std::string::npos);

  // A build whose homepage is plain http still lets the manifest point at https downloads.
  auto http = installationPlanFor("cv", {CvCliState::absent, "http://127.0.0.1:8080/cv-cli-version.json"})[0].script;
  EXPECT_EQ(test::occurrences(http, "curl --proto '=http,https' --tlsv1.2 -fsSL -o "), 2u);

  // Nothing is piped into a shell anywhere.
  for (const auto& key : everyKey()) {
    for (const auto& step : installationPlanFor(key, cvAbsent())) {
      // The search is for plain text, so "| sh" also matches the start of "| sha256sum"; a script
      // that pipes into that tool would fail here too.
      EXPECT_EQ(step.script.find("| sh"), std::string::npos) << key;
      EXPECT_EQ(step.script.find("| bash"), std::string::npos) << key;
    }
  }
}

TEST(UninstallPlan, StepsOfEveryKey) {
  struct Case {
    std::string key;
    std::string label;
    std::string script;  // empty: checked elsewhere
  };
  // Each removal is a single step. The trailing `|| true` lets it succeed when the package isn't
  // there, and for cursor the formula is removed only if the cask command fails.
  const std::vector<Case> cases = {
      {"git", "Git deinstallieren", "brew uninstall git || true"},
      {"asdf", "asdf deinstallieren", "brew uninstall asdf || true"},
      {"docker", "Docker deinstallieren", "brew uninstall docker docker-compose || true"},
      {"cursor", "Cursor deinstallieren", "brew uninstall --cask cursor || brew uninstall cursor || true"},
      {"chrome", "Google Chrome deinstallieren",
       "brew uninstall --cask google-chrome || brew uninstall google-chrome || true"},
      {"antigravity", "Antigravity deinstallieren",
       "brew uninstall --cask antigravity-ide || brew uninstall antigravity-ide || true"},
      {"code", "VS Code deinstallieren", "brew uninstall --cask visual-studio-code || brew uninstall vscode || true"},
      {"idea", "IntelliJ IDEA Ultimate Edition deinstallieren", "snap remove intellij-idea-ultimate || true"},
      {"claude-desktop", "Claude Desktop deinstallieren", "brew uninstall --cask claude || true"},
      {"codex-desktop", "Codex Desktop deinstallieren", "brew uninstall --cask codex-app || true"},
      {"android-sdk", "Android Studio deinstallieren", "brew uninstall --cask android-studio || true"},
      // What the removal takes away is shown by running it (ScriptHome's install-then-uninstall test).
      {"cv", "cv CLI entfernen", ""},
      {"code-server", "Code-Server entfernen",
       R"sh(rm -rf "$HOME/.local/bin/code-server" "$HOME/.local/lib/code-server"* 2>/dev/null || true
echo "Code-Server entfernt.")sh"},
      {"claude", "Claude Code CLI entfernen", asdfScriptPrelude() + R"sh(if ! command -v npm >/dev/null 2>&1; then
  exit 0
fi
npm uninstall -g '@anthropic-ai/claude-code' || true
asdf reshim nodejs 2>/dev/null || true
)sh"},
      {"codex", "Codex CLI entfernen", ""},
      {"asdf-plugin-ruby", "asdf Plugin ruby entfernen",
       asdfScriptPrelude() + R"sh(if ! command -v asdf >/dev/null 2>&1; then
  echo "asdf nicht gefunden"
  exit 1
fi
asdf plugin remove 'ruby' || asdf plugin-remove 'ruby'
)sh"},
      // Any registered plugin can be removed, not only the catalogue's.
      {"asdf-plugin-golang", "asdf Plugin golang entfernen", ""},
  };
  for (const auto& c : cases) {
    auto plan = uninstallationPlanFor(c.key);
    // The checks below read plan[0], so an empty plan has to end the test here.
    ASSERT_EQ(plan.size(), 1u) << c.key;
    EXPECT_EQ(plan[0].label, c.label);
    EXPECT_FALSE(plan[0].privileged) << c.key;
    EXPECT_FALSE(plan[0].ensuresLinuxbrew) << c.key;
    if (!c.script.empty()) {
      EXPECT_EQ(plan[0].script, c.script) << c.key;
    }
  }
  // "asdf-plugin-" is the bare prefix with no plugin name after it, so it is treated like an
  // unknown key.
  for (const char* key : {"brew", "corvane-platform-extension", "gitlab-token", "xcode", "asdf-plugin-", "nope"}) {
    EXPECT_TRUE(uninstallationPlanFor(key).empty()) << key;
  }
}

TEST(UninstallPlan, WhichToolsCanBeRemoved) {
  struct Case {
    std::string key;
    bool supported;
  };
  // Support and plan are separate answers: corvane-platform-extension counts as removable here
  // although its uninstall plan is empty. An empty plan alone therefore doesn't tell that a tool
  // can't be removed.
  const std::vector<Case> cases = {
      {"brew", false},
      {"gitlab-token", false},
      {"xcode-clt", false},
      {"corvane-platform-extension", true},
      {"git", true},
      {"cv", true},
      {"asdf-plugin-php", true},
      {"claude-desktop", true},
      {"xcode", false},
      {"nope", false},
      {"asdf-plugin-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(toolSupportsUninstall(c.key), c.supported) << c.key;
}

TEST(InstallPlan, HostileNamesNeverReachAScript) {
  // Each name is tried bare and behind the plugin prefix, since both forms can be passed as a key.
  // Leading hyphens are refused because a command would read them as options, even inside quotes.
  for (const char* name : {"$(touch x)", "a'b", "--x", "-x", "", " nodejs", "node js", "a;b", "a\nb", "`id`", "nöde",
                           ".hidden", "a/b", "a$b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isSafeScriptName(name));
    std::string key = std::string("asdf-plugin-") + name;
    EXPECT_TRUE(uninstallationPlanFor(key).empty());
    EXPECT_TRUE(installationPlanFor(key, cvAbsent()).empty());
    EXPECT_FALSE(toolSupportsUninstall(key));
    EXPECT_TRUE(uninstallationPlanFor(name).empty());
    EXPECT_TRUE(installationPlanFor(name, cvAbsent()).empty());
  }
  // Dots, underscores and hyphens are fine inside a name, and it may start with a digit or a
  // capital letter.
  for (const char* name : {"nodejs", "asdf-plugin-nodejs", "a.b_c-1", "1password", "Java"}) {
    EXPECT_TRUE(isSafeScriptName(name)) << name;
  }
}

TEST(InstallPlan, EveryScriptOfEveryKeyParsesInBash) {
  std::vector<std::pair<std::string, InstallPlan>> plans;
  for (const auto& key : everyKey()) {
    plans.emplace_back(key + " install", installationPlanFor(key, cvAbsent()));
    plans.emplace_back(key + " uninstall", uninstallationPlanFor(key));
  }
  // everyKey() is planned with cv absent only, so the scripts of the other two cv states are added
  // by hand.
  plans.emplace_back("cv update", installationPlanFor("cv", {CvCliState::pathConfigured, kManifest}));
  plans.emplace_back("cv configure", installationPlanFor("cv", {CvCliState::pathMissing, ""}));
  size_t checked = 0;
  for (const auto& [name, plan] : plans) {
    for (const auto& step : plan) {
      // The Homebrew step is left to the runner's own routine, so it has no script of interest
      // here.
      if (step.ensuresLinuxbrew) continue;
      // `bash -n` reads the script and reports syntax errors without executing its commands.
      auto run = test::syntaxCheck({"bash", "-n"}, step.script);
      EXPECT_EQ(run.exitCode, 0) << name << " / " << step.label << "\n" << run.err;
      ++checked;
    }
  }
  EXPECT_GT(checked, 30u);  // the loop really saw the plans
}

TEST(ScriptTemplate, FillsEveryPlaceholderOnceAndRefusesHoles) {
  // Filled-in text is not scanned again: B's value is itself "__A__" and stays so in the result,
  // while both real uses of A become 'x'. A value can therefore hold text that looks like a
  // placeholder.
  EXPECT_EQ(fillScriptTemplate("a=__A__ b=__B__ a=__A__", {{"A", "'x'"}, {"B", "__A__"}}), "a='x' b=__A__ a='x'");
  // The two sides must match: a placeholder without a value throws, and so does a value such as C
  // that the template doesn't use.
  EXPECT_THROW(fillScriptTemplate("a=__A__ b=__B__", {{"A", "1"}}), std::logic_error);
  EXPECT_THROW(fillScriptTemplate("a=__A__", {{"A", "1"}, {"C", "2"}}), std::logic_error);
  // Shell text that merely has underscores is left alone.
  EXPECT_EQ(fillScriptTemplate("_cv_x __a__ ___ __A", {}), "_cv_x __a__ ___ __A");
}

}  // namespace
