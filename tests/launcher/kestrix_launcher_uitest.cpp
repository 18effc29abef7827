/*
 * Starts the kestrix program from a temporary bundle on a private display and checks what it
 * writes to the home folder, prints and shows. The order matters: a test first lays out the bundle
 * and any older files, then starts the display, whose name goes into the child's environment, then
 * launches. Files, log lines and windows are examined only after the first frame was reported. The
 * fixture keeps every launched child, so TearDown can stop them even when a test has failed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "launcher/launcher_harness.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;
using runtime::Task;

// The two themes differ in this colour, so one pixel of a screenshot tells which of them was
// drawn.
constexpr std::uint32_t kLightBackground = 0xF2F1ED;
constexpr std::uint32_t kDarkBackground = 0x15181D;

// Joins the output for failure messages. Standard output comes first as a block, so the order
// between the two streams is not kept.
std::string lines(const ChildRun& run) {
  std::ostringstream out;
  for (const auto& line : run.stdoutLines) out << line << "\n";
  for (const auto& line : run.stderrLines) out << line << "\n";
  return out.str();
}

class KestrixLauncherTest : public ::testing::Test {
 public:
  // The home and the bundle hold characters that the desktop entry and the command line
  // must carry unharmed: blanks, quotes, $, backticks, % and a backslash.
  KestrixLauncherTest()
      : home_(root_.path() + "/home dir \"q\""),
        bundle_(root_.path() + "/bundle \"b\" $v `c` 5% \\x"),
        entries_(home_ + "/.local/share/applications"),
        entry_(entries_ + "/" + kAppId + ".desktop") {
    // Only the home folder is made here. Each test lays out its own bundle, because the icons it
    // contains are what the tests vary.
    fs::create_directories(home_);
  }

  void TearDown() override {
    // The fixture is passed as a parameter instead of being captured: parameters are copied into
    // the coroutine frame, captures stay in the lambda object. Children stop before the display
    // because they are its clients and would otherwise lose their connection while still running.
    runtime::runUntilComplete([](KestrixLauncherTest* self) -> Task<void> {
      for (auto& run : self->children_) co_await stopChild(run);
      co_await self->display_.stop();
    }(this));
  }

  Task<void> startDisplay() { co_await display_.start(scope_); }

  // Starts kestrix from the bundle; `environment` goes on top of the defaults below.
  std::shared_ptr<ChildRun> launch(std::vector<std::string> arguments,
                                   std::map<std::string, std::optional<std::string>> environment = {}) {
    runtime::ProcessCommand command;
    command.argv = {bundle_ + "/kestrix"};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    // Keeps settings of the host out of the test. XDG_DATA_DIRS and GTK_THEME have no value, so
    // the program's own defaults apply unless a test overrides them. G_MESSAGES_DEBUG lets GLib
    // print the debug messages of the kestrix domain, the memory backend keeps GSettings from
    // touching stored settings, and NO_AT_BRIDGE keeps GTK off the accessibility bus.
    command.environment = {
        {"HOME", home_},
        {"DISPLAY", display_.name()},
        {"XDG_DATA_DIRS", std::nullopt},
        {"GTK_THEME", std::nullopt},
        {"LUMORA_TOOLBOX_LOG", "1"},
        {"G_MESSAGES_DEBUG", "kestrix"},
        {"GSETTINGS_BACKEND", "memory"},
        {"NO_AT_BRIDGE", "1"},
    };
    // Assignment replaces a default of the same name, whereas insert would keep the old value.
    for (auto& [key, value] : environment) command.environment[key] = value;
    // The list shares ownership with the caller, so the run is still there for TearDown after the
    // test body has let go of it.
    children_.push_back(startChild(scope_, std::move(command)));
    return children_.back();
  }

  static Task<void> waitForFirstFrame(std::shared_ptr<ChildRun> run) {
    // An ended process also stops the wait, so an early crash is reported at once and not as a
    // timeout. The line below then turns it into an exception that carries the child's output.
    std::function<bool()> drawn = [run] { return run->printed("[main] First frame drawn") || run->finished; };
    co_await waitUntil(std::move(drawn), "the first frame");
    if (run->finished) throw std::runtime_error("kestrix ended early:\n" + lines(*run));
  }

  // Not a coroutine: g++ 12 rejects braced lists inside coroutines.
  Task<runtime::ProcessResult> onDisplay(std::vector<std::string> argv) {
    return runTool(std::move(argv), {{"DISPLAY", display_.name()}});
  }

  // The visible windows of a process on our display.
  Task<std::vector<std::string>> windowsOf(pid_t pid) {
    // With --all a window must meet every condition; by default xdotool accepts a match on one of
    // them. The name pattern "." needs at least one character, which leaves out windows without a
    // title.
    auto search = argvOf("xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", ".");
    auto result = co_await onDisplay(std::move(search));
    // No match gives an empty list. Callers check for that before they use the first window.
    std::vector<std::string> ids;
    std::istringstream in(result.stdoutText);
    for (std::string id; std::getline(in, id);) {
      if (!id.empty()) ids.push_back(id);
    }
    co_return ids;
  }

  Task<std::string> xdotool(std::vector<std::string> arguments) {
    // Callers pass just the subcommand and its arguments. A failed call is recorded as a test
    // failure, but the output is still returned and the test goes on.
    arguments.insert(arguments.begin(), "xdotool");
    auto result = co_await onDisplay(std::move(arguments));
    EXPECT_TRUE(result.succeeded()) << result.stderrText;
    co_return result.stdoutText;
  }

  Task<void> screenshot(std::string window, std::string file) {
    auto import = argvOf("import", "-window", window, file);
    auto result = co_await onDisplay(std::move(import));
    EXPECT_TRUE(result.succeeded()) << result.stderrText;
  }

  std::string homeIcon(int size) const {
    return home_ + "/.local/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" +
           kAppId + ".png";
  }

  // Must stay the first member: members are initialised in the order of declaration, and the paths
  // below are built from root_.path(). In the same way entries_ needs home_, and entry_ needs
  // entries_.
  TempDir root_;
  std::string home_;
  std::string bundle_;
  std::string entries_;
  std::string entry_;
  runtime::TaskScope scope_;
  PrivateDisplay display_;
  std::vector<std::shared_ptr<ChildRun>> children_;
};

TEST_F(KestrixLauncherTest, FirstStartIntegratesTheDesktopAndOpensTheWindow) {
  makeBundle(bundle_, {});
  // An entry under an older file name, which the first start has to remove.
  writeFile(entries_ + "/kestrix.desktop", "[Desktop Entry]\nName=old\n");
  // Covers what is easily lost on the way to the program: a blank, a non-ASCII letter, both kinds
  // of quotes, a $ that must not be expanded, and an empty last argument. The list is built out
  // here because of the compiler limit on braced lists noted at onDisplay.
  const std::vector<std::string> arguments = {"--workspace-mode",
                                              "lumora://open-project?projectId=p1&organizationSlug=ü", "two words",
                                              "it's \"quoted\" $HOME", ""};

  runtime::runUntilComplete([](KestrixLauncherTest* self, std::vector<std::string> arguments) -> Task<void> {
    co_await self->startDisplay();
    auto run = self->launch(arguments);
    co_await waitForFirstFrame(run);

    // The entry, line by line.
    EXPECT_EQ(readFile(self->entry_),
              "[Desktop Entry]\n"
              "Version=1.0\n"
              "Type=Application\n"
              "Name=Lumora Toolbox\n"
              "GenericName=Corvane Platform\n"
              "Comment=Quistra Kestrix\n"
              "Exec=\"" +
                  self->root_.path() +
                  R"(/bundle \\"b\\" \\$v \\`c\\` 5%% \\\\x/kestrix" %u)"
                  "\n"
                  "Icon=" +
                  self->root_.path() +
                  R"(/bundle "b" $v `c` 5% \\x/resources/app_icon.png)"
                  "\n"
                  "Terminal=false\n"
                  "Categories=Utility;\n"
                  "MimeType=x-scheme-handler/lumora;x-scheme-handler/corvane-platform;\n"
                  "StartupNotify=true\n");
    auto validate = argvOf("desktop-file-validate", self->entry_);
    auto validation = co_await runTool(std::move(validate));
    EXPECT_TRUE(validation.succeeded()) << validation.stdoutText << validation.stderrText;
    EXPECT_FALSE(fs::exists(self->entries_ + "/kestrix.desktop"));

    // Compared byte for byte, so an icon installed under the wrong size is noticed as well.
    for (int size : {32, 48, 64, 128, 256}) {
      EXPECT_EQ(readFile(self->homeIcon(size)), readFile(self->bundle_ + "/" + iconRelativePath(size))) << size;
    }
    // The desktop database was built in a folder whose path has a blank and a quote.
    std::string cache = self->entries_ + "/mimeinfo.cache";
    // Polled because the cache need not be finished when the first frame is drawn. The existence
    // check comes first so that readFile is not called for a file that is not there yet.
    std::function<bool()> handlerListed = [cache] {
      return fs::exists(cache) && readFile(cache).find("x-scheme-handler/lumora=") != std::string::npos;
    };
    co_await waitUntil(std::move(handlerListed), "the scheme handler in mimeinfo.cache");

    // With XDG_DATA_DIRS unset, the standard default directories must be spelled out after the
    // bundle's own folder. Setting the variable to the bundle alone would hide the system's data.
    EXPECT_TRUE(run->printed("Data directories: " + self->bundle_ + "/share:/usr/local/share/:/usr/share/"))
        << lines(*run);
    EXPECT_TRUE(run->printed(
        R"([main] Launch arguments: ["--workspace-mode","lumora://open-project?projectId=p1&organizationSlug=ü","two words","it's \"quoted\" $HOME",""])"))
        << lines(*run);

    auto windows = co_await self->windowsOf(run->pid);
    EXPECT_EQ(windows.size(), 1u);
    // An ASSERT macro leaves the function with a plain return, which a coroutine may not contain.
    // Hence EXPECT followed by co_return.
    if (windows.empty()) co_return;
    auto nameQuery = argvOf("getwindowname", windows[0]);
    std::string title = co_await self->xdotool(std::move(nameQuery));
    // The line break comes from xdotool and is not part of the title.
    EXPECT_EQ(title, "Lumora Toolbox\n");
    auto geometryQuery = argvOf("getwindowgeometry", windows[0]);
    std::string shape = co_await self->xdotool(std::move(geometryQuery));
    EXPECT_NE(shape.find("Geometry: 1280x720"), std::string::npos) << shape;

    std::string shot = artifactsDir() + "/kestrix-light.png";
    std::string window = windows[0];
    co_await self->screenshot(std::move(window), shot);
    EXPECT_EQ(pixelAt(shot, 12, 12), kLightBackground);
  }(this, arguments));
}

TEST_F(KestrixLauncherTest, DarkPreferenceGivesTheDarkTheme) {
  makeBundle(bundle_, {});
  runtime::runUntilComplete([](KestrixLauncherTest* self) -> Task<void> {
    co_await self->startDisplay();
    // Overrides the unset GTK_THEME of the defaults. The part after the colon selects the theme's
    // dark variant.
    auto run = self->launch({}, {{"GTK_THEME", "Adwaita:dark"}});
    co_await waitForFirstFrame(run);
    auto windows = co_await self->windowsOf(run->pid);
    EXPECT_EQ(windows.size(), 1u);
    if (windows.empty()) co_return;
    std::string shot = artifactsDir() + "/kestrix-dark.png";
    std::string window = windows[0];
    co_await self->screenshot(std::move(window), shot);
    EXPECT_EQ(pixelAt(shot, 12, 12), kDarkBackground);
  }(this));
}

TEST_F(KestrixLauncherTest, MissingSizesAreSkippedAndTheResourceIconStandsInFor256) {
  // 64 and 128 have no source and are left out, while 256 is filled from resources/app_icon.png.
  makeBundle(bundle_, {.resourceIcon = true, .iconSizes = {32, 48}});
  runtime::runUntilComplete([](KestrixLauncherTest* self) -> Task<void> {
    co_await self->startDisplay();
    auto run = self->launch({}, {{"XDG_DATA_DIRS", "/first/share:/usr/share"}});
    co_await waitForFirstFrame(run);
    EXPECT_EQ(readFile(self->homeIcon(32)), readFile(self->bundle_ + "/" + iconRelativePath(32)));
    EXPECT_EQ(readFile(self->homeIcon(48)), readFile(self->bundle_ + "/" + iconRelativePath(48)));
    EXPECT_FALSE(fs::exists(self->homeIcon(64)));
    EXPECT_FALSE(fs::exists(self->homeIcon(128)));
    EXPECT_EQ(readFile(self->homeIcon(256)), readFile(self->bundle_ + "/resources/app_icon.png"));
    // An existing search path keeps its entries, after the bundle's.
    EXPECT_TRUE(run->printed("Data directories: " + self->bundle_ + "/share:/first/share:/usr/share")) << lines(*run);
  }(this));
}

TEST_F(KestrixLauncherTest, ThemedIconServesWhenTheBundleHasNoResourceIcon) {
  makeBundle(bundle_, {.resourceIcon = false, .iconSizes = {256}});
  runtime::runUntilComplete([](KestrixLauncherTest* self) -> Task<void> {
    co_await self->startDisplay();
    auto run = self->launch({});
    co_await waitForFirstFrame(run);
    // The line breaks on both sides make the search match the complete Icon line and not just a
    // part of it.
    EXPECT_NE(
        readFile(self->entry_)
            .find("\nIcon=" + self->root_.path() + R"(/bundle "b" $v `c` 5% \\x/)" + iconRelativePath(256) + "\n"),
        std::string::npos)
        << readFile(self->entry_);
    EXPECT_EQ(readFile(self->homeIcon(256)), readFile(self->bundle_ + "/" + iconRelativePath(256)));
  }(this));
}

TEST_F(KestrixLauncherTest, WithoutAnIconNothingIsIntegratedAndTheWindowStillOpens) {
  // Neither the resource icon nor the 256 size exists here. The smaller sizes do not qualify as
  // the entry's icon, so integration is skipped as a whole, and even the 32 and 48 icons are not
  // copied.
  makeBundle(bundle_, {.resourceIcon = false, .iconSizes = {32, 48}});
  writeFile(entries_ + "/kestrix.desktop", "[Desktop Entry]\nName=old\n");
  runtime::runUntilComplete([](KestrixLauncherTest* self) -> Task<void> {
    co_await self->startDisplay();
    auto run = self->launch({});
    co_await waitForFirstFrame(run);
    EXPECT_TRUE(run->printed("Skipping desktop integration: executable or icon path missing")) << lines(*run);
    EXPECT_FALSE(fs::exists(self->entry_));
    EXPECT_FALSE(fs::exists(self->home_ + "/.local/share/icons"));
    // The older entry stays, because removing it belongs to the integration; otherwise the desktop
    // would be left without an entry.
    EXPECT_TRUE(fs::exists(self->entries_ + "/kestrix.desktop"));
    // The search path does not depend on the integration and is set up all the same.
    EXPECT_TRUE(run->printed("Data directories: " + self->bundle_ + "/share:/usr/local/share/:/usr/share/"));
    auto windows = co_await self->windowsOf(run->pid);
    EXPECT_EQ(windows.size(), 1u);
  }(this));
}

TEST_F(KestrixLauncherTest, TwoStartsAreTwoInstancesWithTheSameEntry) {
  makeBundle(bundle_, {});
  runtime::runUntilComplete([](KestrixLauncherTest* self) -> Task<void> {
    co_await self->startDisplay();
    auto first = self->launch({});
    co_await waitForFirstFrame(first);
    // Contents are kept from after the first start, so the comparison below checks that a second
    // start writes the same bytes, not that it writes nothing.
    std::string entry = readFile(self->entry_);
    std::string icon = readFile(self->homeIcon(64));

    auto second = self->launch({"corvane-platform:open-project?projectId=7"});
    co_await waitForFirstFrame(second);
    EXPECT_EQ(readFile(self->entry_), entry);
    EXPECT_EQ(readFile(self->homeIcon(64)), icon);
    // The first process must still be running and the second must have its own window, so the link
    // is not handed over to the instance that is already open.
    EXPECT_FALSE(first->finished);
    EXPECT_NE(first->pid, second->pid);
    auto firstWindows = co_await self->windowsOf(first->pid);
    auto secondWindows = co_await self->windowsOf(second->pid);
    EXPECT_EQ(firstWindows.size(), 1u);
    EXPECT_EQ(secondWindows.size(), 1u);
  }(this));
}

}  // namespace
}  // namespace lumora::test
