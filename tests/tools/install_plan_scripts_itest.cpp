// Runs the generated scripts with real bash in a private HOME. Downloads go to a stand-in
// curl that serves fixture files, so nothing here touches the network or needs root.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loop.h"
#include "runtime/task.h"
#include "support/temp_dir.h"
#include "tools/default_shell.h"
#include "tools/developer_mobile_setup_scripts.h"
#include "tools/install_plan.h"
#include "tools/install_plan_script_host.h"
#include "tools/install_plan_steps.h"
#include "tools/shell_script_runner.h"

using namespace lumora;
using namespace lumora::tools;
using lumora::test::occurrences;
using lumora::test::readFile;
using lumora::test::writeFile;

namespace {

namespace fs = std::filesystem;

// Serves URLs from $FAKE_CURL_ROOT (file name: the URL without its scheme, every character
// outside [A-Za-z0-9.-] turned into "_") and logs every command line to $FAKE_CURL_LOG.
constexpr const char* kFakeCurl = R"sh(#!/bin/bash
printf '%s\n' "$*" >>"$FAKE_CURL_LOG"
out=""
url=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift 2 ;;
    --url) url="$2"; shift 2 ;;
    -*) shift ;;
    *) url="$1"; shift ;;
  esac
done
name="$(printf '%s' "$url" | sed 's|^[a-z]*://||; s|[^A-Za-z0-9.-]|_|g')"
[ -f "$FAKE_CURL_ROOT/$name" ] || exit 22
cp "$FAKE_CURL_ROOT/$name" "$out"
)sh";

class ScriptHome : public testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR points here in run(), and a script can only create temporary files in a directory
    // that exists.
    fs::create_directories(tmp());
    test::writeExecutable(bin() + "/curl", kFakeCurl);
  }

  std::string home() const { return home_.path(); }
  std::string path(const std::string& relative) const { return home() + "/" + relative; }
  std::string bin() const { return fixtures_.file("bin"); }
  std::string tmp() const { return fixtures_.file("tmp"); }
  std::string served() const { return fixtures_.file("served"); }
  std::string curlLog() const { return fixtures_.file("curl.log"); }

  // Runs `script` the way the shell runner does (Homebrew line first) in the private HOME.
  test::ProgramRun run(const std::string& script, std::optional<std::string> shell = std::string("/bin/bash"),
                       std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home()},
        {"SHELL", shell},
        {"PATH", bin() + ":/usr/local/bin:/usr/bin:/bin"},
        {"TMPDIR", tmp()},
        {"XDG_CACHE_HOME", path(".cache")},
        {"ASDF_DATA_DIR", std::nullopt},
        {"ANDROID_HOME", std::nullopt},
        {"ANDROID_SDK_ROOT", std::nullopt},
        {"JAVA_HOME", std::nullopt},
        {"FAKE_CURL_ROOT", served()},
        {"FAKE_CURL_LOG", curlLog()},
    };
    // Applied last, so a caller can override an entry above, as the Android tests do with
    // ANDROID_HOME.
    for (auto& [name, value] : extra) env[name] = value;
    return test::runProgram({"/bin/bash", "-c", ShellScriptRunner::withBrewEnvironment(script)}, env);
  }

  void serve(const std::string& url, const std::string& content) {
    std::string name = url.substr(url.find("://") + 3);
    for (char& c : name) {
      if (!g_ascii_isalnum(c) && c != '.' && c != '-') c = '_';
    }
    writeFile(served() + "/" + name, content);
  }

  // Asks the product's own detection, run to completion, whether the start-up files of `shell` in
  // the private HOME already carry the PATH entry. Pass the same shell as to run(), otherwise
  // script and detection look at different files.
  bool configured(const std::vector<std::string_view>& markers, const std::string& shell) {
    return runtime::runUntilComplete(defaultShellPathIsConfigured(markers, detectDefaultShell(shell), home()));
  }

  // Used after a script has ended, to show that it removed its temporary files, on failure as well
  // as on success.
  bool tmpIsEmpty() const { return fs::is_empty(tmp()); }

  test::TempDir home_{"lumora-script-home-XXXXXX"};
  test::TempDir fixtures_{"lumora-script-fixtures-XXXXXX"};
};

// What a given login shell should lead to: the start-up files that are changed and the line that
// announces it.
struct PathCase {
  std::string shell;
  std::vector<std::string> files;  // relative to HOME, in the order the script writes them
  std::string announcement;        // with "SUBJECT" for "asdf shims" / "cv CLI"
};

std::vector<PathCase> pathCases() {
  return {
      // No ~/.bash_profile: the login block goes to ~/.profile, which a login shell then still reads.
      {"/bin/bash", {".profile", ".bashrc"}, "Standard-Shell: bash — trage SUBJECT in ~/.profile und ~/.bashrc ein"},
      {"/usr/bin/zsh", {".zshrc"}, "Standard-Shell: zsh — trage SUBJECT in ~/.zshrc ein"},
      {"/usr/bin/fish", {".config/fish/config.fish"}, "Standard-Shell: fish — trage SUBJECT in config.fish ein"},
      {"/usr/bin/pwsh",
       {".config/powershell/profile.ps1"},
       "Standard-Shell: PowerShell — trage SUBJECT in profile.ps1 ein"},
      {"/bin/dash", {".profile"}, "Standard-Shell: dash — trage SUBJECT in ~/.profile ein"},
      // Detection files rbash under bash; so does the script.
      {"/bin/rbash", {".profile", ".bashrc"}, "Standard-Shell: bash — trage SUBJECT in ~/.profile und ~/.bashrc ein"},
  };
}

// Replaces the first occurrence only. `from` must occur in the text: otherwise find() returns npos
// and replace() throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST_F(ScriptHome, PathBlocksGoInOnceAndDetectionThenSeesThem) {
  // Pairs a PATH step with the markers detection looks for and the comment line that heads its
  // block. `markers` is a reference, so the vector behind it has to live as long as the table.
  struct Kind {
    std::string subject;
    InstallStep step;
    const std::vector<std::string_view>& markers;
    std::string marker;
  };
  const std::vector<Kind> kinds = {
      {"asdf shims", asdfShellStep(), asdfShimsPathMarkers(), "# asdf shims (Corvane Platform)"},
      {"cv CLI", cvCliShellStep(), cvCliPathMarkers(), "# cv CLI (Corvane Platform)"},
  };
  for (const auto& c : pathCases()) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(c.shell + " / " + kind.subject);
      // Each combination of shell and step begins with an empty HOME, so that no block from the
      // combination before is found.
      fs::remove_all(home());
      fs::create_directories(home());
      // Detection must say no first. Only then does the yes at the end of the round prove that the
      // script made the difference.
      EXPECT_FALSE(configured(kind.markers, c.shell));

      auto first = run(kind.step.script, c.shell);
      ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
      EXPECT_NE(first.out.find(replaced(c.announcement, "SUBJECT", kind.subject) + "\n"), std::string::npos)
          << first.out;
      // The same script again must recognise its own block: it reports "bereits in" instead of
      // "eingetragen", and the marker still occurs once.
      auto second = run(kind.step.script, c.shell);
      ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
      for (const auto& file : c.files) {
        EXPECT_NE(first.out.find(kind.subject + " PATH in " + path(file) + " eingetragen"), std::string::npos);
        EXPECT_NE(second.out.find(kind.subject + " PATH bereits in " + path(file) + "\n"), std::string::npos);
        EXPECT_EQ(occurrences(readFile(path(file)), kind.marker), 1u) << file;
      }
      // A login bash reads only the first it finds of ~/.bash_profile, ~/.bash_login and
      // ~/.profile. Creating the first one here would hide an existing ~/.profile.
      EXPECT_FALSE(fs::exists(path(".bash_profile")));
      EXPECT_TRUE(configured(kind.markers, c.shell));
      EXPECT_TRUE(tmpIsEmpty());
    }
  }
}

TEST_F(ScriptHome, PosixBlocksAreExact) {
  ASSERT_EQ(run(asdfShellStep().script, "/usr/bin/zsh").exitCode, 0);
  ASSERT_EQ(run(cvCliShellStep().script, "/usr/bin/zsh").exitCode, 0);
  // Both steps append to the same file, in the order they were run. A block opens with an empty
  // line and closes with one, so two of them in a row are separated by two empty lines.
  EXPECT_EQ(readFile(path(".zshrc")),
            "\n# asdf shims (Corvane Platform)\nexport PATH=\"${ASDF_DATA_DIR:-$HOME/.asdf}/shims:$PATH\"\n\n"
            "\n# cv CLI (Corvane Platform)\nexport PATH=\"$HOME/.local/bin:$PATH\"\n\n");
}

TEST_F(ScriptHome, ShellsThemselvesAcceptTheBlocksAndPutTheDirectoriesOnPath) {
  const std::string shims = path(".asdf/shims");
  const std::string localBin = path(".local/bin");
  // The shell is only a value in SHELL here; the scripts themselves run under bash. The files for
  // zsh and fish are therefore written even where those shells are not installed.
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
    ASSERT_EQ(run(asdfShellStep().script, shell).exitCode, 0);
    ASSERT_EQ(run(cvCliShellStep().script, shell).exitCode, 0);
  }
  // The shells find their files from HOME alone, as in a fresh login.
  std::map<std::string, std::optional<std::string>> env = {{"HOME", home()},
                                                           {"ASDF_DATA_DIR", std::nullopt},
                                                           {"PATH", "/usr/bin:/bin"},
                                                           {"XDG_CONFIG_HOME", std::nullopt},
                                                           {"XDG_DATA_HOME", std::nullopt},
                                                           {"XDG_CACHE_HOME", std::nullopt}};
  // A login bash reads ~/.profile: the block is there and ~/.bash_profile does not hide it.
  auto bash = test::runProgram({"/bin/bash", "-l", "-c", "printf %s \"$PATH\""}, env);
  // The colon after the directory shows that another entry follows it on PATH, so it was not
  // merely added at the end.
  EXPECT_NE(bash.out.find(shims + ":"), std::string::npos) << bash.out;
  EXPECT_NE(bash.out.find(localBin + ":"), std::string::npos) << bash.out;

  if (test::haveProgram("zsh")) {
    auto check = test::syntaxCheck({"zsh", "-n"}, readFile(path(".zshrc")));
    EXPECT_EQ(check.exitCode, 0) << check.err;
  }
  if (test::haveProgram("fish")) {
    auto check = test::syntaxCheck({"fish", "--no-execute"}, readFile(path(".config/fish/config.fish")));
    EXPECT_EQ(check.exitCode, 0) << check.err;
    // runProgram starts programs without a PATH search, so the full path has to be looked up
    // first.
    gchar* fish = g_find_program_in_path("fish");
    auto paths = test::runProgram({fish, "-c", "string join : $PATH"}, env);
    g_free(fish);
    // fish has read config.fish with both blocks by now. A count of one shows that the directory
    // was added and not repeated.
    EXPECT_EQ(occurrences(paths.out, shims), 1u) << paths.out << paths.err;
    EXPECT_EQ(occurrences(paths.out, localBin), 1u) << paths.out;
    // With ASDF_DATA_DIR set the shims come from there.
    env["ASDF_DATA_DIR"] = path("data");
    gchar* fishAgain = g_find_program_in_path("fish");
    auto custom = test::runProgram({fishAgain, "-c", "string join : $PATH"}, env);
    g_free(fishAgain);
    EXPECT_NE(custom.out.find(path("data/shims")), std::string::npos) << custom.out;
  }
}

TEST_F(ScriptHome, AnExistingLoginFileIsUsedAndKept) {
  writeFile(path(".bash_profile"), "# mine\n");
  auto result = run(asdfShellStep().script);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("Standard-Shell: bash — trage asdf shims in ~/.bash_profile und ~/.bashrc ein\n"),
            std::string::npos);
  // rfind with position 0 matches at the start only, so the result 0 means that the user's line is
  // still first and the block follows it.
  EXPECT_EQ(readFile(path(".bash_profile")).rfind("# mine\n\n# asdf shims (Corvane Platform)\n", 0), 0u);
  EXPECT_FALSE(fs::exists(path(".profile")));
}

// Lines already in a rc file: what the script leaves alone, detection must accept, or
// "Konfigurieren" would be offered for ever.
TEST_F(ScriptHome, ExistingLinesAgreeWithDetection) {
  // A line that is already present, the step to run on it, and whether the script is expected to
  // append its own block. `cv` selects both the script and the markers that detection is asked
  // about.
  struct Case {
    std::string shell;
    std::string file;
    std::string existing;
    bool cv;
    bool appended;
  };
  const std::vector<Case> cases = {
      {"/bin/bash", ".bashrc", "export PATH=\"$HOME/.local/bin:$PATH\"\n", true, false},
      {"/bin/bash", ".bashrc", "PATH=~/.local/bin:$PATH\n", true, false},
      // Not a form detection knows: the script adds its own block instead of stopping.
      {"/bin/bash", ".bashrc", "export PATH=\"$PATH:~/.local/bin\"\n", true, true},
      {"/usr/bin/fish", ".config/fish/config.fish", "fish_add_path ~/.local/bin\n", true, true},
      {"/usr/bin/zsh", ".zshrc", "export PATH=\"${ASDF_DATA_DIR:-${HOME}/.asdf}/shims:$PATH\"\n", false, false},
      {"/usr/bin/zsh", ".zshrc", "export PATH=\"$HOME/.asdf/shims:$PATH\"\n", false, false},
      {"/usr/bin/zsh", ".zshrc", ". \"$HOME/.asdf/asdf.sh\"\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    fs::remove_all(home());
    writeFile(path(c.file), c.existing);
    auto result = run(c.cv ? cvCliShellStep().script : asdfShellStep().script, c.shell);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string content = readFile(path(c.file));
    // Whether or not a block is added, the existing text must remain unchanged at the start of the
    // file.
    EXPECT_EQ(content.rfind(c.existing, 0), 0u);
    // Growth stands for an appended block. `export PATH="$HOME/.local/bin:$PATH"` is accepted as
    // it is and the size stays equal, while the form with `$PATH:` in front makes the file grow.
    EXPECT_EQ(content.size() > c.existing.size(), c.appended) << content;
    // Holds for both outcomes: an accepted line satisfies detection directly, an unknown one
    // through the block added after it.
    EXPECT_TRUE(configured(c.cv ? cvCliPathMarkers() : asdfShimsPathMarkers(), c.shell));
  }
}

constexpr const char* kManifestUrl = "https://www.lumora.example/cv-cli-version.json";
// A script in place of the real executable. Its version line is the same in all cases, so seeing
// it in the output proves that the installed file was run, not which label was chosen.
constexpr const char* kLu = "#!/bin/sh\necho \"lu version 1.4.0-7\"\n";

// Gives the digest as lower-case hexadecimal text. GLib allocates the string, so it is copied
// before being freed.
std::string sha256Of(const std::string& text) {
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), static_cast<gssize>(text.size()));
  std::string result = digest;
  g_free(digest);
  return result;
}

// The label that replaces "latest" in the download URL comes from the manifest. Version 1.4.0 with
// build 7 gives 1.4.0-7, build 0 gives 1.4.0, and a version_label of " 2.0.0 " is trimmed and wins
// over the version. A wrong digest or a platform without an entry must stop the install.
TEST_F(ScriptHome, CvCliInstallFollowsTheManifest) {
  struct Case {
    std::string name;
    std::string manifest;  // "ENTRY" stands for the platform entry of both platforms
    std::string entry;
    std::string fetched;  // the executable's URL; empty: the install must fail
    std::string message;
  };
  // Both platforms get the same entry, so the test gives the same result on either processor type.
  // BUILD and ENTRY are filled in with replaced().
  const std::string text =
      R"({"version": "1.4.0", "build": BUILD, "downloads": {"linux_amd64": ENTRY, "linux_arm64": ENTRY}})";
  const std::vector<Case> cases = {
      {"label from version and build", replaced(text, "BUILD", "7"), "\"https://dl.example/cv/latest/lu\"",
       "https://dl.example/cv/1.4.0-7/lu", ""},
      {"build 0 gives the version alone", replaced(text, "BUILD", "0"), "\"https://dl.example/cv/latest/lu\"",
       "https://dl.example/cv/1.4.0/lu", ""},
      {"label and a matching digest",
       R"({"version": "1.4.0", "version_label": " 2.0.0 ", "downloads": {"linux_amd64": ENTRY, "linux_arm64": ENTRY}})",
       R"({"url": "https://dl.example/cv/latest/lu", "sha256": ")" + sha256Of(kLu) + R"("})",
       "https://dl.example/cv/2.0.0/lu", ""},
      {"a digest that does not match", replaced(text, "BUILD", "\"7\""),
       R"({"url": "https://dl.example/cv/latest/lu", "sha256": ")" + std::string(64, '0') + R"("})", "",
       "Prüfsumme der cv CLI stimmt nicht"},
      {"no entry for this platform", R"({"version": "1.4.0", "downloads": {}})", "", "", "Download-URL für linux_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::remove_all(served());
    // The log is only ever appended to, so it has to go before each case, or lines from an earlier
    // case would satisfy the checks. Removing a file that does not exist is no error.
    fs::remove(curlLog());
    // replaced() handles one occurrence at a time, hence the loop below. An entry must not itself
    // contain the word ENTRY, or the loop would not end.
    std::string manifest = c.manifest;
    while (manifest.find("ENTRY") != std::string::npos) manifest = replaced(manifest, "ENTRY", c.entry);
    serve(kManifestUrl, manifest);
    // All candidate URLs are served, "latest" included. A wrongly chosen URL thus downloads
    // without trouble and is caught by the check on the logged URL.
    for (const char* url : {"https://dl.example/cv/1.4.0-7/lu", "https://dl.example/cv/1.4.0/lu",
                            "https://dl.example/cv/2.0.0/lu", "https://dl.example/cv/latest/lu"}) {
      serve(url, kLu);
    }

    auto result = run(cvCliInstallStep("cv CLI installieren", kManifestUrl).script);
    std::string log = fs::exists(curlLog()) ? readFile(curlLog()) : "";
    // The manifest is fetched in every case, so this holds for the failing ones too. It pins the
    // restriction to https with TLS 1.2 or later, and that downloads first land in the temporary
    // folder.
    EXPECT_NE(log.find("--proto =https --tlsv1.2 -fsSL -o " + tmp()), std::string::npos) << log;
    EXPECT_TRUE(tmpIsEmpty());
    if (c.fetched.empty()) {
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
      // A refused download must not leave an executable behind, not even one without its link.
      EXPECT_FALSE(fs::exists(path(".local/bin/lu")));
      continue;
    }
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(log.find("--url " + c.fetched + "\n"), std::string::npos) << log;
    EXPECT_NE(result.out.find("Lade lu CLI von " + c.fetched + " ...\n"), std::string::npos);
    EXPECT_EQ(readFile(path(".local/bin/lu")), kLu);
    EXPECT_EQ(access(path(".local/bin/lu").c_str(), X_OK), 0);
    ASSERT_TRUE(fs::is_symlink(path(".local/bin/cv")));
    // The link target is the bare name, so it resolves next to the link itself and does not depend
    // on where HOME is.
    EXPECT_EQ(fs::read_symlink(path(".local/bin/cv")), "lu");
    EXPECT_NE(result.out.find("lu version 1.4.0-7\n"), std::string::npos);
    // The install step also enters the PATH block, so no separate shell step is run here.
    EXPECT_NE(result.out.find("cv CLI PATH in " + path(".bashrc") + " eingetragen"), std::string::npos);
  }
}

TEST_F(ScriptHome, CvCliInstallReplacesAnOlderCopyWithANewFile) {
  serve(
      kManifestUrl,
      R"({"version": "1.4.0", "downloads": {"linux_amd64": "https://dl.example/lu", "linux_arm64": "https://dl.example/lu"}})");
  serve("https://dl.example/lu", kLu);
  writeFile(path(".local/bin/lu"), "old");
  fs::create_symlink("lu", path(".local/bin/cv"));
  struct stat oldStat {};
  // The inode has to be noted before the install, while the old copy is still in place.
  ASSERT_EQ(stat(path(".local/bin/lu").c_str(), &oldStat), 0);

  auto result = run(cvCliInstallStep("cv CLI aktualisieren", kManifestUrl).script);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  struct stat newStat {};
  ASSERT_EQ(stat(path(".local/bin/lu").c_str(), &newStat), 0);
  // Writing over the old copy would keep its inode, and Linux refuses to write to a program file
  // while it is being executed. A different number shows that a new file took its place.
  EXPECT_NE(newStat.st_ino, oldStat.st_ino);
  // Read through the link that was there before the install, so it also shows that cv leads to the
  // new copy.
  EXPECT_EQ(readFile(path(".local/bin/cv")), kLu);
}

TEST_F(ScriptHome, CvCliUninstallTakesAwayWhatTheInstallWroteAndNothingElse) {
  serve(
      kManifestUrl,
      R"({"version": "1.4.0", "downloads": {"linux_amd64": "https://dl.example/lu", "linux_arm64": "https://dl.example/lu"}})");
  serve("https://dl.example/lu", kLu);
  const std::string own = "# mine\nalias ll='ls -l'\n";
  // Written by the user after the install, below its block; unmarked, so it stays.
  const std::string later = "export PATH=\"$HOME/.local/bin:$PATH\"\n";
  // A start-up file goes through three states: the user's lines, those lines with the block and a
  // later line below it, and finally the user's lines with the later line. The uninstall has to
  // cut the block out of the middle.
  for (const auto& c : pathCases()) {
    SCOPED_TRACE(c.shell);
    fs::remove_all(home());
    for (const auto& file : c.files) writeFile(path(file), own);
    // A start-up file kept elsewhere and linked in stays a link.
    const std::string linked = fixtures_.file("dotfiles/" + c.files.back());
    // HOME is wiped for each shell but this folder is not. bash and rbash share the same target
    // here, so its content must be reset.
    writeFile(linked, own);
    // The loop above has just written a regular file at this path, and a link cannot be created
    // over it.
    fs::remove(path(c.files.back()));
    fs::create_symlink(linked, path(c.files.back()));

    auto installed = run(cvCliInstallStep("cv CLI installieren", kManifestUrl).script, c.shell);
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    // Without this guard, an install that wrote no block would let the comparison after the
    // uninstall pass for nothing.
    ASSERT_NE(readFile(path(c.files.front())), own) << "the install wrote no PATH block";
    // Puts a file in the directory, so the uninstall has to remove it with its contents.
    writeFile(path(".local/lib/cv-cli/data"), "x");
    for (const auto& file : c.files) writeFile(path(file), readFile(path(file)) + later);

    // The second round finds nothing left to remove and must still succeed with the same message.
    for (int round = 0; round < 2; ++round) {
      auto removed = run(uninstallationPlanFor("cv")[0].script, c.shell);
      ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
      EXPECT_NE(removed.out.find("cv CLI entfernt.\n"), std::string::npos) << removed.out;
    }
    for (const auto& file : c.files) EXPECT_EQ(readFile(path(file)), own + later) << file;
    EXPECT_TRUE(fs::is_symlink(path(c.files.back())));
    // symlink_status does not follow the link. With lu gone, a plain exists() on a leftover cv
    // link would look at the missing target and report false, hiding the leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(".local/bin/cv"))));
    EXPECT_FALSE(fs::exists(path(".local/bin/lu")));
    EXPECT_FALSE(fs::exists(path(".local/lib/cv-cli")));
    // The directory itself stays, since the user may keep other programs there.
    EXPECT_TRUE(fs::is_empty(path(".local/bin")));
    EXPECT_TRUE(tmpIsEmpty());
  }

  // A program of the same name that the install did not link stays.
  writeFile(path(".local/bin/lu"), "the user's own lu");
  ASSERT_EQ(run(uninstallationPlanFor("cv")[0].script).exitCode, 0);
  EXPECT_EQ(readFile(path(".local/bin/lu")), "the user's own lu");
}

// A stand-in asdf keeping its plugins in a file; FAKE_ASDF_BROKEN makes `plugin add` a no-op.
constexpr const char* kFakeAsdf = R"sh(#!/bin/bash
state="$HOME/.asdf/plugins.txt"
case "$1 ${2:-}" in
  "--version ") echo "v0.16.7" ;;
  "plugin list") cat "$state" 2>/dev/null ;;
  "plugin add")
    echo "$*" >>"$HOME/asdf.log"
    [ -n "${FAKE_ASDF_BROKEN:-}" ] || echo "$3" >>"$state"
    ;;
  "plugin remove") grep -vxF "$3" "$state" >"$state.new"; mv "$state.new" "$state" ;;
  *) echo "unexpected: $*" >&2; exit 2 ;;
esac
)sh";

TEST_F(ScriptHome, PluginStepsAddOncePerNameAndFailWithoutAsdf) {
  // The first step of the plan is not run here. The second makes sure that asdf exists and the
  // third adds the plugin.
  auto steps = installationPlanFor("asdf-plugin-nodejs", {});
  const auto& ensure = steps[1];
  const auto& plugin = steps[2];

  // No asdf anywhere: the ensure step fails first, with 1, and so would the plugin step.
  EXPECT_EQ(run(ensure.script).exitCode, 1);
  EXPECT_EQ(run(plugin.script).exitCode, 1);

  // This directory is not on the PATH that run() sets, so the scripts have to find asdf below HOME
  // by themselves.
  test::writeExecutable(path(".asdf/bin/asdf"), kFakeAsdf);
  auto ensured = run(ensure.script);
  EXPECT_EQ(ensured.exitCode, 0) << ensured.err;
  EXPECT_NE(ensured.out.find("v0.16.7\n"), std::string::npos);
  for (int round = 0; round < 2; ++round) EXPECT_EQ(run(plugin.script).exitCode, 0);
  EXPECT_EQ(readFile(path("asdf.log")), "plugin add nodejs https://github.com/asdf-vm/asdf-nodejs.git\n");
  EXPECT_EQ(readFile(path(".asdf/plugins.txt")), "nodejs\n");

  // `plugin add` that leaves the plugin unregistered fails the step.
  auto ruby = installationPlanFor("asdf-plugin-ruby", {})[2];
  EXPECT_EQ(run(ruby.script, "/bin/bash", {{"FAKE_ASDF_BROKEN", "1"}}).exitCode, 1);

  auto removed = run(uninstallationPlanFor("asdf-plugin-nodejs")[0].script);
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  // ruby was never registered because of the broken add, so nodejs was the only line to remove.
  EXPECT_EQ(readFile(path(".asdf/plugins.txt")), "");
}

class AndroidScript : public ScriptHome {
 protected:
  // The space and the single quotes are there to break any line that uses the path without proper
  // quoting.
  std::string sdk() const { return path("Android/My 'Sdk'"); }
  std::string sdkLog() const { return fixtures_.file("sdkmanager.log"); }

  // sdkmanager only logs its arguments and adb only prints a version. There is no avdmanager, so
  // the script reports that and skips creating a virtual device.
  void installSdkStandIns() {
    test::writeExecutable(sdk() + "/cmdline-tools/latest/bin/sdkmanager",
                          "#!/bin/bash\nprintf '%s\\n' \"$*\" >>\"$SDK_LOG\"\n");
    test::writeExecutable(sdk() + "/platform-tools/adb", "#!/bin/sh\necho 'Android Debug Bridge version 1.0.41'\n");
  }

  test::ProgramRun runBootstrap() {
    return run(DeveloperMobileSetupScripts::androidSdkBootstrapScript(), "/bin/bash",
               {{"ANDROID_HOME", sdk()}, {"SDK_LOG", sdkLog()}});
  }
};

TEST_F(AndroidScript, SetsUpOnceAndKeepsTheSdkPathAValue) {
  installSdkStandIns();
  // The second round finds the block in place, so the profile keeps one copy, although sdkmanager
  // is called again.
  for (int round = 0; round < 2; ++round) {
    auto result = runBootstrap();
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("avdmanager nicht gefunden, überspringe AVD-Erstellung\n"), std::string::npos);
    EXPECT_NE(result.out.find("Android SDK bereit unter " + sdk() + "\nAndroid Debug Bridge version 1.0.41\n"),
              std::string::npos)
        << result.out;
  }
  // Neither rc file existed: ~/.zshrc is created, and carries one block.
  std::string profile = readFile(path(".zshrc"));
  EXPECT_EQ(occurrences(profile, "# BEGIN corvane-platform android-sdk\n"), 1u);
  EXPECT_EQ(occurrences(profile, "# END corvane-platform android-sdk\n"), 1u);
  // Reading the file in a real bash tests the quoting: the path must come back with its space and
  // quotes intact, and no part of it may be taken as shell code. PATH starts as /usr/bin, so the
  // entries in front of it come from the block.
  auto sourced =
      test::runProgram({"/bin/bash", "-c",
                        ". \"$HOME/.zshrc\"; printf '%s\\n%s\\n%s' \"$ANDROID_HOME\" \"$ANDROID_SDK_ROOT\" \"$PATH\""},
                       {{"HOME", home()}, {"PATH", "/usr/bin"}});
  EXPECT_EQ(sourced.out, sdk() + "\n" + sdk() + "\n" + sdk() + "/emulator:" + sdk() + "/platform-tools:" + sdk() +
                             "/cmdline-tools/latest/bin:/usr/bin");

  std::string calls = readFile(sdkLog());
  // The system image depends on the processor of the machine running the test, so its name is
  // taken from the log before the full text is compared.
  std::string abi = calls.find("x86_64") != std::string::npos ? "x86_64" : "arm64-v8a";
  // Two equal pairs of calls, one pair per round: the licences first, then a single install call
  // with all packages.
  EXPECT_EQ(calls, std::string("--licenses\n--install platform-tools tools build-tools;33.0.2 build-tools;34.0.0 "
                               "build-tools;35.0.0 build-tools;36.0.0 platforms;android-33 platforms;android-34 "
                               "platforms;android-35 platforms;android-36 ndk;27.0.12077973 cmake;3.22.1 emulator "
                               "system-images;android-35;google_apis;") +
                       abi +
                       "\n--licenses\n--install platform-tools tools build-tools;33.0.2 build-tools;34.0.0 "
                       "build-tools;35.0.0 build-tools;36.0.0 platforms;android-33 platforms;android-34 "
                       "platforms;android-35 platforms;android-36 ndk;27.0.12077973 cmake;3.22.1 emulator "
                       "system-images;android-35;google_apis;" +
                       abi + "\n");
}

TEST_F(AndroidScript, AnArchiveWithTheWrongDigestIsNeverUnpacked) {
  // The SDK directory exists but holds no sdkmanager, which leads the script to the download.
  fs::create_directories(sdk());
  serve(std::string(DeveloperMobileSetupScripts::kCommandLineToolsArchiveUrl), "PK not the real archive");
  // Leaves a mark in HOME if it is called. The digest has to be checked before unpacking, so the
  // mark must be missing at the end.
  test::writeExecutable(bin() + "/unzip", "#!/bin/sh\ntouch \"$HOME/unzip-ran\"\n");
  auto result = runBootstrap();
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.out.find("Lade Android Command Line Tools...\n"), std::string::npos);
  // The message names both digests: the one fixed in the script and the one computed from the
  // served bytes.
  EXPECT_NE(result.out.find("Prüfsumme der Android Command Line Tools stimmt nicht (erwartet "
                            "2d2d50857e4eb553af5a6dc3ad507a17adf43d115264b1afc116f95c92e5e258, erhalten " +
                            sha256Of("PK not the real archive") + ")."),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(fs::exists(path("unzip-ran")));
  EXPECT_FALSE(fs::exists(sdk() + "/cmdline-tools/latest"));
  EXPECT_TRUE(tmpIsEmpty());
}

// A key made for this test only: not one Google publishes.
constexpr const char* kForeignKey = R"(-----BEGIN PGP PUBLIC KEY BLOCK-----

mDMEayDhvhYJKwYBBAHaRw8BAQdArSRDc3EzZK4Q4GYyAfYsRkFukxbnJkK3EJEH
LjYPpm20Jkx1bW9yYSBUZXN0IEtleSA8dGVzdEBleGFtcGxlLmludmFsaWQ+iJAE
ExYIADgWIQRHoBJwt/glsALyKhDa/24zl9UOlwUCayDhvgIbAwULCQgHAgYVCgkI
CwIEFgIDAQIeAQIXgAAKCRDa/24zl9UOl3ErAP4hPJOoA5rERsuZ1+d85X0P5zds
QR9ZWaE6GgMMZeKAKAD+L1HRtTSS3/Dn+HpNhuXWLr0LKv4+AO9GaI8LpvP2dQY=
=l/cX
-----END PGP PUBLIC KEY BLOCK-----
)";

TEST_F(ScriptHome, ChromeRefusesASigningKeyWithoutThePublishedFingerprint) {
  // The script reads the fingerprint with gpg, so without that program it would fail for another
  // reason than the one tested here.
  if (!test::haveProgram("gpg")) GTEST_SKIP() << "gpg is not installed";
  // Stand-ins for everything past the key check, so nothing on the machine can change even
  // if the check let a key through.
  for (const char* tool : {"install", "apt-get"}) {
    // The log is written before the failing exit, so a call shows up in HOME even if the script
    // ignores the exit code.
    test::writeExecutable(bin() + "/" + tool, "#!/bin/sh\necho \"$0 $*\" >>\"$HOME/system-changes.log\"\nexit 1\n");
  }
  struct Case {
    std::string key;
    std::string message;
  };
  // The first key is well formed and must be rejected by its fingerprint, which the message names.
  // The second cannot be read as a key at all and must stop the script too.
  const std::vector<Case> cases = {
      {kForeignKey, "Unbekannter Schlüssel im Google-Signaturschlüssel: 47A01270B7F825B002F22A10DAFF6E3397D50E97\n"},
      {"not a key at all\n", ""},
  };
  for (const auto& c : cases) {
    serve(std::string(kGoogleLinuxSigningKeyUrl), c.key);
    auto result = run(installationPlanFor("chrome", {})[0].script);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out << result.err;
    EXPECT_FALSE(fs::exists(path("system-changes.log")));
    // gpg creates ~/.gnupg when it runs with its default directory, so its absence shows that the
    // key was examined without touching the user's keyring.
    EXPECT_FALSE(fs::exists(path(".gnupg")));
    EXPECT_TRUE(tmpIsEmpty());
  }
}

}  // namespace
