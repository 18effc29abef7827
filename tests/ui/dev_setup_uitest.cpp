// The developer setup screens over real services: a private HOME, recorders for sudo and
// pkexec, bash scripts in place of the real install plans, and a recording URL launcher.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/progressbar.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "l10n/app_localizations.h"
#include "l10n/local_client_messages.h"
#include "runtime/event_stream.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "support/temp_dir.h"
#include "tools/command_recorder.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/dev_setup/dev_setup_section.h"
#include "ui/dev_setup/install_queue_dialogs.h"
#include "ui/dev_setup/live_log_view.h"
#include "ui/dev_setup/session_dialogs.h"
#include "ui/dev_setup/tool_check_view.h"
#include "ui/dev_setup/tool_settings_dialog.h"
#include "ui/ui_harness.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::workspace {

// Hands the session engine plans of the test's own, so no real plan (and no network) runs.
struct InstallSessionTestAccess {
  using Plans = std::map<std::string, tools::InstallPlan>;
  // Both maps are captured by value, so the caller's may go away while the service lives. A key
  // that has no plan gets an empty plan, not nullopt, so the override gives an answer for each key
  // it is asked about.
  static void usePlans(DeveloperWorkspaceService& service, Plans installs, Plans removals) {
    service.planOverride_ = [installs, removals](DeveloperWorkspaceService::PlanSessionKind kind,
                                                 const std::string& key) -> std::optional<tools::InstallPlan> {
      const auto& plans = kind == DeveloperWorkspaceService::PlanSessionKind::install ? installs : removals;
      auto found = plans.find(key);
      return found != plans.end() ? found->second : tools::InstallPlan{};
    };
  }
};

}  // namespace lumora::workspace

namespace lumora::ui::dev_setup {
namespace {

using test::pumpPending;
using test::pumpUntil;
using tools::DeveloperToolCategory;
using tools::DeveloperToolStatus;
using tools::ToolInstallTaskStatus;
using Access = workspace::InstallSessionTestAccess;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

const l10n::AppLocalizations& en() { return l10n::AppLocalizations::of(l10n::Language::en); }

// Stands in for the desktop's URL handling: it keeps each address in call order and reports
// whatever `answer` says, so a test can turn later launches into failures by setting it to false.
class RecordingUrlLauncher : public app::UrlLauncher {
 public:
  // The URL is taken by value, which keeps the text alive in the coroutine's own frame even if the
  // caller's string is gone by the time the body runs.
  runtime::Task<bool> launchUrl(std::string url, GCancellable* = nullptr) override {
    urls.push_back(url);
    co_return answer;
  }
  std::vector<std::string> urls;
  bool answer = true;
};

// Builds a status with fixed German labels, as the tool layer words them. An installed tool reads
// "1.0.0"; the Git flow test relies on that value to tell a fresh inspection from this seed.
DeveloperToolStatus tool(std::string key, std::string name, DeveloperToolCategory category, bool installed,
                         std::map<std::string, std::string> metadata = {}) {
  DeveloperToolStatus status;
  status.executable = std::move(key);
  status.name = std::move(name);
  status.category = category;
  status.installed = installed;
  status.installLabel = "Installieren";
  status.versionLabel = installed ? "1.0.0" : "Nicht installiert";
  status.installHint = "Hinweis";
  status.metadata = std::move(metadata);
  return status;
}

std::vector<DeveloperToolStatus> machineTools() {
  using C = DeveloperToolCategory;
  // The order matters: python and docker are changed by position below, 7 and 8 counted from zero,
  // so a new entry belongs at the end or those indexes have to move. There is no mobile tool, and
  // one test expects that block to be absent.
  std::vector<DeveloperToolStatus> tools{
      tool("git", "Git", C::system, true),
      tool("cv", "cv CLI", C::system, false, {{tools::kMetadataCvUpdate, "true"}}),
      tool("brew", "Homebrew", C::system, false),
      tool("asdf", "asdf", C::versionManager, true),
      tool("asdf-plugin-nodejs", "Node.js", C::asdfPlugin, true, {{tools::kMetadataPluginName, "nodejs"}}),
      tool("asdf-plugin-flutter", "Flutter", C::asdfPlugin, false, {{tools::kMetadataPluginName, "flutter"}}),
      tool("asdf-plugin-java", "Java", C::asdfPlugin, false, {{tools::kMetadataPluginName, "java"}}),
      tool("asdf-plugin-python", "Python", C::asdfPlugin, false, {{tools::kMetadataPluginName, "python"}}),
      tool("docker", "Docker", C::system, true),
      tool("chrome", "Google Chrome", C::system, false),
      tool("code", "VS Code", C::ide, false),
      tool("corvane-platform-extension", "Corvane Extension", C::ide, true),
      tool("cursor", "Cursor", C::ide, false),
      tool("claude", "Claude Code", C::aiTerminal, false),
      tool("code-server", "Code-Server", C::remoteDevelopment, false),
  };
  tools[7].installEnabled = false;  // python: asdf plugin prerequisites missing
  tools[7].versionLabel = "asdf fehlt";
  tools[7].infoText = "";
  tools[8].needsAttention = true;  // docker: installed, Desktop not running
  tools[8].installLabel = "Docker Desktop starten";
  return tools;
}

// The services of the section over a fake machine.
struct World {
  // Wires the services in order of need: the workspace service over temporary folders and recorded
  // privilege commands, then support, then the notifier with its first snapshot. The queue and the
  // launcher already exist through their member initialisers, so they can be handed on here.
  World() {
    workspace::DeveloperWorkspaceService::Options options;
    options.privilegeCommands = {privileges.sudo.path(), privileges.pkexec.path()};
    options.temporaryDirectory = privileges.temp.path();
    options.rootDirectory = root.path();
    options.appVersion = [] { return std::string("1.0.0"); };
    service = std::make_shared<workspace::DeveloperWorkspaceService>(
        std::make_shared<runtime::PreferenceStore>(prefs.file("preferences.json")), privileges.processRunner, options);
    tools::SupportDebugService::Environment environment;
    environment.homeDirectory = privileges.home.path();
    environment.supportEmail = "support@example.test";
    environment.versionLabel = [] { return std::string("1.0.0 (1)"); };
    support = std::make_shared<tools::SupportDebugService>(privileges.processRunner, environment);
    workspace::WorkspaceSnapshotNotifier::Callbacks callbacks;
    // Answers that a stored check exists, in line with the statuses persisted further down.
    callbacks.hasPersistedToolStatuses = []() -> runtime::Task<bool> { co_return true; };
    notifier = std::make_shared<workspace::WorkspaceSnapshotNotifier>(callbacks);
    workspace::DeveloperWorkspaceSnapshot snapshot;
    snapshot.workspaceRoot = privileges.home.path() + "/Lumora";
    snapshot.tools = machineTools();
    // One object serves for both projects: push_back copies it, so the second round only
    // overwrites the three fields.
    workspace::WorkspaceProject project;
    project.id = "p-1";
    project.name = "Shop";
    project.slug = "shop";
    snapshot.projects.push_back(project);
    project.id = "p-2";
    project.name = "Intranet";
    project.slug = "intranet";
    snapshot.projects.push_back(project);
    notifier->applySnapshot(snapshot);
    // A stored check gives the header its time.
    runtime::runUntilComplete(service->persistToolStatuses(snapshot.tools));

    services.workspace = service;
    services.queue = queue;
    services.support = support;
    services.urlLauncher = launcher;
    services.shell = std::make_shared<app::NativePlatformShell>(privileges.processRunner);
    services.notifier = notifier;
    // The spaces around name and address are deliberate: the Git flow test expects the identity to
    // arrive in the configuration without them.
    services.currentUser = [] { return tools::GitIdentity{" Ada Lovelace ", "ada@example.test "}; };
    services.messages = &en();
    // Keeps each message, and the action of the newest notice only; a test plays the user's click
    // on a notice by calling lastOpen. The lambda holds `this`, so a World must stay where it was
    // built, which the fixture's unique_ptr ensures.
    services.notify = [this](std::string message, std::function<void()> open) {
      notices.push_back(message);
      lastOpen = std::move(open);
    };
  }
  // Order matters: running tasks are cancelled first, because a blocked step whose release file
  // never came would not end by itself. Then the queue and the session work are awaited, and the
  // dialogs are closed, all while the services and temporary folders below still exist.
  ~World() {
    for (const auto& task : queue->tasks()) queue->cancel(task);
    runtime::runUntilComplete(queue->idle());
    runtime::runUntilComplete(service->sessionWorkFinished());
    closeAllDialogs();
  }

  // Static so that tests can also call it between two dialogs. It touches only visible windows of
  // the self-owned kind and leaves the test's own windows open; the pump then lets the loop finish
  // what the hiding started.
  static void closeAllDialogs() {
    for (auto* window : Gtk::Window::list_toplevels()) {
      if (dynamic_cast<SelfOwnedDialog*>(window) != nullptr && window->get_visible()) window->hide();
    }
    pumpPending();
  }

  void usePlans(Access::Plans installs, Access::Plans removals = {}) {
    Access::usePlans(*service, std::move(installs), std::move(removals));
  }
  // Publishes a changed copy of the snapshot, the way the host does after a new inspection. A key
  // that no tool has changes nothing in the list, so a misspelt key goes unnoticed here.
  void updateTool(const std::string& key, const std::function<void(DeveloperToolStatus&)>& change) {
    notifier->updateSnapshot([&](workspace::DeveloperWorkspaceSnapshot snapshot) {
      for (auto& status : snapshot.tools) {
        if (status.executable == key) change(status);
      }
      return snapshot;
    });
  }
  // The key must be in the current snapshot, because the result is dereferenced unchecked. It is a
  // copy: a status fetched before updateTool keeps its old values, so tests ask again after a
  // change.
  DeveloperToolStatus status(const std::string& key) const { return *notifier->snapshot()->toolByExecutable(key); }

  // Declared first and therefore destroyed last: the services below use its folders, its recorded
  // commands and its process runner.
  test::PrivilegeWorld privileges;
  test::TempDir prefs;
  test::TempDir root;
  // Holds the files with which tests and scripts signal each other, such as the pid and release
  // files of blockingStep.
  test::TempDir files;
  std::shared_ptr<workspace::DeveloperWorkspaceService> service;
  std::shared_ptr<tools::ToolInstallQueueService> queue = std::make_shared<tools::ToolInstallQueueService>();
  std::shared_ptr<tools::SupportDebugService> support;
  std::shared_ptr<RecordingUrlLauncher> launcher = std::make_shared<RecordingUrlLauncher>();
  // Owned here as the main window owns it; the screens hold it weakly.
  std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier;
  DevSetupServices services;
  std::vector<std::string> notices;
  // Empty until the first notice has arrived; a later notice replaces it.
  std::function<void()> lastOpen;
};

// ---- Looking at widgets -------------------------------------------------------------------------

Gtk::Widget* shown(const std::string& id) { return test::shownWidget(id); }

template <typename T = Gtk::Widget>
T* waitFor(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The limit of ten seconds covers scripts that really run in a shell. Callers check for null,
  // which also covers a widget that is there but has another type than the one asked for.
  return test::waitForShown<T>(id, limit);
}

bool gone(const std::string& id) { return test::goneFromScreen(id); }

std::string textOf(Gtk::Widget* widget) { return test::labelTextsOf(widget); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void click(const std::string& id) {
  // Waits for the button and insists that it is sensitive, since clicked() emits the signal
  // directly, without a pointer event. A failed ASSERT here returns only from this helper: the
  // test is marked as failed but goes on.
  auto* button = waitFor<Gtk::Button>(id);
  ASSERT_NE(button, nullptr) << id;
  ASSERT_TRUE(button->is_sensitive()) << id;
  button->clicked();
}

void saveWindow(Gtk::Window& window, const std::string& name) { test::saveWindowPng(window, "dev_setup_" + name); }

void saveShown(const std::string& id, const std::string& name) {
  // Saves the whole window around the widget and does nothing if the id is not on screen, so a
  // missing picture alone fails no test.
  if (auto* widget = shown(id)) {
    if (auto* window = dynamic_cast<Gtk::Window*>(widget->get_toplevel())) saveWindow(*window, name);
  }
}

// Reads the state letter from the kernel's stat line. A process that has ended but was not yet
// collected by its parent still has that file, so the states Z and X count as not running.
bool processRuns(pid_t pid) {
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  gchar* contents = nullptr;
  if (!g_file_get_contents(stat.c_str(), &contents, nullptr, nullptr)) return false;
  std::string text(contents);
  g_free(contents);
  // The command name stands in parentheses and may contain some itself, hence the search from the
  // right. In "4711 (bash) S 1" the last parenthesis is at index 10 and the state two places on,
  // at 12.
  auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z' && text[end + 2] != 'X';
}

// A step that writes its pid, prints a line and waits for a file before it ends.
tools::InstallStep blockingStep(const std::string& pidFile, const std::string& releaseFile, const std::string& tail) {
  // `$$` is the shell's own pid. It is written before the first output line, so a test that has
  // seen the line can read the file. The loop looks for the release file every 0.05 seconds;
  // `tail` runs after it and may be empty. With both flags false the step runs as the user,
  // neither through Homebrew nor as root.
  return {"Warten",
          "echo $$ > '" + pidFile + "'; echo 'Lade herunter'; while [ ! -f '" + releaseFile +
              "' ]; do sleep 0.05; done; " + tail,
          false, false};
}

// ---- Rules ----------------------------------------------------------------------------------------

TEST(DevSetupRules, GridColumnsFollowTheWidth) {
  // The expected widths share out what is left after gaps of 12 between the cards: 1000 with five
  // columns gives (1000 - 4 * 12) / 5 = 190.4, and 740 with three gives (740 - 2 * 12) / 3 =
  // 238.67. A single column takes the full width, however narrow.
  struct Case {
    double width;
    int columns;
    double card;
  };
  for (const auto& c : {Case{500, 2, 244}, Case{360, 1, 360}, Case{1000, 5, 190.4}, Case{530, 2, 259},
                        Case{740, 3, 238.666}, Case{120, 1, 120}}) {
    SCOPED_TRACE(c.width);
    auto metrics = ToolGridMetrics::forWidth(c.width);
    EXPECT_EQ(metrics.columns, c.columns);
    // A tolerance is needed because 238.666 is a cut-off decimal of the exact third.
    EXPECT_NEAR(metrics.cardWidth, c.card, 0.01);
  }
}

TEST(DevSetupRules, CardActionAndTintFollowTheStatus) {
  auto base = tool("x", "X", DeveloperToolCategory::system, false);
  // `set` turns the missing tool into the state under test; the other fields are the action, the
  // clickability and the tint expected for it.
  struct Case {
    const char* what;
    std::function<void(DeveloperToolStatus&)> set;
    CardAction action;
    bool clickable;
    ToolTint tint;
  };
  // A locked card stays clickable, because its click explains what is missing. Attention wins over
  // installed, and only there does a disabled install take the click away.
  std::vector<Case> cases{
      {"missing", [](auto&) {}, CardAction::install, true, ToolTint::muted},
      {"locked", [](auto& s) { s.installEnabled = false; }, CardAction::locked, true, ToolTint::muted},
      {"installed", [](auto& s) { s.installed = true; }, CardAction::installed, false, ToolTint::success},
      {"attention",
       [](auto& s) {
         s.installed = true;
         s.needsAttention = true;
       },
       CardAction::attention, true, ToolTint::warning},
      {"attention, disabled",
       [](auto& s) {
         s.installed = true;
         s.needsAttention = true;
         s.installEnabled = false;
       },
       CardAction::attention, false, ToolTint::warning},
      // A published cv update reads as not installed, yet is shown as present.
      {"update", [](auto& s) { s.metadata[tools::kMetadataCvUpdate] = "true"; }, CardAction::update, true,
       ToolTint::success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so the changes of one case cannot leak into the next.
    auto status = base;
    c.set(status);
    EXPECT_EQ(cardAction(status), c.action);
    EXPECT_EQ(cardActionClickable(cardAction(status), status), c.clickable);
    EXPECT_EQ(toolTint(status), c.tint);
  }
}

TEST(DevSetupRules, ProjectFilterFindsNamesInAnyCaseBeyondAscii) {
  std::vector<workspace::WorkspaceProject> projects(2);
  projects[0].name = "Überblick";
  projects[0].slug = "ueberblick";
  projects[1].name = "Shop";
  projects[1].slug = "shop";
  // The three queries cover different paths: "ÜBER" needs case folding beyond ASCII, "  über " has
  // to be trimmed first, and "UEBER" can only match through the slug, because the name has no "ue"
  // in it.
  for (const char* query : {"ÜBER", "  über ", "UEBER"}) {
    SCOPED_TRACE(query);
    auto found = filterProjects(projects, query);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->name, "Überblick");
  }
}

TEST(DevSetupRules, SettingsActionsAreRefusedWhileTheQueueWorksOnTheTool) {
  auto git = tool("git", "Git", DeveloperToolCategory::system, true);
  auto plugin = tool("asdf-plugin-nodejs", "Node.js", DeveloperToolCategory::asdfPlugin, true,
                     {{tools::kMetadataPluginName, "nodejs"}});
  // The last argument says whether the queue works on the tool: with true, the same installed Git
  // that offers its set-up and removal here is no longer enabled.
  auto idle = toolSettingsActions(git, true, false);
  EXPECT_TRUE(idle.configureGit && idle.uninstall && idle.enabled);
  EXPECT_FALSE(toolSettingsActions(git, true, true).enabled);
  EXPECT_TRUE(toolSettingsActions(plugin, false, false).manageVersions);
  EXPECT_FALSE(toolSettingsActions(plugin, false, false).uninstall);
  // The same plugin, no longer installed, has no versions left to manage.
  plugin.installed = false;
  EXPECT_FALSE(toolSettingsActions(plugin, true, false).manageVersions);
  // The versions dialog lists a plugin's versions; for asdf itself it would open nothing.
  EXPECT_FALSE(toolSettingsActions(tool("asdf", "asdf", DeveloperToolCategory::versionManager, true), true, false)
                   .manageVersions);
}

// ---- The section ----------------------------------------------------------------------------------

class DevSetupTest : public ::testing::Test {
 protected:
  // The theme is fixed before World builds the services, so that a dark theme left by an earlier
  // test cannot reach the widgets.
  void SetUp() override {
    test::setThemeName("Adwaita");
    theme_ = std::make_shared<ThemeController>(std::make_unique<SystemBrightness>(nullptr));
    world_ = std::make_unique<World>();
  }
  void TearDown() override {
    // The window goes first because its section works on World's services. World then stops its
    // tasks and closes the dialogs while the theme controller is still alive.
    window_.reset();
    world_.reset();
    theme_.reset();
    test::setThemeName("Adwaita");
    pumpPending();
  }

  // The window owns the managed section, so section_ is valid only until window_ is replaced or
  // reset. The requested size decides how many card columns fit.
  DevSetupSection& openSection(int width = 1100, int height = 760) {
    window_ = std::make_unique<Gtk::OffscreenWindow>();
    section_ = Gtk::make_managed<DevSetupSection>(world_->services);
    section_->set_size_request(width, height);
    window_->add(*section_);
    window_->show_all();
    // The condition is never true, so this simply keeps the loop turning for 100 ms and gives the
    // section time for its layout and first loads.
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    return *section_;
  }

  // Sees only the off-screen window. Dialogs are windows of their own and are looked up with
  // shown() or waitFor() instead.
  Gtk::Widget* inSection(const std::string& id) { return findByAccessibilityId(*window_, id); }
  // Builds the id from prefix, tool key and part: "brew" with "-queue" looks for the badge on the
  // Homebrew card. It polls because a card is changed some time after the task or snapshot that
  // causes it.
  bool cardShows(const std::string& key, const std::string& part) {
    return pumpUntil([&] { return inSection(section_ids::kToolPrefix + key + part) != nullptr; });
  }
  // Goes through the tools of the current snapshot and keeps those with a card on screen, so after
  // a filter the result is the set of cards that are left.
  std::set<std::string> cardKeys() {
    std::set<std::string> keys;
    for (const auto& status : world_->notifier->snapshot()->tools) {
      if (inSection(section_ids::kToolPrefix + status.executable) != nullptr) keys.insert(status.executable);
    }
    return keys;
  }

  // Expects the light theme on entry, which SetUp provides, and switches back at the end. The 300
  // ms let the colour blend finish before the dark picture is taken.
  void screenshotsLightAndDark(const std::function<void(const std::string&)>& save) {
    save("light");
    test::setThemeName("Adwaita-dark");
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    save("dark");
    test::setThemeName("Adwaita");
  }

  std::shared_ptr<ThemeController> theme_;
  std::unique_ptr<World> world_;
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  DevSetupSection* section_ = nullptr;
};

TEST_F(DevSetupTest, CardsShowEveryStateInTheirCategories) {
  openSection();
  for (const char* block :
       {"local-dev-setup-category-system", "local-dev-setup-category-dev-tools", "local-dev-setup-category-ide",
        "local-dev-setup-category-ai-terminal", "local-dev-setup-category-remote-development"}) {
    EXPECT_NE(inSection(block), nullptr) << block;
  }
  // machineTools has no mobile tool, and a category without tools gets no block.
  EXPECT_EQ(inSection("local-dev-setup-category-mobile"), nullptr);
  EXPECT_TRUE(cardShows("git", "-status-installed"));
  // cv counts as not installed in its status, yet the update mark in its metadata makes the card
  // offer an update instead of an install.
  EXPECT_TRUE(contains(textOf(inSection("local-dev-setup-tool-cv-install")), en().localActionUpdate()));
  EXPECT_TRUE(contains(textOf(inSection("local-dev-setup-tool-brew-install")),
                       l10n::LocalClientMessages::localizedToolInstallLabel(en(), world_->status("brew"))));
  EXPECT_TRUE(
      contains(textOf(inSection("local-dev-setup-tool-asdf-plugin-python-install")),
               l10n::LocalClientMessages::localizedToolVersionLabel(en(), world_->status("asdf-plugin-python"))));
  EXPECT_NE(inSection("local-dev-setup-tool-docker-install"), nullptr);
  // The time comes from the statuses that World persisted before the section was opened.
  ASSERT_TRUE(world_->service->savedAt().has_value());
  EXPECT_EQ(textOf(inSection(section_ids::kLastChecked)),
            en().localToolCheckLastChecked(formatCheckTime(*world_->service->savedAt())));

  // The editor extension leads the IDE block, then the names in order.
  auto* ide = inSection("local-dev-setup-category-ide");
  ASSERT_NE(ide, nullptr);
  // Heading and cards are siblings: the block's FlowBox directly follows the heading in the parent
  // box, so it is found one place after it.
  auto blocks = dynamic_cast<Gtk::Box*>(ide->get_parent())->get_children();
  auto at = std::find(blocks.begin(), blocks.end(), ide);
  ASSERT_NE(at + 1, blocks.end());
  std::vector<std::string> order;
  // A FlowBox wraps each card in a child of its own, so the id has to be read one level further
  // down.
  for (auto* child : dynamic_cast<Gtk::FlowBox*>(*(at + 1))->get_children()) {
    auto* card = dynamic_cast<Gtk::Bin*>(child)->get_child();
    order.push_back(accessibilityIdOf(*card));
  }
  // Shows that the name counts and not the key: "Cursor" comes before "VS Code", although the key
  // "code" would sort before "cursor".
  EXPECT_EQ(order, (std::vector<std::string>{"local-dev-setup-tool-corvane-platform-extension",
                                             "local-dev-setup-tool-cursor", "local-dev-setup-tool-code"}));

  // A locked card explains what is missing and queues nothing.
  dynamic_cast<Gtk::Button*>(inSection("local-dev-setup-tool-asdf-plugin-python-install"))->clicked();
  EXPECT_EQ(world_->notices, (std::vector<std::string>{en().localPrerequisitesMissing("Python")}));
  EXPECT_TRUE(world_->queue->tasks().empty());

  screenshotsLightAndDark([this](const std::string& theme) { saveWindow(*window_, "section_" + theme); });
}

TEST_F(DevSetupTest, ProjectFilterKeepsTheProjectsToolsOnly) {
  openSection();
  EXPECT_EQ(cardKeys().size(), world_->notifier->snapshot()->tools.size());
  section_->openProjectFilterDialog();
  ASSERT_NE(waitFor(section_ids::kFilterDialog), nullptr);
  // The search keeps matching projects; the chip picks one.
  auto* search = waitFor<Gtk::Entry>(section_ids::kFilterSearch);
  ASSERT_NE(search, nullptr);
  // Spaces and capitals are ignored: this matches only Intranet, so the chip of the Shop project,
  // p-1, has to disappear.
  search->set_text("  INTRA ");
  EXPECT_TRUE(gone(std::string(section_ids::kFilterProjectPrefix) + "p-1"));
  search->set_text("nothing like it");
  EXPECT_NE(waitFor(section_ids::kFilterNoResults), nullptr);
  search->set_text("sho");
  click(std::string(section_ids::kFilterProjectPrefix) + "p-1");
  EXPECT_TRUE(gone(section_ids::kFilterDialog));
  EXPECT_EQ(section_->projectFilter(), std::optional<std::string>("p-1"));

  // A project without components needs the minimum set and the recommended tools.
  const std::set<std::string> expected{"git",
                                       "cv",
                                       "brew",
                                       "asdf",
                                       "asdf-plugin-flutter",
                                       "asdf-plugin-nodejs",
                                       "asdf-plugin-java",
                                       "chrome",
                                       "corvane-platform-extension"};
  // Compares the whole set, so a card too many fails the test just as a missing one does.
  EXPECT_TRUE(pumpUntil([&] { return cardKeys() == expected; }));
  EXPECT_TRUE(contains(textOf(inSection(section_ids::kFilterHint)), "Shop"));
  EXPECT_TRUE(contains(textOf(inSection(section_ids::kFilterButton)), "Shop"));

  dynamic_cast<Gtk::Button*>(inSection(section_ids::kFilterClear))->clicked();
  EXPECT_TRUE(pumpUntil([&] { return cardKeys().size() == world_->notifier->snapshot()->tools.size(); }));
  EXPECT_EQ(section_->projectFilter(), std::nullopt);
}

TEST_F(DevSetupTest, InstallFromACardRunsThroughTheQueueWithALiveLog) {
  const std::string release = world_->files.file("release");
  // The step stops at the release file, which holds the task in its running state for as long as
  // the test looks at badge and dialog. Its last line appears only after the release.
  world_->usePlans({{"brew", {blockingStep(world_->files.file("pid"), release, "echo 'Fertig eingerichtet'")}}});
  openSection();
  click("local-dev-setup-tool-brew-install");
  // No pump is needed: the click itself puts the task into the queue. The count is asserted
  // because front() needs an entry.
  ASSERT_EQ(world_->queue->tasks().size(), 1u);
  auto task = world_->queue->tasks().front();
  EXPECT_EQ(task->name(), "Homebrew");
  EXPECT_EQ(world_->notices.back(), en().localInstallQueueEnqueued("Homebrew"));
  // The card gives way to the queue badge while the task is active.
  EXPECT_TRUE(cardShows("brew", "-queue"));
  EXPECT_EQ(inSection("local-dev-setup-tool-brew-install"), nullptr);

  // The notice opens the details, which follow the log as it grows.
  world_->lastOpen();
  ASSERT_NE(waitFor(queue_ids::kDetailsDialog), nullptr);
  EXPECT_TRUE(pumpUntil([] { return contains(textOf(shown(queue_ids::kDetailsMessage)), "Lade herunter"); }));
  EXPECT_NE(shown(queue_ids::kDetailsProgress), nullptr);
  EXPECT_NE(shown(queue_ids::kDetailsCancel), nullptr);
  screenshotsLightAndDark(
      [](const std::string& theme) { saveShown(queue_ids::kDetailsDialog, "details_running_" + theme); });
  // For a running task the log has to be opened by hand; a dialog opened on a failed task shows it
  // right away.
  click(queue_ids::kDetailsLogToggle);
  EXPECT_TRUE(pumpUntil([] { return contains(textOf(shown(queue_ids::kDetailsLog)), "Lade herunter"); }));

  // Creating the file ends the script's wait, and the task runs on to its success.
  test::writeFile(release, "");
  EXPECT_TRUE(pumpUntil([&] { return task->status() == ToolInstallTaskStatus::success; }));
  // Status and last log line are polled together, because they may reach the dialog in either
  // order.
  EXPECT_TRUE(pumpUntil([] {
    return contains(textOf(shown(queue_ids::kDetailsStatus)), en().localInstallQueueStatusSuccess()) &&
           contains(textOf(shown(queue_ids::kDetailsLog)), "Fertig eingerichtet");
  }));
  EXPECT_EQ(shown(queue_ids::kDetailsCancel), nullptr);
  // Nobody published a new status, so the snapshot still has Homebrew as missing and the card
  // returns to its install button.
  EXPECT_TRUE(cardShows("brew", "-install"));
}

// The longest wait between two turns of the main loop while it is measured.
class LoopGapMeter {
 public:
  // The start time is set before the timer exists, so the first tick already measures a real gap.
  // The timer keeps the object's address, which is why the meter must not be moved.
  LoopGapMeter() {
    last_ = std::chrono::steady_clock::now();
    source_ = g_timeout_add(5, &LoopGapMeter::tick, this);
  }
  // Without this the loop would go on calling tick with a pointer to a destroyed object.
  ~LoopGapMeter() { g_source_remove(source_); }
  // Includes the timer's own interval, so even an idle loop reads about 5 ms. A stall is counted
  // by the first tick after it, so let the loop turn once more before reading.
  std::chrono::milliseconds longest() const { return std::chrono::duration_cast<std::chrono::milliseconds>(longest_); }

 private:
  // A blocked loop cannot run the timer, so the time between two ticks is the length of the stall.
  // Returning G_SOURCE_CONTINUE keeps the timer alive.
  static gboolean tick(gpointer data) {
    auto* self = static_cast<LoopGapMeter*>(data);
    const auto now = std::chrono::steady_clock::now();
    self->longest_ = std::max(self->longest_, now - self->last_);
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
};

// The text of the log view's line at the top of what it shows.
std::string topLineOf(LiveLogView& view) {
  // The scroll position serves as the y coordinate in the text, so the line found is the first one
  // in view, even if it is partly cut off.
  Gtk::TextIter line;
  int top = 0;
  view.textView().get_line_at_y(line, static_cast<int>(view.get_vadjustment()->get_value()), top);
  auto end = line;
  // Stops in front of the line break. It expects a line with text, as the log in this test has:
  // from an empty line GTK would move on to the end of the following one.
  end.forward_to_line_end();
  return line.get_text(end);
}

TEST_F(DevSetupTest, ALongLogKeepsTheLoopResponsiveAndTheReaderWhereTheyScrolled) {
  const std::string release = world_->files.file("release");
  // 20000 lines arrive as fast as the shell can print them, then the script waits, so that the
  // test can scroll before the last 1000 lines come.
  world_->usePlans({{"brew",
                     {{"Viel Ausgabe",
                       "for i in $(seq 1 20000); do echo \"Zeile $i\"; done; while [ ! -f '" + release +
                           "' ]; do sleep 0.05; done; for i in $(seq 20001 21000); do echo \"Zeile $i\"; done",
                       false, false}}}});
  // Goes to the queue directly, without a card. The lambda holds the service by shared pointer, so
  // the service lives as long as the task may need it.
  auto task = world_->queue->enqueue(
      "Homebrew", [service = world_->service] { return service->installTool("brew"); }, world_->status("brew"));
  openInstallTaskDetails(nullptr, world_->services, task);
  click(queue_ids::kDetailsLogToggle);
  auto* view = waitFor<LiveLogView>(queue_ids::kDetailsLog);
  ASSERT_NE(view, nullptr);

  // Started after the dialog is open, so only the arriving lines are measured and not the building
  // of the window. Constructed in place because the timer holds its address.
  std::optional<LoopGapMeter> meter(std::in_place);
  ASSERT_TRUE(pumpUntil([&] { return task->lastMessage() == "Zeile 20000"; }, std::chrono::seconds(120)));
  // The task can be ahead of the view, so the view is awaited separately before anything is
  // measured or scrolled.
  ASSERT_TRUE(pumpUntil([&] { return contains(textOf(view), "Zeile 20000"); }));
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  // Rebuilding every row per line stalled the window for seconds here.
  EXPECT_LT(meter->longest(), std::chrono::milliseconds(250));
  // Ends the measurement here; the scrolling and the report that follow are not held to the limit.
  meter.reset();
  EXPECT_LE(view->shownLines(), static_cast<int>(LiveLogView::kMaxShownLines));
  // The line break is part of the search, because "Zeile 1" alone would also match "Zeile 10000".
  EXPECT_FALSE(contains(textOf(view), "Zeile 1\n"));
  EXPECT_TRUE(view->followsEnd());

  // The reader scrolls back; new lines neither move the view nor take its lines away.
  auto adjustment = view->get_vadjustment();
  // Half of the scrollable range: with a height of 10000 and a page of 400 the value would be
  // 4800. That is far from the end, so the view has to stop following.
  adjustment->set_value((adjustment->get_upper() - adjustment->get_page_size()) / 2);
  pumpPending();
  const double position = adjustment->get_value();
  const std::string top = topLineOf(*view);
  EXPECT_FALSE(view->followsEnd());
  test::writeFile(release, "");
  ASSERT_TRUE(pumpUntil([&] { return task->status() == ToolInstallTaskStatus::success; }, std::chrono::seconds(60)));
  ASSERT_TRUE(pumpUntil([&] { return contains(textOf(view), "Zeile 21000"); }));
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  // Exact equality is intended. Both checks are needed: dropping old lines at the top could keep
  // the number and still slide other text under the reader's eyes.
  EXPECT_EQ(adjustment->get_value(), position);
  EXPECT_EQ(topLineOf(*view), top);

  // The support report still has every line.
  const auto report = test::readFile(runtime::runUntilComplete(world_->support->writeDebugReport(task)));
  EXPECT_TRUE(contains(report, "Zeile 1\n"));
  EXPECT_TRUE(contains(report, "Zeile 21000"));
}

TEST_F(DevSetupTest, InstallRequestsAreNamedAndRoutedByTool) {
  openSection();
  // The mark turns the installed extension into one with an update, and the task then carries the
  // update's own label instead of the tool's name.
  world_->updateTool("corvane-platform-extension",
                     [](DeveloperToolStatus& s) { s.metadata[tools::kMetadataExtensionUpdate] = "true"; });
  struct Case {
    std::string key;
    std::string taskName;
    std::string notice;
  };
  // Docker is installed but needs attention, so its notice speaks of starting it and not of
  // installing it.
  const std::vector<Case> cases{
      {"brew", "Homebrew", en().localInstallQueueEnqueued("Homebrew")},
      {"docker", "Docker", en().localInstallQueueEnqueuedStart("Docker")},
      {"corvane-platform-extension", en().localToolUpdateCorvanePlatformExtension(),
       en().localInstallQueueEnqueued(en().localToolUpdateCorvanePlatformExtension())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Calls the section directly and so tests the routing without the cards. The new task is the
    // last one in the queue.
    section_->installTool(world_->status(c.key));
    auto task = world_->queue->tasks().back();
    EXPECT_EQ(task->tool().executable, c.key);
    EXPECT_EQ(task->name(), c.taskName);
    EXPECT_EQ(world_->notices.back(), c.notice);
  }
  // Git that needs attention is configured, not queued.
  const auto queued = world_->queue->tasks().size();
  // The status is fetched again after the change, since an earlier copy would not have the
  // attention flag and would take the normal route to the queue.
  world_->updateTool("git", [](DeveloperToolStatus& s) { s.needsAttention = true; });
  section_->installTool(world_->status("git"));
  EXPECT_NE(waitFor(session_ids::kProgressDialog), nullptr);
  // The count taken before shows that the Git request opened its dialog without adding a task.
  EXPECT_EQ(world_->queue->tasks().size(), queued);
}

TEST_F(DevSetupTest, AFailedTaskOffersAReportAndAMailDraft) {
  world_->usePlans({{"chrome", {{"Paket holen", "echo 'Verbindung abgelehnt'; exit 3", false, false}}}});
  // Puts a recorder in the place of xdg-open, so no file manager starts and the call can be read
  // afterwards.
  auto xdgOpen = world_->privileges.onPath("xdg-open");
  openSection();
  click("local-dev-setup-tool-chrome-install");
  auto task = world_->queue->tasks().front();
  EXPECT_TRUE(pumpUntil([&] { return task->status() == ToolInstallTaskStatus::failure; }));
  openInstallTaskDetails(nullptr, world_->services, task);

  // Opened on a failure: the log is expanded and the help box is there.
  ASSERT_NE(waitFor(queue_ids::kHelpBox), nullptr);
  EXPECT_TRUE(contains(textOf(shown(queue_ids::kDetailsLog)), "Verbindung abgelehnt"));
  EXPECT_TRUE(contains(textOf(shown(queue_ids::kHelpBox)), "support@example.test"));
  // There is nothing to reveal until a report has been written, so this button appears only after
  // the help action below.
  EXPECT_EQ(shown(queue_ids::kHelpReveal), nullptr);
  screenshotsLightAndDark(
      [](const std::string& theme) { saveShown(queue_ids::kDetailsDialog, "details_failed_" + theme); });

  click(queue_ids::kHelpAction);
  ASSERT_TRUE(pumpUntil([&] { return world_->launcher->urls.size() == 1; }));
  EXPECT_TRUE(world_->launcher->urls[0].starts_with("mailto:support@example.test?"));
  auto reports = world_->support->supportDirectory();
  std::vector<std::filesystem::path> written;
  for (const auto& entry : std::filesystem::directory_iterator(reports)) written.push_back(entry.path());
  // One click must write exactly one report; the checks that follow read that file.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(contains(test::readFile(written[0]), "Verbindung abgelehnt"));
  // The file's name is looked for in its encoded form, because it stands inside a mailto address.
  EXPECT_TRUE(contains(world_->launcher->urls[0],
                       tools::SupportDebugService::encodeUriComponent(written[0].filename().string())));

  // The report's folder opens in the file manager; a mail program that does not start is said.
  click(queue_ids::kHelpReveal);
  ASSERT_TRUE(pumpUntil([&] { return xdgOpen.callCount() == 1; }));
  // The folder is handed over and not the report itself, as the only argument.
  EXPECT_EQ(xdgOpen.arguments(1), (std::vector<std::string>{reports}));
  world_->launcher->answer = false;
  // The help button is off while its first action is still at work, and click() insists on a
  // sensitive button, so the test waits for it here.
  ASSERT_TRUE(pumpUntil([] {
    auto* help = dynamic_cast<Gtk::Button*>(shown(queue_ids::kHelpAction));
    return help != nullptr && help->is_sensitive();
  }));
  click(queue_ids::kHelpAction);
  EXPECT_TRUE(pumpUntil([&] { return world_->notices.back() == en().localInstallHelpMailFailed(); }));
  EXPECT_NE(shown(queue_ids::kDetailsDialog), nullptr);
}

TEST_F(DevSetupTest, CancellingAsksFirstAndLeavesNoProcess) {
  const std::string pidFile = world_->files.file("pid");
  // The file "never" is not created anywhere in this test, so the step can end only by being
  // cancelled.
  world_->usePlans({{"brew", {blockingStep(pidFile, world_->files.file("never"), "")}}});
  openSection();
  click("local-dev-setup-tool-brew-install");
  auto task = world_->queue->tasks().front();
  // Both conditions count: the pid file shows that the shell has started, and canCancel that the
  // task accepts a cancellation.
  ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(pidFile) && task->canCancel(); }));
  const pid_t pid = static_cast<pid_t>(std::stol(test::readFile(pidFile)));
  openInstallTaskDetails(nullptr, world_->services, task);

  // "Back" keeps the task running.
  click(queue_ids::kDetailsCancel);
  ASSERT_NE(waitFor(queue_ids::kCancelConfirm), nullptr);
  EXPECT_TRUE(contains(textOf(shown(queue_ids::kCancelConfirm)), en().localInstallCancelConfirmTitle("Homebrew")));
  click(std::string(queue_ids::kCancelConfirm) + "-back");
  EXPECT_TRUE(gone(queue_ids::kCancelConfirm));
  // Gives a cancellation that was started by mistake the time to show itself, before task and
  // process are found still running.
  pumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(task->status(), ToolInstallTaskStatus::running);
  EXPECT_TRUE(processRuns(pid));

  click(queue_ids::kDetailsCancel);
  click(std::string(queue_ids::kCancelConfirm) + "-confirm");
  EXPECT_TRUE(pumpUntil([&] { return task->status() == ToolInstallTaskStatus::cancelled; }));
  // The process is checked only after the session's work is over; the task's status alone would
  // not prove that the shell is gone.
  runtime::runUntilComplete(world_->service->sessionWorkFinished());
  EXPECT_FALSE(processRuns(pid));
  EXPECT_TRUE(pumpUntil(
      [] { return contains(textOf(shown(queue_ids::kDetailsStatus)), en().localInstallQueueStatusCancelled()); }));
}

TEST_F(DevSetupTest, SettingsFollowTheQueueAndUninstallAfterConfirmation) {
  const std::string release = world_->files.file("release");
  const std::string removed = world_->files.file("removed");
  // The first map holds the installs, the second the removals. The removal leaves a file behind,
  // which proves at the end that the right one of the two ran.
  world_->usePlans({{"docker", {blockingStep(world_->files.file("pid"), release, "")}}},
                   {{"docker", {{"Entfernen", "echo weg > '" + removed + "'", false, false}}}});
  openSection();
  click("local-dev-setup-tool-docker-settings");
  auto* uninstall = waitFor<Gtk::Button>(settings_ids::kUninstall);
  ASSERT_NE(uninstall, nullptr);
  EXPECT_TRUE(uninstall->is_sensitive());
  EXPECT_EQ(shown(settings_ids::kBusyHint), nullptr);
  screenshotsLightAndDark([](const std::string& theme) { saveShown(settings_ids::kDialog, "settings_" + theme); });

  // A task for the tool starts: the open dialog stops offering changes.
  dynamic_cast<Gtk::Button*>(inSection("local-dev-setup-tool-docker-install"))->clicked();
  auto task = world_->queue->activeTaskFor("docker");
  ASSERT_NE(task, nullptr);
  // The button is looked up anew each time instead of using the earlier pointer, because the
  // dialog may have rebuilt its content.
  EXPECT_TRUE(pumpUntil([] {
    auto* button = dynamic_cast<Gtk::Button*>(shown(settings_ids::kUninstall));
    return button != nullptr && !button->is_sensitive() && shown(settings_ids::kBusyHint) != nullptr;
  }));

  // The task ends and the host publishes the new status: the dialog shows it and offers
  // the removal again.
  test::writeFile(release, "");
  ASSERT_TRUE(pumpUntil([&] { return task->isFinished(); }));
  // Plays the host's part, which publishes the newly inspected status after a task. The open
  // dialog has to pick up the version without being opened again.
  world_->updateTool("docker", [](DeveloperToolStatus& s) {
    s.needsAttention = false;
    s.versionLabel = "27.1.0";
  });
  EXPECT_TRUE(pumpUntil([] {
    auto* button = dynamic_cast<Gtk::Button*>(shown(settings_ids::kUninstall));
    return button != nullptr && button->is_sensitive() && shown(settings_ids::kBusyHint) == nullptr &&
           contains(textOf(shown(settings_ids::kDialog)), "27.1.0");
  }));

  click(settings_ids::kUninstall);
  ASSERT_NE(waitFor(settings_ids::kUninstallConfirm), nullptr);
  EXPECT_TRUE(contains(textOf(shown(settings_ids::kUninstallConfirm)), en().localToolUninstallConfirmBody("Docker")));
  // Confirmations share one scheme: the id of the question plus "-confirm" or "-back".
  click(std::string(settings_ids::kUninstallConfirm) + "-confirm");
  EXPECT_TRUE(gone(settings_ids::kDialog));
  auto removal = world_->queue->tasks().back();
  EXPECT_EQ(removal->name(), en().localToolUninstallQueueLabel("Docker"));
  EXPECT_EQ(world_->notices.back(), en().localInstallQueueEnqueued(removal->name()));
  EXPECT_TRUE(pumpUntil([&] { return removal->status() == ToolInstallTaskStatus::success; }));
  // echo adds the line break.
  EXPECT_EQ(test::readFile(removed), "weg\n");
}

TEST_F(DevSetupTest, GitSettingsWaitForARunningGitInstall) {
  const std::string release = world_->files.file("release");
  world_->usePlans({{"git", {blockingStep(world_->files.file("pid"), release, "")}}});
  openSection();
  auto git = world_->status("git");
  git.needsAttention = false;
  // The status passed along is what ties the task to "git"; the settings look for an active task
  // of that tool.
  world_->queue->enqueue(
      "Git", [service = world_->service] { return service->installTool("git"); }, git);
  showToolSettings(nullptr, world_->services, git, {});
  auto* configure = waitFor<Gtk::Button>(settings_ids::kConfigure);
  ASSERT_NE(configure, nullptr);
  // No Git set-up beside a running git install.
  EXPECT_FALSE(configure->is_sensitive());
  test::writeFile(release, "");
  EXPECT_TRUE(pumpUntil([] {
    // Looked up again on each round, because the dialog may replace the button when the task ends.
    auto* button = dynamic_cast<Gtk::Button*>(shown(settings_ids::kConfigure));
    return button != nullptr && button->is_sensitive();
  }));
}

TEST_F(DevSetupTest, VersionsOfAnAsdfPluginAreListed) {
  auto asdf = world_->privileges.onPath("asdf");
  // Only `list nodejs` prints anything. The output has the form asdf uses, indented and with a
  // star at the version in use; the chips must show the bare numbers, "18.20.4" and "20.11.1".
  asdf.setHook("if [ \"$1\" = list ] && [ \"$2\" = nodejs ]; then printf '  18.20.4\\n *20.11.1\\n'; fi");
  bool opened = false;
  // The versions are loaded before the dialog appears, so the callback, not the call's return,
  // tells when there is something to look at.
  showToolVersions(nullptr, world_->services, world_->status("asdf-plugin-nodejs"), [&opened] { opened = true; });
  ASSERT_TRUE(pumpUntil([&] { return opened; }));
  auto* dialog = shown(settings_ids::kVersionsDialog);
  ASSERT_NE(dialog, nullptr);
  std::vector<std::string> chips;
  for (auto* chip : findAllByAccessibilityId(*dialog, settings_ids::kVersionChip))
    chips.push_back(dynamic_cast<Gtk::Label*>(chip)->get_text());
  EXPECT_EQ(chips, (std::vector<std::string>{"18.20.4", "20.11.1"}));
  EXPECT_TRUE(contains(textOf(dialog), en().localToolVersionsTitle("Node.js")));
  World::closeAllDialogs();

  // A plugin without versions says so.
  opened = false;
  // The hook prints nothing for flutter, so the list is empty and the hint has to take its place.
  showToolVersions(nullptr, world_->services, world_->status("asdf-plugin-flutter"), [&opened] { opened = true; });
  ASSERT_TRUE(pumpUntil([&] { return opened; }));
  EXPECT_NE(shown(settings_ids::kVersionsEmpty), nullptr);
  World::closeAllDialogs();

  // asdf's own settings offer no versions button that would open nothing.
  showToolSettings(nullptr, world_->services, world_->status("asdf"), {});
  ASSERT_NE(waitFor(settings_ids::kDialog), nullptr);
  // The plugins' dialog is reached through the same button that opens the Git set-up elsewhere;
  // for asdf itself neither applies.
  EXPECT_EQ(shown(settings_ids::kConfigure), nullptr);
}

TEST_F(DevSetupTest, ShowStepsListsThePlansScriptsAndHowTheyRun) {
  // The two flags after the script stand for "through Homebrew" and "as root". The steps cover
  // root, Homebrew and plain user in this order, which is also the order of `runners` below.
  const tools::InstallPlan plan{
      {"Paketquelle", "echo 'deb https://example.test stable main' > /etc/apt/x.list", false, true},
      {"Homebrew", "", true, false},
      {"Pfad", "echo 'export PATH=$HOME/.local/bin:$PATH' >> ~/.profile", false, false}};
  showPlanSteps(nullptr, en(), "Docker", plan);
  auto* dialog = waitFor(settings_ids::kStepsDialog);
  ASSERT_NE(dialog, nullptr);
  const std::vector<std::string> runners{en().localToolStepsRunsAsRoot(), en().localToolStepsRunsHomebrew(),
                                         en().localToolStepsRunsAsUser()};
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // The ids count from 1, like the numbers shown to the user, while the plan counts from 0.
    const std::string n = std::to_string(i + 1);
    SCOPED_TRACE(n);
    EXPECT_EQ(textOf(findByAccessibilityId(*dialog, settings_ids::kStepPrefix + n)),
              n + ". " + plan[i].label + " — " + runners[i]);
    auto* script = dynamic_cast<Gtk::Label*>(findByAccessibilityId(*dialog, settings_ids::kScriptPrefix + n));
    // A step that has no script of its own, like the Homebrew one, gets its heading but no script
    // label.
    if (plan[i].script.empty()) {
      EXPECT_EQ(script, nullptr);
      continue;
    }
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->get_text(), plan[i].script);
    // The user should be able to copy the script, so the label has to allow selecting.
    EXPECT_TRUE(script->get_selectable());
    EXPECT_TRUE(script->get_style_context()->has_class("dev-setup-mono"));
  }
  screenshotsLightAndDark([](const std::string& theme) { saveShown(settings_ids::kStepsDialog, "steps_" + theme); });
  World::closeAllDialogs();

  // From the settings dialog: the service's own preview of the tool's real plan.
  const auto real = runtime::runUntilComplete(world_->service->previewInstallationSteps("claude"));
  ASSERT_FALSE(real.empty());
  showToolSettings(nullptr, world_->services, world_->status("claude"), {});
  click(settings_ids::kShowSteps);
  auto* steps = waitFor(settings_ids::kStepsDialog);
  ASSERT_NE(steps, nullptr);
  for (std::size_t i = 0; i < real.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    EXPECT_TRUE(contains(textOf(findByAccessibilityId(*steps, settings_ids::kStepPrefix + n)), real[i].label));
    auto* script = dynamic_cast<Gtk::Label*>(findByAccessibilityId(*steps, settings_ids::kScriptPrefix + n));
    if (!real[i].script.empty()) {
      ASSERT_NE(script, nullptr) << n;
      EXPECT_EQ(script->get_text(), real[i].script);
    }
  }
}

TEST_F(DevSetupTest, QueueDialogAndDownloadsButtonFollowTheTasks) {
  const std::string release = world_->files.file("release");
  world_->usePlans({{"brew", {{"Ok", "echo fertig", false, false}}},
                    {"chrome", {{"Kaputt", "echo 'nicht gefunden'; exit 2", false, false}}},
                    {"code", {blockingStep(world_->files.file("pid"), release, "")}}});
  openSection();
  // Not part of any window: its badge text follows the queue without being shown.
  DownloadsToolbarButton downloads(world_->services);
  EXPECT_EQ(downloads.badgeText(), "");
  openInstallQueueDialog(nullptr, world_->services);
  ASSERT_NE(waitFor(queue_ids::kQueueEmpty), nullptr);

  for (const char* key : {"brew", "chrome"}) {
    click(std::string("local-dev-setup-tool-") + key + "-install");
    // Waiting for each task before the next click makes the order certain, so the positions 0 to 2
    // used below are brew, chrome and code.
    ASSERT_TRUE(pumpUntil([&] { return world_->queue->activeCount() == 0; }));
  }
  // With nothing active the mark points to the failed task; while a task is active, the number of
  // active tasks takes its place, as the next check shows.
  EXPECT_EQ(downloads.badgeText(), "!");
  click("local-dev-setup-tool-code-install");
  EXPECT_EQ(downloads.badgeText(), "1");
  // A copy of the list, so the ids of the finished tasks are still at hand after the queue has
  // been cleared.
  auto tasks = world_->queue->tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_TRUE(pumpUntil([&] {
    return shown(queue_ids::kQueueRemovePrefix + tasks[0]->id()) != nullptr &&
           shown(queue_ids::kQueueRemovePrefix + tasks[1]->id()) != nullptr &&
           shown(queue_ids::kQueueCancelPrefix + tasks[2]->id()) != nullptr;
  }));
  ASSERT_TRUE(tasks[1]->lastMessage().has_value());
  EXPECT_TRUE(contains(textOf(shown(queue_ids::kQueueRowPrefix + tasks[1]->id())), *tasks[1]->lastMessage()));
  screenshotsLightAndDark([](const std::string& theme) { saveShown(queue_ids::kQueueDialog, "queue_" + theme); });

  // Removes the success and the failure alike, and leaves the task that is still running.
  click(queue_ids::kQueueClearFinished);
  EXPECT_TRUE(gone(queue_ids::kQueueRemovePrefix + tasks[0]->id()));
  EXPECT_EQ(world_->queue->tasks().size(), 1u);
  // A row opens its task's details in place of the list.
  click(queue_ids::kQueueRowPrefix + tasks[2]->id());
  EXPECT_NE(waitFor(queue_ids::kDetailsDialog), nullptr);
  EXPECT_TRUE(gone(queue_ids::kQueueDialog));
  test::writeFile(release, "");
  // Empty and not "!", because the failed task was cleared before and the last one ended well.
  EXPECT_TRUE(pumpUntil([&] { return downloads.badgeText().empty(); }));
}

// Whether the window's frame lies inside the monitor it is on.
bool insideItsMonitor(Gtk::Window& window, std::string& where) {
  // A widget has no GDK window before it is realised; the answer is then false and `where` stays
  // as it was.
  auto gdkWindow = window.get_window();
  if (!gdkWindow) return false;
  Gdk::Rectangle frame;
  // The frame includes the title bar and borders of the window manager, which the size of the
  // widget alone would leave out.
  gdkWindow->get_frame_extents(frame);
  Gdk::Rectangle area;
  window.get_display()->get_monitor_at_window(gdkWindow)->get_geometry(area);
  where = std::to_string(frame.get_x()) + "," + std::to_string(frame.get_y()) + " " +
          std::to_string(frame.get_width()) + "x" + std::to_string(frame.get_height()) + " in " +
          std::to_string(area.get_width()) + "x" + std::to_string(area.get_height());
  // Touching the edge is allowed: a frame from 0 to 1280 on a monitor 1280 wide lies inside, one
  // pixel more does not.
  return frame.get_x() >= area.get_x() && frame.get_y() >= area.get_y() &&
         frame.get_x() + frame.get_width() <= area.get_x() + area.get_width() &&
         frame.get_y() + frame.get_height() <= area.get_y() + area.get_height();
}

TEST_F(DevSetupTest, EveryDialogOpensOverItsWindowOnScreenWithNamedButtons) {
  const std::string release = world_->files.file("release");
  world_->usePlans({{"code", {blockingStep(world_->files.file("pid"), release, "")}},
                    {"chrome", {{"Kaputt", "echo 'nicht gefunden'; exit 2", false, false}}}});
  // Long texts, which wrapped at no width once made a dialog taller than the screen.
  std::string longText;
  // Sixty sentences, used as hint, info text and script, force the dialogs to wrap and limit their
  // height.
  for (int i = 0; i < 60; ++i) longText += "Ein recht langer Hinweis zur Einrichtung dieses Werkzeugs. ";
  world_->updateTool("git", [&](DeveloperToolStatus& s) {
    s.installHint = longText;
    s.infoText = longText;
  });
  openSection();
  EXPECT_EQ(test::poorlyNamedButtons(*window_), std::vector<std::string>{});
  click("local-dev-setup-tool-chrome-install");
  ASSERT_TRUE(pumpUntil([&] { return world_->queue->activeCount() == 0; }));
  click("local-dev-setup-tool-code-install");
  // The blocked step keeps this task active, so the details dialog is tested with its cancel
  // button.
  auto running = world_->queue->tasks().back();

  // An ordinary window and not an off-screen one, because dialogs are placed over their parent by
  // the window system.
  Gtk::Window host;
  host.set_default_size(1280, 720);
  host.move(0, 0);
  host.show_all();
  ASSERT_TRUE(pumpUntil([&] { return host.get_mapped(); }));
  // Nothing is ever sent through it, so the progress dialog stays open and running while it is
  // examined.
  auto channel = runtime::makeEventChannel<tools::ToolInstallProgress>();
  struct Case {
    const char* id;
    std::function<void()> open;
  };
  const std::vector<Case> cases{
      {settings_ids::kDialog, [&] { showToolSettings(&host, world_->services, world_->status("git"), {}); }},
      {queue_ids::kQueueDialog, [&] { openInstallQueueDialog(&host, world_->services); }},
      {queue_ids::kDetailsDialog, [&] { openInstallTaskDetails(&host, world_->services, running); }},
      {session_ids::kGitSetupDialog, [&] { showGitSetupDialog(&host, world_->services); }},
      {session_ids::kProgressDialog,
       [&] {
         (new SessionProgressDialog(&host, world_->services, "Klonen", {channel.second, [] {}}, true, {}))->present();
       }},
      {queue_ids::kDockerConfirm, [&] { showDockerDesktopConfirmation(&host, en()); }},
      {settings_ids::kStepsDialog,
       [&] {
         showPlanSteps(&host, en(), "Git", {{"Schritt", longText, false, false}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each dialog is opened, measured and closed before the next, so a lookup by id cannot find a
    // leftover of the case before.
    c.open();
    auto* dialog = waitFor(c.id);
    ASSERT_NE(dialog, nullptr);
    auto* window = dynamic_cast<Gtk::Window*>(dialog->get_toplevel());
    ASSERT_TRUE(pumpUntil([&] { return window->get_mapped(); }));
    // Placing and sizing go on for a moment after the window is mapped; measured too early, the
    // frame could still change.
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(window->get_transient_for(), &host);
    std::string where;
    EXPECT_TRUE(insideItsMonitor(*window, where)) << where;
    EXPECT_EQ(test::poorlyNamedButtons(*window), std::vector<std::string>{});
    World::closeAllDialogs();
  }

  // "Show steps" opens over the settings that asked, and goes with them.
  showToolSettings(&host, world_->services, world_->status("claude"), {});
  click(settings_ids::kShowSteps);
  auto* steps = waitFor(settings_ids::kStepsDialog);
  ASSERT_NE(steps, nullptr);
  auto* settings = dynamic_cast<Gtk::Window*>(shown(settings_ids::kDialog));
  ASSERT_NE(settings, nullptr);
  // The parent is the settings dialog and not the host, which is why hiding the settings has to
  // take the steps along.
  EXPECT_EQ(dynamic_cast<Gtk::Window*>(steps->get_toplevel())->get_transient_for(), settings);
  settings->hide();
  EXPECT_TRUE(gone(settings_ids::kStepsDialog));
  // Lets the waiting script of the running task come to its end.
  test::writeFile(release, "");
}

TEST_F(DevSetupTest, ToolCheckViewOffersRetryWhenTheCheckEndsWithoutItsResult) {
  // The stored list cannot be written while a file stands where its folder should be.
  const std::string blocked = world_->files.file("blocked");
  // A plain file where the store expects a folder makes writing the list fail, while the
  // inspection of the tools itself can still run.
  test::writeFile(blocked, "");
  workspace::DeveloperWorkspaceService::Options options;
  options.rootDirectory = world_->root.path();
  options.appVersion = [] { return std::string("1.0.0"); };
  auto preferences = std::make_shared<runtime::PreferenceStore>(blocked + "/preferences.json");
  auto service =
      std::make_shared<workspace::DeveloperWorkspaceService>(preferences, world_->privileges.processRunner, options);
  // A copy with only the workspace replaced, so World's own services keep their working store.
  auto services = world_->services;
  services.workspace = service;
  std::vector<std::vector<DeveloperToolStatus>> completed;
  window_ = std::make_unique<Gtk::OffscreenWindow>();
  // Collects each delivered list, so the test can count how often the view handed one on, and not
  // only whether it did.
  auto* view = Gtk::make_managed<ToolCheckView>(services, [&completed](auto tools) { completed.push_back(tools); });
  view->set_size_request(900, 700);
  window_->add(*view);
  window_->show_all();

  ASSERT_TRUE(pumpUntil([&] { return view->failed(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(completed.empty());
  EXPECT_NE(findByAccessibilityId(*window_, check_ids::kRetry), nullptr);
  EXPECT_TRUE(findByAccessibilityId(*window_, check_ids::kError)->is_visible());
  screenshotsLightAndDark([this](const std::string& theme) { saveWindow(*window_, "tool_check_failed_" + theme); });

  // With the cause gone, "Retry" runs the check again and hands the statuses on.
  std::filesystem::remove(blocked);
  std::filesystem::create_directories(blocked);
  dynamic_cast<Gtk::Button*>(findByAccessibilityId(*window_, check_ids::kRetry))->clicked();
  // The failure is cleared by the click itself, before the new run has delivered anything.
  EXPECT_FALSE(view->failed());
  ASSERT_TRUE(pumpUntil([&] { return completed.size() == 1; }, std::chrono::seconds(60)));
  EXPECT_FALSE(completed[0].empty());
  EXPECT_FALSE(view->failed());
  EXPECT_TRUE(findByAccessibilityId(*window_, check_ids::kDoneIcon)->is_visible());
  // Both numbers are the size of the delivered list, so the label has to end on "all of all".
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(findByAccessibilityId(*window_, check_ids::kProgressLabel))->get_text(),
            en().localToolCheckProgress(static_cast<long long>(completed[0].size()),
                                        static_cast<long long>(completed[0].size())));
  screenshotsLightAndDark([this](const std::string& theme) { saveWindow(*window_, "tool_check_done_" + theme); });

  // Started again while a run is on, only the newest run hands its statuses on.
  view->start();
  view->start();
  ASSERT_TRUE(pumpUntil([&] { return completed.size() == 2; }, std::chrono::seconds(60)));
  // Here running into the time limit is the success: for 1.5 seconds no late result of the
  // overtaken run may arrive.
  EXPECT_FALSE(pumpUntil([&] { return completed.size() > 2; }, std::chrono::milliseconds(1500)));
}

TEST_F(DevSetupTest, SessionProgressShowsStepsAsksOnceForDockerDesktopAndClosesOnSuccess) {
  // Gives the test both ends of the session: it sends progress through the first, the dialog
  // listens to the second.
  auto channel = runtime::makeEventChannel<tools::ToolInstallProgress>();
  auto sink = channel.first;
  int cancels = 0;
  tools::ToolInstallSession session{channel.second, [&cancels] { ++cancels; }};
  std::optional<bool> result;
  auto* dialog = new SessionProgressDialog(nullptr, world_->services, "Klonen", session, true,
                                           [&result](bool succeeded) { result = succeeded; });
  dialog->present();
  using S = tools::InstallProgressStepStatus;
  std::vector<tools::InstallProgressStep> steps{
      {"a", "Repos", S::done}, {"b", "Links", S::skipped}, {"c", "Hooks", S::running}};
  // The last field is the action asked of the user. It is sent twice on purpose, as a session may
  // repeat its progress, and must still raise a single question.
  tools::ToolInstallProgress docker{"Docker Desktop bestätigen", tools::DeveloperToolInstallState::running, steps,
                                    std::string(tools::kDockerDesktopConfirmAction)};
  sink.emit(docker);
  sink.emit(docker);
  auto* bar = waitFor<Gtk::ProgressBar>(session_ids::kBar);
  ASSERT_NE(bar, nullptr);
  // Done and skipped steps both count as finished: two of three are 66.7 percent, rounded to 67.
  EXPECT_TRUE(pumpUntil([&] { return bar->get_text() == "67 %"; }));
  EXPECT_TRUE(contains(textOf(shown(std::string(session_ids::kStepPrefix) + "2")), en().localStepStatusSkipped()));
  ASSERT_NE(waitFor(queue_ids::kDockerConfirm), nullptr);
  int dockerDialogs = 0;
  // A lookup by id would be content with one match, so the visible windows are counted to find a
  // second question.
  for (auto* window : Gtk::Window::list_toplevels()) {
    if (window->get_visible() && accessibilityIdOf(*window) == queue_ids::kDockerConfirm) ++dockerDialogs;
  }
  EXPECT_EQ(dockerDialogs, 1);
  click(std::string(queue_ids::kDockerConfirm) + "-confirm");
  auto* primary = waitFor<Gtk::Button>(session_ids::kPrimary);
  // While the session runs, the main button only shows the state and cannot be used to close the
  // dialog.
  EXPECT_FALSE(primary->is_sensitive());
  EXPECT_EQ(primary->get_label(), en().localActionRunning());
  screenshotsLightAndDark(
      [](const std::string& theme) { saveShown(session_ids::kProgressDialog, "session_" + theme); });

  // Cancel asks first and is asked of the session once.
  click(session_ids::kCancel);
  click(std::string(queue_ids::kCancelConfirm) + "-confirm");
  EXPECT_TRUE(pumpUntil([&] { return cancels == 1; }));
  // The button stays off after the confirmed request, so a second cancellation cannot be sent.
  EXPECT_FALSE(dynamic_cast<Gtk::Button*>(shown(session_ids::kCancel))->is_sensitive());

  // Success closes the dialog without another click and passes true on. The cancellation asked for
  // before does not change that: the result the session reports is what counts.
  sink.finish({"Fertig", tools::DeveloperToolInstallState::success, {}, std::nullopt});
  EXPECT_TRUE(gone(session_ids::kProgressDialog));
  EXPECT_EQ(result, std::optional<bool>(true));
}

TEST_F(DevSetupTest, GitSetupDialogShowsAMissingIdentityAndToken) {
  bool closed = false;
  // A new World has neither a Git identity nor a token, which is the state this dialog has to
  // explain.
  showGitSetupDialog(nullptr, world_->services, [&closed] { closed = true; });
  ASSERT_NE(waitFor(session_ids::kGitSetupDialog), nullptr);
  ASSERT_NE(waitFor(session_ids::kGitTokenValidity), nullptr);
  EXPECT_EQ(textOf(shown(session_ids::kGitBody)), en().localGitNotConfiguredBody(world_->service->workspaceRoot()));
  // The phrase for a missing token is placed into the validity line itself, so that line is never
  // left empty.
  EXPECT_EQ(textOf(shown(session_ids::kGitTokenValidity)), en().localTokenValidFor(en().localTokenNotStored()));
  EXPECT_TRUE(contains(textOf(shown(session_ids::kGitSetupDialog)), en().localValueNotSet()));
  screenshotsLightAndDark(
      [](const std::string& theme) { saveShown(session_ids::kGitSetupDialog, "git_setup_" + theme); });
  click(session_ids::kGitClose);
  EXPECT_TRUE(pumpUntil([&] { return closed; }));
}

// Runs the Git flow up to its set-up dialog; `done` is set when the flow ends.
void runGitFlowToTheSetUpDialog(const DevSetupServices& services, bool& done) {
  // `done` is set through a reference, possibly long after this helper has returned, so it has to
  // live in the test itself.
  configureGit(nullptr, services, [&done] { done = true; });
  ASSERT_NE(waitFor(session_ids::kProgressDialog), nullptr);
  // The set-up runs to its end; a failure (no sign-in here) leaves the dialog for the user.
  auto* primary = waitFor<Gtk::Button>(session_ids::kPrimary);
  ASSERT_NE(primary, nullptr);
  // The flow can leave this dialog in two ways: success closes it, failure turns the button on.
  // The order inside the condition matters, because `primary` may be used only while the dialog is
  // still shown.
  ASSERT_TRUE(pumpUntil([&] { return shown(session_ids::kProgressDialog) == nullptr || primary->is_sensitive(); },
                        std::chrono::seconds(60)));
  if (shown(session_ids::kProgressDialog) != nullptr) primary->clicked();
  ASSERT_NE(waitFor(session_ids::kGitSetupDialog), nullptr);
}

TEST_F(DevSetupTest, GitFlowRunsTheSetUpThenShowsTheSetUpDialogAndRefreshesGit) {
  bool done = false;
  // An ASSERT that fails in the helper only leaves the helper; this wrapper makes the test stop as
  // well.
  ASSERT_NO_FATAL_FAILURE(runGitFlowToTheSetUpDialog(world_->services, done));
  // The flow is not over while its set-up dialog is open, so the callback must not have run yet.
  EXPECT_FALSE(done);
  ASSERT_NE(waitFor(session_ids::kGitTokenValidity), nullptr);
  click(session_ids::kGitClose);
  EXPECT_TRUE(pumpUntil([&] { return done; }, std::chrono::seconds(30)));
  // Git was inspected again and its status patched into the snapshot.
  EXPECT_NE(world_->status("git").versionLabel, "1.0.0");
  // The identity went into the workspace's Git configuration.
  auto identity = runtime::runUntilComplete(world_->service->loadGitIdentity());
  // World's user has spaces around name and address; the stored identity has to be without them.
  EXPECT_EQ(identity, (tools::GitIdentity{"Ada Lovelace", "ada@example.test"}));
}

TEST_F(DevSetupTest, GitSetUpDialogClosedAfterItsWindowWentLeavesTheSnapshotHolderAlone) {
  bool done = false;
  ASSERT_NO_FATAL_FAILURE(runGitFlowToTheSetUpDialog(world_->services, done));
  // A sign-out replaces the window, and its snapshot holder goes with it.
  world_->notifier->dispose();
  world_->notifier.reset();
  pumpPending();
  click(session_ids::kGitClose);
  EXPECT_TRUE(pumpUntil([&] { return done; }, std::chrono::seconds(30)));
  EXPECT_TRUE(gone(session_ids::kGitSetupDialog));
}

TEST_F(DevSetupTest, GitFlowNeedsTheUsersIdentity) {
  auto services = world_->services;
  // An address made only of spaces counts as missing, although the name is there.
  services.currentUser = [] { return tools::GitIdentity{"Ada", "  "}; };
  bool done = false;
  configureGit(nullptr, services, [&done] { done = true; });
  // Nothing is pumped before this check: without a full identity the flow ends inside the call,
  // with a notice and without a dialog.
  EXPECT_TRUE(done);
  EXPECT_EQ(world_->notices, (std::vector<std::string>{en().localGitIdentityMissing()}));
  EXPECT_EQ(shown(session_ids::kProgressDialog), nullptr);
}

}  // namespace
}  // namespace lumora::ui::dev_setup
