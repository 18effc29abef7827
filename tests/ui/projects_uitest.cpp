// The projects section in the main window over real services: the platform stand-in, real
// git over HTTPS from the loopback Git server, real bash, and a recording editor on PATH.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdkmm/display.h>
#include <gdkmm/seat.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/button.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/label.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "app/native_platform_shell.h"
#include "app/platform_links.h"
#include "app/service_registry.h"
#include "l10n/app_localizations.h"
#include "l10n/local_client_messages.h"
#include "remote/remote_development_config.h"
#include "runtime/loop.h"
#include "session/auth_session_service.h"
#include "support/fake_platform.h"
#include "support/git_https_server.h"
#include "support/temp_dir.h"
#include "tools/local_date_time.h"
#include "tools/support_debug_service.h"
#include "tools/tool_install_queue_service.h"
#include "ui/accessibility.h"
#include "ui/app_routes.h"
#include "ui/bottom_notification.h"
#include "ui/dev_setup/dev_setup_section.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/dev_setup/install_queue_dialogs.h"
#include "ui/dev_setup/session_dialogs.h"
#include "ui/kestrix.h"
#include "ui/main_window/main_scaffold.h"
#include "ui/projects/project_actions.h"
#include "ui/projects/project_details_dialog.h"
#include "ui/projects/project_rules.h"
#include "ui/projects/projects_section.h"
#include "ui/screen_background.h"
#include "ui/ui_harness.h"
#include "updates/app_version_check_service.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui::projects {
namespace {

using namespace std::chrono_literals;
using runtime::Json;
using test::pumpPending;
using test::pumpUntil;
using workspace::ProjectRecencyGroup;
using workspace::WorkspaceHealth;
using workspace::WorkspaceProject;
namespace fs = std::filesystem;

// The initializer runs during static initialization, before the test main starts, so googletest
// brings GTK up ahead of the first test. googletest owns the environment object; the constant
// exists so that the registration has a place to happen.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

// Expected strings are looked up through the same language choice as the system's, so the
// comparisons below hold in whichever supported language the tests run.
const l10n::AppLocalizations& texts() { return l10n::AppLocalizations::of(l10n::systemLanguage()); }

// ---- Rules ----------------------------------------------------------------------------------------

TEST(ProjectRules, ColumnsFollowTheWidth) {
  // An empty width stands for a layout whose available space is not known yet. The expected card
  // width is compared with a tolerance of 0.01, as it comes from a division.
  struct Case {
    std::optional<double> width;
    int columns;
    double card;
  };
  // The numbers fit gaps of 12 between cards: at 1200, four cards of 291 make 1164 and three gaps
  // add 36; at 600, two cards of 294 and one gap make 600. At 2000 there are still four columns,
  // only wider. A missing, zero or negative width falls back to one column of 280.
  for (const auto& c : {Case{1200, 4, 291}, Case{500, 1, 500}, Case{600, 2, 294}, Case{2000, 4, 491},
                        Case{std::nullopt, 1, 280}, Case{-5, 1, 280}, Case{0, 1, 280}}) {
    SCOPED_TRACE(c.width.value_or(-1));
    auto layout = gridLayoutForWidth(c.width);
    EXPECT_EQ(layout.columns, c.columns);
    EXPECT_NEAR(layout.cardWidth, c.card, 0.01);
  }
  // One height in the middle and one at either end: 720 gives 500, while 300 and 2000 land on 280
  // and 560, so neither a short nor a tall window takes the empty state out of that range.
  EXPECT_EQ(emptyStateHeight(720), 500);
  EXPECT_EQ(emptyStateHeight(300), 280);
  EXPECT_EQ(emptyStateHeight(2000), 560);
}

TEST(ProjectRules, InitialsOfNamesAndSlugs) {
  struct Case {
    const char* name;
    const char* slug;
    const char* initials;
  };
  // Two words give their first letters, one word gives its first two, and a single character
  // stands alone. The slug is used when the name is empty, and CV when neither offers a letter.
  // Dots separate words too, so "a.b.c" becomes AB. A non-ASCII letter is passed over: "Über"
  // counts from its b, which makes "Über Shop" BS.
  for (const auto& c :
       {Case{"web shop", "", "WS"}, Case{"x", "", "X"}, Case{"!!! ---", "", "CV"}, Case{"", "billing-api", "BA"},
        Case{"  shop  ", "", "SH"}, Case{"Über Shop", "", "BS"}, Case{"", "", "CV"}, Case{"a.b.c", "", "AB"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(projectInitials(c.name, c.slug), c.initials);
  }
}

TEST(ProjectRules, GroupsByRecencyKeepingSnapshotOrder) {
  // A fixed noon keeps the groups independent of when the test runs: one hour earlier is still the
  // same calendar day, 72 hours earlier is within seven days, and 90 days earlier is past every
  // recent group.
  const auto now = *tools::parseIsoDateTime("2025-06-15T12:00:00");
  auto project = [](std::string id, std::optional<workspace::DateTime> opened) {
    WorkspaceProject p;
    p.id = std::move(id);
    p.lastOpenedAt = opened;
    return p;
  };
  // The input is deliberately out of recency order, with the two projects that were never opened
  // apart from each other. This shows both that groups are ordered and that the order inside a
  // group is taken from the input.
  std::vector<WorkspaceProject> projects{project("never-1", std::nullopt), project("today", now - 1h),
                                         project("never-2", std::nullopt), project("week", now - 72h),
                                         project("old", now - 24h * 90)};
  auto groups = groupProjectsByDate(projects, texts(), now);
  std::vector<ProjectRecencyGroup> order;
  std::vector<std::vector<std::string>> ids;
  for (const auto& group : groups) {
    order.push_back(group.group);
    // One id list is started per group, so ids and order stay parallel: the last entry of ids
    // belongs to the last entry of order, the projects not opened yet.
    ids.emplace_back();
    for (const auto& p : group.projects) ids.back().push_back(p.id);
  }
  EXPECT_EQ(order, (std::vector<ProjectRecencyGroup>{ProjectRecencyGroup::today, ProjectRecencyGroup::last7Days,
                                                     ProjectRecencyGroup::older, ProjectRecencyGroup::notOpened}));
  EXPECT_EQ(ids.back(), (std::vector<std::string>{"never-1", "never-2"})) << "never-opened keep the snapshot order";
  EXPECT_EQ(groups.front().heading, texts().localDateToday());
}

TEST(ProjectRules, LauncherListAndDefaultTool) {
  std::vector<std::string> keys;
  for (const auto& tool : projectTools()) keys.push_back(tool.launchKey);
  // The order is part of the expectation, and the check of index 1 just below relies on it: that
  // entry is "code".
  EXPECT_EQ(keys, (std::vector<std::string>{"idea", "code", "claude-desktop", "codex-desktop", "cursor", "antigravity",
                                            "claude", "codex"}));
  EXPECT_EQ(projectTools()[1].iconAsset, "assets/tech-icons/vscode.png");
  // For a key in the list the listed entry wins and the passed label is ignored, so "Cursor!"
  // comes back as "Cursor". A key that is not in the list, such as "zed", gets an entry built from
  // the passed values.
  EXPECT_EQ(defaultToolEntry(projectTools(), "cursor", "Cursor!", "").label, "Cursor");
  EXPECT_EQ(defaultToolEntry(projectTools(), "zed", "Zed", "z.png").label, "Zed");

  workspace::DeveloperWorkspaceSnapshot snapshot;
  tools::DeveloperToolStatus cursor;
  cursor.executable = "cursor";
  cursor.installed = true;
  tools::DeveloperToolStatus cv;
  // This status does not set installed; the metadata entry alone marks a waiting update, and that
  // has to be enough for the launcher not to count as missing.
  cv.executable = "cv";
  cv.metadata[tools::kMetadataCvUpdate] = "true";
  snapshot.tools = {cursor, cv};
  EXPECT_FALSE(launchToolMissing(snapshot, "cursor"));
  EXPECT_FALSE(launchToolMissing(snapshot, "cv")) << "waiting for an update is not missing";
  EXPECT_TRUE(launchToolMissing(snapshot, "code")) << "no status at all";
}

// ---- The section in the main window -----------------------------------------------------------------

Gtk::Widget* shown(const std::string& id) { return test::shownWidget(id); }

// The search repeats while the main loop runs, so dialogs that open after asynchronous work can be
// awaited. A null result has to be checked by the caller before use.
template <typename T = Gtk::Widget>
T* waitFor(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return test::waitForShown<T>(id, limit);
}

bool gone(const std::string& id) { return test::goneFromScreen(id); }

std::string textOf(Gtk::Widget* widget) { return test::labelTextsOf(widget); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits for the button to appear and then to become enabled, since a card is disabled while its
// project is busy. clicked() emits the signal directly, without pointer events, so it would also
// reach a disabled button; that is why the sensitivity is asserted first. A failed assertion
// leaves this helper, not the calling test.
void click(const std::string& id) {
  auto* button = waitFor<Gtk::Button>(id);
  ASSERT_NE(button, nullptr) << id;
  ASSERT_TRUE(pumpUntil([&] { return button->is_sensitive(); })) << id << " stays disabled";
  button->clicked();
}

// A widget that is not on screen counts as not sensitive. The answer includes the parents, so a
// button inside a disabled card is reported as disabled too.
bool sensitive(const std::string& id) {
  auto* widget = shown(id);
  return widget != nullptr && widget->is_sensitive();
}

// Dialogs are toplevel windows of their own, so destroying the main window is not enough to put
// them away. Other toplevels are left alone, and the final pump lets the handlers of the hide run
// before the caller goes on.
void closeAllDialogs() {
  for (auto* window : Gtk::Window::list_toplevels()) {
    if (dynamic_cast<dev_setup::SelfOwnedDialog*>(window) != nullptr && window->get_visible()) window->hide();
  }
  pumpPending();
}

// Processes whose argv mentions `text`.
int processesMentioning(const std::string& text) {
  int count = 0;
  std::error_code ignored;
  // The error code overload keeps an unreadable /proc from throwing; the loop is then empty and
  // the count is 0.
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    gchar* contents = nullptr;
    gsize length = 0;
    // Entries that are not processes, and processes that end between the listing and this read,
    // have no readable command line and are skipped.
    if (!g_file_get_contents((entry.path() / "cmdline").c_str(), &contents, &length, nullptr)) continue;
    // The arguments in cmdline are separated by NUL bytes. Building the string with its length
    // keeps all of them; without the length it would stop after the program name and no path or
    // URL would be found.
    std::string argv(contents, length);
    g_free(contents);
    // The test runner is left out of the count, because its own command line may carry the same
    // text.
    if (argv.find(text) != std::string::npos && argv.find("ctest") == std::string::npos) ++count;
  }
  return count;
}

// Runs git to the end and fails the test if it cannot be started or reports an error. It blocks
// the main loop, which is fine for preparing folders before the window exists.
void git(const std::vector<std::string>& args) {
  // The array borrows the characters of args, which outlive the synchronous call, and must end
  // with a null pointer for the spawn function to know where it stops.
  std::vector<char*> argv = {const_cast<char*>("git")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(
      nullptr, argv.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, nullptr, &status, nullptr));
  // A successful spawn only says that git was started, so its exit status is checked separately. A
  // death by signal fails the first half of the condition.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Builds a tool status as a finished check would leave it. The version label follows the installed
// flag, so the two cannot contradict each other.
tools::DeveloperToolStatus toolStatus(std::string key, std::string name, bool installed) {
  tools::DeveloperToolStatus status;
  status.executable = std::move(key);
  status.name = std::move(name);
  status.installed = installed;
  status.versionLabel = installed ? "1.0.0" : "Nicht installiert";
  status.installHint = "Mit einem Klick installieren";
  return status;
}

// SetUp prepares the server, the account, the folders and the services, but not the window. A test
// can therefore still change repositories, routes or projects and then call showWindow, which
// takes the first snapshot from that state.
class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An entry without a value asks for the variable to be absent, which is different from empty,
    // so it is removed instead of being set to an empty string.
    for (const auto& [name, value] : server_.clientEnvironment()) {
      if (value) {
        g_setenv(name.c_str(), value->c_str(), TRUE);
      } else {
        g_unsetenv(name.c_str());
      }
    }
    savedPath_ = g_getenv("PATH") ? g_getenv("PATH") : "";
    // The temporary folder goes in front of the old PATH, so the recording "cursor" is found
    // before an editor that is really installed, while git and the shell are still found behind
    // it.
    g_setenv("PATH", (bin_.path() + ":" + savedPath_).c_str(), TRUE);
    // The cv CLI answers, so a clone does not try to install it.
    const std::string home = home_.path();
    fs::create_directories(home + "/.local/bin");
    test::writeFile(home + "/.local/bin/cv", "#!/bin/sh\necho 'cv 1.0.0'\n");
    fs::permissions(home + "/.local/bin/cv", fs::perms::owner_all);
    // The recording editor: where it ran and with what.
    test::writeFile(bin_.file("cursor"), "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                             bin_.file("cursor.args") + "'\n");
    fs::permissions(bin_.file("cursor"), fs::perms::owner_all);

    test::setThemeName("Adwaita");
    theme_ = std::make_shared<ThemeController>(std::make_unique<SystemBrightness>(nullptr));
    // Read once and used both for the stored opening times and as the clock of the section, so a
    // test that runs for a while still sees the same recency groups.
    now_ = std::chrono::system_clock::now();

    auto& platform = h_.platform;
    platform.seedDefaultAccount();
    platform.gitlab.webOrigin = server_.origin();
    platform.gitlab.apiBaseUrl = server_.origin() + "/api/v4";
    platform.gitlab.token = server_.token();
    // Between them the entries cover the states of a card: p-2 has no membership, p-1 and p-2 are
    // never opened, p-2 and p-6 have no description, and p-5 has texts too long for a card.
    platform.account.projects["org-1"] = {
        project("p-1", "Shop", "shop", "Online shop", true),
        project("p-2", "Billing", "billing", "", false),
        project("p-3", "Intranet", "intranet", "Staff pages", true),
        project("p-4", "Docs", "docs", "Handbooks", true),
        project("p-5", "A project with a name far too long for any card in the grid", "long",
                "A description that goes on and on, far beyond what one line of a card can show", true),
        project("p-6", "Legacy", "legacy", "", true),
    };
    server_.createRepository("acme/shop/web", {{"README.md", "web\n"}});
    setCloneRepositories({"web"});
    // Signing in comes after the account has its projects, because the session loads them here. A
    // later change to the list needs an explicit refresh, as in the test of the empty
    // organization.
    h_.signInWithStoredSession();

    workspace::DeveloperWorkspaceService::Options options;
    options.appVersion = [] { return std::string("1.4.2"); };
    auto session = h_.service;
    // The lambda holds a shared pointer, so the session lives at least as long as the options that
    // refer to it.
    workspace::connectWorkspaceToSession(options, [session]() -> session::AuthSessionService& { return *session; });
    workspace_ = std::make_shared<workspace::DeveloperWorkspaceService>(
        std::make_shared<runtime::PreferenceStore>(prefs_.path()), std::make_shared<runtime::ProcessRunner>(), options);
    // The service has to be initialized before its workspace root is asked for and before tool
    // statuses are stored in it.
    runtime::runUntilComplete(workspace_->initialize());
    // Not a first run: the tools were checked before. Cursor is the default and installed.
    runtime::runUntilComplete(
        workspace_->persistToolStatuses({toolStatus("git", "Git", true), toolStatus("cursor", "Cursor", true)}));

    // Intranet is checked out, Docs is an empty folder; the others have none.
    const std::string root = workspace_->workspaceRoot() + "/acme";
    // What is on disk decides the health of a card: a folder with a git checkout is ready, an
    // empty one needs bootstrapping, and no folder at all means that the project has to be cloned.
    fs::create_directories(root + "/intranet/site");
    git({"init", "-q", root + "/intranet/site"});
    fs::create_directories(root + "/docs");
    // Each time falls into a group of its own: today, the last 7 days, the last 30 days, and
    // older. Shop and Billing get no time and stay under the projects not opened yet. The values
    // are stored before the first snapshot reads them.
    opened("p-3", now_ - 1min);
    opened("p-4", now_ - 72h);
    opened("p-5", now_ - 24h * 20);
    opened("p-6", now_ - 24h * 120);

    auto& registry = app::di();
    // The registry is shared by the whole process, so it is emptied before this test's services go
    // in; otherwise those of another test could be found.
    registry.resetForTesting();
    registry.registerSingleton(h_.service);
    registry.registerSingleton(workspace_);
    registry.registerSingleton(std::make_shared<updates::AppVersionCheckService>());
    registry.registerSingleton<app::UrlLauncher>(h_.browser);
    h_.browser->follow = false;
  }

  // The order matters: dialogs go first as they may refer to the main window, then the window with
  // its widgets, then the work the workspace still has running for the session. Only after that
  // are the services taken out of the registry.
  void TearDown() override {
    closeAllDialogs();
    window_.reset();
    runtime::runUntilComplete(workspace_->sessionWorkFinished());
    app::di().resetForTesting();
    theme_.reset();
    test::setThemeName("Adwaita");
    pumpPending();
    // The environment belongs to the process, so without this the next test would save a PATH that
    // starts with this test's deleted folder and put its own in front of that.
    g_setenv("PATH", savedPath_.c_str(), TRUE);
  }

  // Without membership the accessLevel key is left out altogether, and that absence is what later
  // leads to the membership dialog. The group path comes from the slug, so "shop" is "acme/shop",
  // matching both the server's repositories and the folder on disk.
  static Json project(std::string id, std::string name, std::string slug, std::string description, bool member) {
    Json json{{"id", id},
              {"name", name},
              {"slug", slug},
              {"description", description},
              {"gitlabGroupPath", "acme/" + slug},
              {"createdAt", "2024-03-01T10:00:00Z"}};
    if (member) json["accessLevel"] = "developer";
    return json;
  }

  // Replaces the whole list for p-1, the Shop project; the other projects are not touched. A name
  // that has no repository on the server makes that part of the clone fail.
  void setCloneRepositories(const std::vector<std::string>& names) {
    Json repositories = Json::array();
    for (const auto& name : names) repositories.push_back(Json{{"name", name}});
    h_.platform.account.cloneRepositories["p-1"] =
        Json{{"gitlabGroupPath", "acme/shop"}, {"repositories", repositories}};
  }

  // Writes the opening time straight into the preferences under the service's key prefix and the
  // project id, in local ISO form. A snapshot that is already loaded does not change by this.
  void opened(const std::string& id, workspace::DateTime when) {
    workspace_->preferences().setString(
        std::string(workspace::DeveloperWorkspaceService::kProjectLastOpenedKeyPrefix) + id,
        tools::formatLocalIsoDateTime(when));
  }

  // Builds the main window and returns once the projects section is laid out. The waits follow the
  // order in which things appear: first frame, home route, snapshot, section, final size. If one
  // of them fails only this function is left, and the test goes on without a complete window.
  void showWindow(int width = 1400, int height = 860) {
    MainScaffoldServices services;
    services.auth = h_.service;
    services.workspace = workspace_;
    services.queue = queue_;
    services.urlLauncher = h_.browser;
    services.support = std::make_shared<tools::SupportDebugService>();
    services.shell = std::make_shared<app::NativePlatformShell>();
    services.http = std::make_shared<runtime::HttpClient>();
    const auto now = now_;
    // Only the projects section is built here, to give it the fixed clock and to keep a pointer to
    // it; all others come from the default builder.
    SectionBuilder sections = [this, now](DesktopSection section, MainScaffold& window) -> Gtk::Widget* {
      if (section != DesktopSection::projects) return defaultSection(section, window);
      section_ = Gtk::make_managed<ProjectsSection>(ProjectActionContext::forWindow(window), window.services().http,
                                                    [now] { return now; });
      return section_;
    };
    auto routes = AppRoutes::placeholderBuilders();
    // The route builder runs when the navigator pushes home, not here. It copies the services and
    // the section builder because it can be called after the local variables are gone. Setting
    // scaffold_ is the sign the wait further down looks for.
    routes[AppRoutes::kHome] = [this, services, sections]() -> Gtk::Widget* {
      scaffold_ = Gtk::make_managed<MainScaffold>(services, sections);
      return Gtk::make_managed<ScreenBackground>(*scaffold_);
    };
    // An offscreen window lays out and draws like a normal one without appearing on the display,
    // and its content can be read back as a picture.
    window_ = std::make_unique<Gtk::OffscreenWindow>();
    root_ = Gtk::make_managed<Kestrix>(theme_, routes);
    root_->set_size_request(width, height);
    window_->add(*root_);
    window_->show_all();
    ASSERT_TRUE(pumpUntil([this] { return root_->firstFrameDrawn(); }));
    root_->navigator().pushReplacementNamed(AppRoutes::kHome);
    ASSERT_TRUE(pumpUntil([this] { return scaffold_ != nullptr; }, 20s));
    if (scaffold_->section() != DesktopSection::projects) scaffold_->selectDesktopSection(DesktopSection::projects);
    ASSERT_TRUE(pumpUntil([this] { return scaffold_->notifier().snapshot().has_value(); }, 20s));
    ASSERT_TRUE(pumpUntil([this] { return inWindow(section_ids::kSection) != nullptr; }, 20s));
    // Laid out: the grid (or the empty state) has its final size.
    ASSERT_TRUE(pumpUntil(
        [this] {
          auto* content = inWindow(section_ids::kGrid);
          if (content == nullptr) content = inWindow(section_ids::kEmpty);
          // GTK reports a height of 1 for a widget that has not been given its space yet, so
          // anything larger means that the layout has run.
          return content != nullptr && content->get_allocated_height() > 1;
        },
        20s));
    // A condition that is never true turns the wait into a pause: the main loop runs for the full
    // 100 ms and the result is of no interest. The picture helpers use the same idiom.
    pumpUntil([] { return false; }, 100ms);
  }

  Gtk::Widget* inWindow(const std::string& id) { return findByAccessibilityId(*window_, id); }
  std::string cardId(const std::string& slug, const char* suffix) { return projectWidgetId(slug, suffix); }

  // Returns a copy, or nothing if there is no snapshot or no such id. The copy does not follow a
  // reload, so code that waits for a change has to ask again in each round.
  std::optional<WorkspaceProject> snapshotProject(const std::string& id) {
    const auto& snapshot = scaffold_->notifier().snapshot();
    if (!snapshot) return std::nullopt;
    for (const auto& p : snapshot->projects) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }

  // Compares the whole text, not a part of it. Several notices can be in the tree at once and can
  // come and go, so all the labels are looked up again in every round.
  bool noticeShows(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return pumpUntil(
        [&] {
          for (auto* label : findAllByAccessibilityId(*window_, notice_ids::kMessage)) {
            if (auto* l = dynamic_cast<Gtk::Label*>(label); l != nullptr && l->get_text() == text) return true;
          }
          return false;
        },
        limit);
  }

  std::string projectDir(const std::string& slug) { return workspace_->workspaceRoot() + "/acme/" + slug; }

  // Leaves a picture for a person to look at; nothing is compared. If the window has no surface to
  // read, it returns without a picture and without failing the test.
  void saveWindow(Gtk::Window& window, const std::string& name) {
    pumpUntil([] { return false; }, 300ms);
    window.queue_draw();
    pumpPending();
    GdkPixbuf* pixbuf = nullptr;
    if (auto* offscreen = dynamic_cast<Gtk::OffscreenWindow*>(&window)) {
      // gobj_copy adds a reference, and the other branch gets a new pixbuf of its own, so in both
      // cases one reference is owned here and released at the end.
      pixbuf = offscreen->get_pixbuf()->gobj_copy();
    } else if (auto gdkWindow = window.get_window()) {
      pixbuf = gdk_pixbuf_get_from_window(gdkWindow->gobj(), 0, 0, gdkWindow->get_width(), gdkWindow->get_height());
    }
    if (pixbuf == nullptr) return;
    const std::string path = test::uiArtifactsDir() + "/projects_" + name + ".png";
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
  void saveShown(const std::string& id, const std::string& name) {
    // A dialog is a window of its own on the display: the pointer, left in the middle of the
    // screen, would rest on one of its buttons and pop a tooltip into the picture.
    if (auto display = Gdk::Display::get_default()) {
      if (auto pointer = display->get_default_seat()->get_pointer()) pointer->warp(display->get_default_screen(), 0, 0);
    }
    if (auto* widget = shown(id)) {
      if (auto* window = dynamic_cast<Gtk::Window*>(widget->get_toplevel())) saveWindow(*window, name);
    }
  }
  // Calls save once per theme with the suffix for the file name. The pause lets the windows redraw
  // in the dark theme before the second picture, and the light theme is restored so that the rest
  // of the test runs as it began.
  void lightAndDark(const std::function<void(const std::string&)>& save) {
    save("light");
    test::setThemeName("Adwaita-dark");
    pumpUntil([] { return false; }, 300ms);
    save("dark");
    test::setThemeName("Adwaita");
    pumpUntil([] { return false; }, 100ms);
  }

  // A HOME of its own first: the workspace, git's files and the credential store start empty.
  test::TempHome home_;
  // Members are destroyed in reverse order, so the temporary folders and the server outlive the
  // session harness, the workspace service and the window, all of which use them.
  test::TempDir bin_{"lumora-bin-XXXXXX"};
  test::TempDir prefs_{"lumora-prefs-XXXXXX"};
  test::GitHttpsServer server_{"glpat-native-0123456789"};
  test::PlatformSessionHarness h_;
  std::string savedPath_;
  workspace::DateTime now_;
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace_;
  std::shared_ptr<tools::ToolInstallQueueService> queue_ = std::make_shared<tools::ToolInstallQueueService>();
  std::shared_ptr<ThemeController> theme_;
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  // These three point to managed widgets that belong to window_. showWindow sets them, and they
  // are valid only while that window exists.
  Kestrix* root_ = nullptr;
  MainScaffold* scaffold_ = nullptr;
  ProjectsSection* section_ = nullptr;
};

TEST_F(ProjectsTest, GridGroupsByRecencyWithEveryHealthState) {
  showWindow();
  ASSERT_NE(waitFor(section_ids::kGrid), nullptr);
  // One project for each health that SetUp prepares: no folder, a checkout, and an empty folder.
  EXPECT_EQ(snapshotProject("p-1")->health, WorkspaceHealth::needsClone);
  EXPECT_EQ(snapshotProject("p-3")->health, WorkspaceHealth::ready);
  EXPECT_EQ(snapshotProject("p-4")->health, WorkspaceHealth::needsBootstrap);

  // Headings in recency order, each above its group's first card.
  std::vector<std::pair<std::string, std::string>> headings{{"today", "intranet"},
                                                            {"last-7-days", "docs"},
                                                            {"last-30-days", "long"},
                                                            {"older", "legacy"},
                                                            {"not-opened", "billing"}};
  // Positions are kept as y before x, so comparing pairs gives reading order: a card further right
  // in the same row is greater, and so is any card in a lower row, however far left. The start
  // value lies before every real position.
  std::pair<int, int> last{-1, -1};
  for (const auto& [group, slug] : headings) {
    SCOPED_TRACE(group);
    auto* heading = waitFor(std::string(section_ids::kHeadingPrefix) + group);
    auto* card = waitFor(cardId(slug, section_ids::kCardSuffix));
    ASSERT_NE(heading, nullptr);
    ASSERT_NE(card, nullptr);
    int hx = 0, hy = 0;
    // Gives the heading's top left corner in the coordinates of the card. A negative y puts it
    // above the card, and an x near 0 means that their left edges line up.
    heading->translate_coordinates(*card, 0, 0, hx, hy);
    EXPECT_LT(hy, 0) << "the heading sits above the card";
    EXPECT_NEAR(hx, 0, 1);
    // Cards flow left to right, row after row, group after group.
    int x = 0, y = 0;
    card->translate_coordinates(*section_, 0, 0, x, y);
    EXPECT_GT(std::make_pair(y, x), last);
    last = {y, x};
    EXPECT_EQ(card->get_allocated_height(), kCardHeight);
  }
  // A screen reader meets the cards in the order they are shown.
  std::vector<std::pair<std::pair<int, int>, std::string>> onScreen;
  for (const auto& project : scaffold_->notifier().snapshot()->projects) {
    const std::string id = cardId(project.slug, section_ids::kCardSuffix);
    auto* card = inWindow(id);
    ASSERT_NE(card, nullptr) << id;
    int x = 0, y = 0;
    card->translate_coordinates(*section_, 0, 0, x, y);
    onScreen.push_back({{y, x}, id});
  }
  // Sorting by row and then column gives the order a sighted user reads in, independent of the
  // order in the snapshot. The accessible ids have to come out of the widget tree in just this
  // order.
  std::sort(onScreen.begin(), onScreen.end());
  std::vector<std::string> readingOrder;
  for (const auto& [position, id] : onScreen) readingOrder.push_back(id);
  EXPECT_EQ(test::accessibleIdsInTreeOrder(*section_, "local-project-", section_ids::kCardSuffix), readingOrder);

  EXPECT_EQ(textOf(shown(std::string(section_ids::kHeadingPrefix) + "not-opened")), texts().localDateNotOpenedYet());
  EXPECT_EQ(shown(cardId("billing", section_ids::kCardSuffix)) != nullptr, true);

  // Long names end in an ellipsis, with the whole name as tooltip.
  auto* longCard = shown(cardId("long", section_ids::kCardSuffix));
  std::vector<Gtk::Label*> labels;
  // The walk calls itself for each child, which a plain lambda held in auto cannot do by name,
  // hence the std::function.
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (auto* l = dynamic_cast<Gtk::Label*>(&w)) labels.push_back(l);
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : c->get_children()) walk(*child);
    }
  };
  walk(*longCard);
  // The description of this project contains "far beyond" and its name "far too", so this text
  // picks the label of the name and not that of the description.
  auto name =
      std::find_if(labels.begin(), labels.end(), [](Gtk::Label* l) { return contains(l->get_text(), "far too"); });
  ASSERT_NE(name, labels.end());
  EXPECT_EQ((*name)->get_ellipsize(), Pango::ELLIPSIZE_END);
  EXPECT_EQ((*name)->get_tooltip_text(), (*name)->get_text());
  EXPECT_LE(longCard->get_allocated_width(), section_->get_allocated_width());
  lightAndDark([this](const std::string& theme) { saveWindow(*window_, "grid_" + theme); });
}

TEST_F(ProjectsTest, ColumnsFollowTheAvailableWidth) {
  for (int width : {1400, 1100, 700}) {
    SCOPED_TRACE(width);
    section_ = nullptr;
    showWindow(width);
    ASSERT_TRUE(pumpUntil([&] { return section_->get_allocated_width() > 1; }));
    // The expected layout comes from the rule tested at the top, fed with the width the section
    // really got less 48. This test therefore checks that the widgets apply the rule, not the rule
    // itself.
    const auto layout = gridLayoutForWidth(section_->get_allocated_width() - 48.0);
    std::set<int> xs;
    ASSERT_TRUE(pumpUntil([&] {
      // Cards in one column share their x, so the number of distinct values is the number of
      // columns. The set is emptied in each round because positions from an unfinished layout
      // would otherwise stay in it. The six cards are enough to fill four columns, as groups share
      // rows.
      xs.clear();
      for (const char* slug : {"shop", "billing", "intranet", "docs", "long", "legacy"}) {
        auto* card = inWindow(cardId(slug, section_ids::kCardSuffix));
        if (card == nullptr) return false;
        int x = 0, y = 0;
        card->translate_coordinates(*section_, 0, 0, x, y);
        xs.insert(x);
      }
      return static_cast<int>(xs.size()) == layout.columns;
    })) << xs.size()
        << " columns, expected " << layout.columns;
    auto* card = inWindow(cardId("shop", section_ids::kCardSuffix));
    EXPECT_NEAR(card->get_allocated_width(), layout.cardWidth, 2.0);
    window_.reset();
  }
}

TEST_F(ProjectsTest, CloneFromTheDetailsThroughTheProgressDialogToAReadyProject) {
  showWindow();
  click(cardId("shop", section_ids::kDetailsSuffix));
  ASSERT_NE(waitFor(details_ids::kDialog), nullptr);
  EXPECT_EQ(textOf(shown(details_ids::kPath)), projectDir("shop"));
  lightAndDark([this](const std::string& theme) { saveShown(details_ids::kDialog, "details_" + theme); });

  // The loop must keep turning while git runs.
  std::vector<std::chrono::steady_clock::time_point> ticks;
  // The timer fires on the main loop every 50 ms, so a call that blocks the loop shows up as a
  // long gap between two ticks.
  auto timer = Glib::signal_timeout().connect(
      [&] {
        ticks.push_back(std::chrono::steady_clock::now());
        return true;
      },
      50);
  click(details_ids::kClone);
  EXPECT_TRUE(gone(details_ids::kDialog)) << "the action closes the details first";
  auto* dialog = waitFor(dev_setup::session_ids::kProgressDialog, 20s);
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(sensitive(cardId("shop", section_ids::kOpenSuffix))) << "no second run while this one goes";
  EXPECT_FALSE(sensitive(cardId("shop", section_ids::kDetailsSuffix)));
  EXPECT_TRUE(sensitive(cardId("intranet", section_ids::kOpenSuffix))) << "other projects stay usable";
  ASSERT_TRUE(gone(dev_setup::session_ids::kProgressDialog)) << textOf(shown(dev_setup::session_ids::kProgressDialog));
  // The callback writes to a local vector by reference, so it is stopped before the vector is
  // evaluated and well before it goes out of scope.
  timer.disconnect();
  ASSERT_GT(ticks.size(), 2u);
  std::chrono::steady_clock::duration longest{};
  for (std::size_t i = 1; i < ticks.size(); ++i) longest = std::max(longest, ticks[i] - ticks[i - 1]);
  // The largest gap is compared, not the average, since one long freeze could hide among many
  // short gaps. 750 ms is fifteen times the interval, which leaves room for a busy machine.
  EXPECT_LT(longest, 750ms) << "the window froze during the clone";

  // The content comes from the repository on the server, so this proves a real checkout and not
  // just a folder with the right name.
  EXPECT_EQ(test::readFile(projectDir("shop") + "/web/README.md"), "web\n");
  ASSERT_TRUE(pumpUntil([&] { return snapshotProject("p-1")->health == WorkspaceHealth::ready; }, 20s))
      << "a successful clone reloads the snapshot";
  EXPECT_TRUE(pumpUntil([&] { return sensitive(cardId("shop", section_ids::kOpenSuffix)); }));
}

TEST_F(ProjectsTest, CancelInTheMiddleLeavesNoGitAndTheCardUsable) {
  // The shift makes 96 times 1,048,576, or 100,663,296. The size keeps the clone running long
  // enough to take the pictures and cancel it while git is at work.
  server_.createLargeRepository("acme/shop/big", 96u << 20);
  setCloneRepositories({"big"});
  showWindow();
  click(cardId("shop", section_ids::kDetailsSuffix));
  click(details_ids::kClone);
  auto* message = waitFor<Gtk::Label>(dev_setup::session_ids::kMessage, 20s);
  ASSERT_NE(message, nullptr);
  // Cancelling starts only after the message names the repository, so the test interrupts the
  // clone itself and not the preparation before it.
  ASSERT_TRUE(pumpUntil([&] { return contains(message->get_text(), "acme/shop/big"); }, 30s)) << message->get_text();
  lightAndDark([this](const std::string& theme) {
    saveShown(dev_setup::session_ids::kProgressDialog, "clone_running_" + theme);
  });
  click(dev_setup::session_ids::kCancel);
  // The first click only asks; the clone is stopped by the confirm button of the question, whose
  // id is that of the question with "-confirm" added.
  click(std::string(dev_setup::queue_ids::kCancelConfirm) + "-confirm");
  ASSERT_TRUE(pumpUntil([&] { return message->get_text() == texts().localCloneCancelled(); }, 20s))
      << message->get_text();
  EXPECT_TRUE(pumpUntil(
      [&] {
        // A clone can involve several processes, and one may carry the target folder in its
        // arguments while another has only the URL. Both have to be gone before git counts as
        // stopped.
        return processesMentioning(projectDir("shop")) == 0 &&
               processesMentioning(server_.repositoryUrl("acme/shop/big")) == 0;
      },
      10s))
      << "git is still running";
  EXPECT_FALSE(sensitive(cardId("shop", section_ids::kOpenSuffix))) << "busy until the dialog is closed";
  click(dev_setup::session_ids::kPrimary);
  ASSERT_TRUE(gone(dev_setup::session_ids::kProgressDialog));
  EXPECT_TRUE(pumpUntil([&] { return sensitive(cardId("shop", section_ids::kOpenSuffix)); }));
  EXPECT_TRUE(sensitive(cardId("shop", section_ids::kDetailsSuffix)));
  EXPECT_EQ(snapshotProject("p-1")->health, WorkspaceHealth::needsClone) << "a cancelled clone changes nothing";
  EXPECT_FALSE(fs::exists(projectDir("shop") + "/big"));
}

TEST_F(ProjectsTest, AFailedCloneStaysOpenWithItsChecklist) {
  // "web" exists on the server and "missing" does not, so one part succeeds and the other fails.
  // The expected result is the message for an incomplete clone.
  setCloneRepositories({"web", "missing"});
  showWindow();
  click(cardId("shop", section_ids::kDetailsSuffix));
  click(details_ids::kClone);
  auto* message = waitFor<Gtk::Label>(dev_setup::session_ids::kMessage, 20s);
  ASSERT_NE(message, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return message->get_text() == texts().localCloneIncomplete(); }, 60s))
      << message->get_text();
  lightAndDark([this](const std::string& theme) {
    saveShown(dev_setup::session_ids::kProgressDialog, "clone_failed_" + theme);
  });
  // The opened log is as tall as its lines allow and shows the last one, where the failure is.
  click(dev_setup::session_ids::kLogToggle);
  auto* log = dynamic_cast<Gtk::ScrolledWindow*>(shown(dev_setup::session_ids::kLog));
  ASSERT_NE(log, nullptr);
  auto adjustment = log->get_vadjustment();
  EXPECT_TRUE(pumpUntil(
      [&] {
        // The first half wants the page to show the whole log or at least 200 pixels of it; the
        // second wants it scrolled to the end, give or take one pixel. With a content height of
        // 500 and a page of 200 the position has to be at least 299; with a height of 120 the page
        // must show all of it.
        return adjustment->get_page_size() >= std::min(adjustment->get_upper(), 200.0) &&
               adjustment->get_value() + adjustment->get_page_size() >= adjustment->get_upper() - 1;
      },
      5s))
      << "page " << adjustment->get_page_size() << " of " << adjustment->get_upper() << " at "
      << adjustment->get_value();
  click(dev_setup::session_ids::kPrimary);
  EXPECT_TRUE(pumpUntil([&] { return sensitive(cardId("shop", section_ids::kOpenSuffix)); }));
}

TEST_F(ProjectsTest, ATokenFailureIsANoticeAndTheButtonsStayUsable) {
  // Answers the token request with a 503 and a message of its own. The notice is expected to show
  // that text word for word, so the reason given by the platform reaches the user.
  h_.platform.overrideRoute("POST", "/my/gitlab-tokens/ensure-native-app",
                            [](const runtime::HttpServerRequest&) -> std::optional<runtime::HttpServerResponse> {
                              return runtime::HttpServerResponse::json(
                                  503, Json{{"statusCode", 503}, {"message", "Token-Ausgabe gerade gesperrt"}});
                            });
  showWindow();
  // Open on a project without a folder clones first; the token stops it.
  click(cardId("shop", section_ids::kOpenSuffix));
  EXPECT_TRUE(noticeShows("Token-Ausgabe gerade gesperrt"));
  EXPECT_EQ(shown(dev_setup::session_ids::kProgressDialog), nullptr);
  EXPECT_TRUE(pumpUntil([&] { return sensitive(cardId("shop", section_ids::kOpenSuffix)); }));
  EXPECT_FALSE(fs::exists(bin_.file("cursor.args"))) << "nothing was launched";
}

TEST_F(ProjectsTest, OpenLaunchesTheDefaultEditorInTheFolderAndMarksTheProject) {
  showWindow();
  ASSERT_EQ(workspace_->defaultProjectToolOption().executable, "cursor");
  click(cardId("docs", section_ids::kOpenSuffix));
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(bin_.file("cursor.args")); }, 15s));
  // The shell creates the output file before the script writes to it, so the file can exist while
  // still empty. Waiting for its existence alone could read nothing.
  ASSERT_TRUE(pumpUntil([&] { return !test::readFile(bin_.file("cursor.args")).empty(); }));
  const auto args = test::readFile(bin_.file("cursor.args"));
  // The script records its working directory first and then one argument per line. The line breaks
  // in both checks make the folder match as a whole line, so a longer path that merely starts or
  // ends with it would fail, while options in between are allowed.
  EXPECT_TRUE(args.starts_with(projectDir("docs") + "\n")) << "runs in the project folder:\n" << args;
  EXPECT_TRUE(args.ends_with("\n" + projectDir("docs") + "\n")) << "the folder is the last argument:\n" << args;
  // Marked opened, and the quiet reload moves it under today.
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto p = snapshotProject("p-4");
        // SetUp stored 72 hours ago for this project, so only a time written by this launch can
        // pass.
        return p && p->lastOpenedAt && *p->lastOpenedAt > now_ - 1min;
      },
      15s));
  EXPECT_TRUE(pumpUntil([&] { return sensitive(cardId("docs", section_ids::kOpenSuffix)); }));
}

TEST_F(ProjectsTest, OpenOnAProjectWhoseFolderWasDeletedClonesFirstThenLaunches) {
  fs::create_directories(projectDir("shop") + "/web");
  git({"init", "-q", projectDir("shop") + "/web"});
  showWindow();
  ASSERT_EQ(snapshotProject("p-1")->health, WorkspaceHealth::ready);
  // The folder disappears after the snapshot was taken, so the card was built from a state that
  // says ready. Opening has to notice on disk that there is nothing to launch in.
  fs::remove_all(projectDir("shop"));
  click(cardId("shop", section_ids::kOpenSuffix));
  ASSERT_NE(waitFor(dev_setup::session_ids::kProgressDialog, 20s), nullptr) << "the clone comes first";
  EXPECT_FALSE(fs::exists(bin_.file("cursor.args"))) << "nothing is launched before the clone ends";
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(bin_.file("cursor.args")); }, 30s));
  // The repository made by git init above had no files, so the README can only come from the new
  // clone.
  EXPECT_EQ(test::readFile(projectDir("shop") + "/web/README.md"), "web\n");
  ASSERT_TRUE(pumpUntil([&] { return !test::readFile(bin_.file("cursor.args")).empty(); }));
  EXPECT_TRUE(test::readFile(bin_.file("cursor.args")).ends_with("\n" + projectDir("shop") + "\n"));
  EXPECT_TRUE(pumpUntil([&] { return sensitive(cardId("shop", section_ids::kOpenSuffix)); }));
}

TEST_F(ProjectsTest, MissingToolsAreListedBeforeLaunch) {
  showWindow();
  // Changes the loaded snapshot in memory and leaves the stored statuses alone: git was saved as
  // installed in SetUp and now looks missing to the window.
  scaffold_->notifier().updateSnapshot([](workspace::DeveloperWorkspaceSnapshot snapshot) {
    for (auto& tool : snapshot.tools) {
      if (tool.executable == "git") tool.installed = false;
    }
    return snapshot;
  });
  // A launcher that is never installed here: the launch hint, then open anyway fails.
  click(cardId("intranet", section_ids::kDetailsSuffix));
  click(std::string(details_ids::kOpenWithPrefix) + "claude-desktop");
  auto* dialog = waitFor(action_ids::kMissingToolsDialog);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(contains(textOf(dialog), texts().localMissingToolsLaunchToolHint("Claude Code Desktop")))
      << textOf(dialog);
  EXPECT_NE(shown(std::string(action_ids::kMissingToolsRowPrefix) + "git"), nullptr) << textOf(dialog);
  auto git = *scaffold_->notifier().snapshot()->toolByExecutable("git");
  EXPECT_TRUE(contains(textOf(dialog), l10n::LocalClientMessages::localizedToolInstallHint(texts(), git)));
  lightAndDark([this](const std::string& theme) { saveShown(action_ids::kMissingToolsDialog, "missing_" + theme); });
  click(action_ids::kMissingToolsAnyway);
  // Opening anyway skips the warning, not the launch itself: it is still tried, fails because
  // there is no such program, and ends in a notice.
  EXPECT_TRUE(noticeShows(texts().localLaunchToolOpenFailed("Claude Code Desktop")));

  // The main button goes to the developer setup, filtered to the project; nothing starts.
  click(cardId("intranet", section_ids::kOpenSuffix));
  ASSERT_NE(waitFor(action_ids::kMissingToolsDialog), nullptr);
  EXPECT_EQ(shown(action_ids::kMissingToolsLaunchRow), nullptr) << "cursor is installed";
  click(action_ids::kMissingToolsDevSetup);
  EXPECT_TRUE(pumpUntil([&] { return scaffold_->section() == DesktopSection::devSetup; }));
  // The filter holds the project id, not the slug; p-3 is Intranet.
  EXPECT_EQ(scaffold_->devSetupProjectFilter(), std::optional<std::string>("p-3"));
  EXPECT_FALSE(fs::exists(bin_.file("cursor.args")));
}

TEST_F(ProjectsTest, DetailsCopyPathAndLinks) {
  showWindow();
  click(cardId("intranet", section_ids::kDetailsSuffix));
  ASSERT_NE(waitFor(details_ids::kDialog), nullptr);
  EXPECT_TRUE(sensitive(details_ids::kGitlab));
  EXPECT_TRUE(sensitive(std::string(details_ids::kRepositoryPrefix) + "1"));
  click(details_ids::kCopyPath);
  EXPECT_TRUE(gone(details_ids::kDialog));
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), projectDir("intranet"));
  EXPECT_TRUE(noticeShows(texts().localSnackbarCopied(texts().localProjectPathLabel())));

  click(cardId("intranet", section_ids::kDetailsSuffix));
  click(details_ids::kGitlab);
  // The recording browser belongs to this test's own harness and starts with an empty list, so the
  // first entry is the result of this click.
  ASSERT_TRUE(pumpUntil([&] { return !h_.browser->openedUrls().empty(); }));
  EXPECT_EQ(h_.browser->openedUrls().back(), server_.origin() + "/acme/intranet");
}

TEST_F(ProjectsTest, AProjectSeenOnlyAsAdministratorAsksForMembership) {
  showWindow();
  click(cardId("billing", section_ids::kDetailsSuffix));
  // Billing was seeded without an access level. The dialog has to stop the clone before it starts,
  // which is why no progress dialog may be on screen.
  click(details_ids::kClone);
  auto* dialog = waitFor(action_ids::kMembershipDialog);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(contains(textOf(dialog), texts().localCloneMembershipRequiredBody("Billing")));
  EXPECT_EQ(shown(dev_setup::session_ids::kProgressDialog), nullptr);
  click(action_ids::kMembershipEdit);
  ASSERT_TRUE(pumpUntil([&] { return !h_.browser->openedUrls().empty(); }));
  EXPECT_EQ(h_.browser->openedUrls().back(), app::PlatformFrontendUrl::projectEditUri("p-2"));
  EXPECT_TRUE(pumpUntil([&] { return sensitive(cardId("billing", section_ids::kOpenSuffix)); }));
}

TEST_F(ProjectsTest, KeyboardMovesBetweenCardsAndOpensThem) {
  showWindow();
  auto* first = waitFor<Gtk::EventBox>(cardId("intranet", section_ids::kCardSuffix));
  ASSERT_NE(first, nullptr);
  first->grab_focus();
  // Sends the key press straight to the given widget, bypassing the window's own key handling, so
  // the card's handler is what gets tested. Freeing the event also drops a reference to its
  // window, so one is added here; otherwise the widget would lose a reference that it still needs.
  auto press = [](Gtk::Widget& widget, guint key) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = static_cast<GdkWindow*>(g_object_ref(widget.get_window()->gobj()));
    event->key.keyval = key;
    gtk_widget_event(widget.gobj(), event);
    gdk_event_free(event);
  };
  press(*first, GDK_KEY_Right);
  // Docs is in the next recency group, so this also shows that the arrow key crosses from one
  // group to the next.
  auto* second = inWindow(cardId("docs", section_ids::kCardSuffix));
  EXPECT_TRUE(second->is_focus()) << "Right moves to the next card";
  press(*second, GDK_KEY_space);
  ASSERT_NE(waitFor(details_ids::kDialog), nullptr) << "Space opens the details";
  auto* details = dynamic_cast<Gtk::Window*>(shown(details_ids::kDialog));
  GdkEvent* escape = gdk_event_new(GDK_KEY_PRESS);
  // The dialog is a toplevel with a window of its own, so the event has to carry that one and not
  // the window of the card.
  escape->key.window = static_cast<GdkWindow*>(g_object_ref(details->get_window()->gobj()));
  escape->key.keyval = GDK_KEY_Escape;
  gtk_widget_event(GTK_WIDGET(details->gobj()), escape);
  gdk_event_free(escape);
  EXPECT_TRUE(gone(details_ids::kDialog)) << "Escape closes it";
  second->grab_focus();
  press(*second, GDK_KEY_Return);
  EXPECT_TRUE(pumpUntil([&] { return fs::exists(bin_.file("cursor.args")); }, 15s)) << "Enter opens the default tool";
}

TEST_F(ProjectsTest, AnEmptyOrganizationOffersToCreateAProjectAndNoOrganizationSaysSo) {
  h_.platform.account.projects["org-1"].clear();
  // The session loaded the projects when it signed in, so emptying the platform's list has no
  // effect until it is fetched again.
  runtime::runUntilComplete(h_.service->refreshProjectsForSelectedOrganization());
  showWindow();
  ASSERT_NE(waitFor(section_ids::kEmpty), nullptr);
  // 860 is the default height of showWindow, so the empty state has to follow the height of the
  // whole window.
  EXPECT_EQ(waitFor(section_ids::kEmpty)->get_allocated_height(), emptyStateHeight(860));
  lightAndDark([this](const std::string& theme) { saveWindow(*window_, "empty_" + theme); });
  click(section_ids::kEmptyCreate);
  click(std::string(main_ids::kBrowserPageConfirm) + "-confirm");
  ASSERT_TRUE(pumpUntil([&] { return !h_.browser->openedUrls().empty(); }));
  EXPECT_EQ(h_.browser->openedUrls().back(), app::PlatformFrontendUrl::projectsCreateUri());

  // Without a selected organization there is nothing to list.
  h_.service->restoreOrganizationSelection(std::nullopt, {});
  // The selection is cleared while the window is open, so the panel has to replace the empty state
  // through a change notification, without a new window.
  auto* panel = waitFor(section_ids::kNoOrganization);
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(contains(textOf(panel), texts().localEmptyNoOrganizationTitle()));
}

TEST_F(ProjectsTest, TheOverviewOpensThroughAPlatformSessionInCloudModeOnly) {
  showWindow();
  auto settings = std::make_shared<remote::RemoteDevelopmentConfigService>(nullptr);
  auto context = ProjectActionContext::forWindow(*scaffold_);
  // The context gets settings of its own, so the test can switch the access mode without touching
  // the window's services.
  context.remoteSettings = settings;
  const std::string overview = "https://ada.dev.lumora.example/";
  openRemoteDevelopmentOverview(context, overview, "Startseite");
  ASSERT_TRUE(pumpUntil([&] { return !h_.browser->openedUrls().empty(); }));
  // The overview is handed to the platform as the address to return to, and the browser gets the
  // link that the platform answers with.
  ASSERT_EQ(h_.platform.remoteDevelopment.returnUrls, std::vector<std::string>{overview});
  EXPECT_NE(h_.browser->openedUrls().back(), overview) << "the platform's session link, not the page itself";

  runtime::runUntilComplete(settings->setNetworkAccess(remote::RemoteDevelopmentNetworkAccess::localhost));
  openRemoteDevelopmentOverview(context, "http://127.0.0.1:9400/", "Startseite");
  // Waits for the last address instead of a non-empty list, because the first half of the test has
  // already left one there.
  ASSERT_TRUE(pumpUntil([&] { return h_.browser->openedUrls().back() == "http://127.0.0.1:9400/"; }));
  // The count is still 1 after the second page has opened, so the local mode went straight to its
  // address without asking the platform for a session.
  EXPECT_EQ(h_.platform.remoteDevelopment.returnUrls.size(), 1u);
}

}  // namespace
}  // namespace lumora::ui::projects
