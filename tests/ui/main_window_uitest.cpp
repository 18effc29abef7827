// The main window against the platform stand-in: sidebar, sections, search, organizations,
// open-project links, installation notices and the load-failure panel.

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/offscreenwindow.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "app/deep_link_source.h"
#include "app/native_platform_shell.h"
#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "runtime/http_server.h"
#include "session/auth_session_service.h"
#include "session/platform_deep_link_service.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "tools/support_debug_service.h"
#include "tools/tool_install_queue_service.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/app_routes.h"
#include "ui/bottom_notification.h"
#include "ui/dev_setup/dev_setup_section.h"
#include "ui/dev_setup/install_queue_dialogs.h"
#include "ui/dev_setup/tool_check_view.h"
#include "ui/kestrix.h"
#include "ui/main_window/main_scaffold.h"
#include "ui/main_window/search_dialog.h"
#include "ui/screen_background.h"
#include "ui/ui_harness.h"
#include "ui/widgets/organization_switcher_dialog.h"
#include "updates/app_version_check_service.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;
using test::shownWidget;
using test::waitForShown;
using Json = runtime::Json;

// The catalogue the window speaks under the tests' environment.
const l10n::AppLocalizations& l10nShown() { return l10n::AppLocalizations::of(l10n::systemLanguage()); }

// Keeps the order of the targets, so comparing the result with a list checks the order of the
// entries as well as which ones are there.
std::vector<std::string> idsOf(const std::vector<SearchTarget>& targets) {
  std::vector<std::string> ids;
  for (const auto& target : targets) ids.push_back(target.accessibilityId());
  return ids;
}

// Sends a key press to a window as the toolkit would deliver it.
void pressKey(Gtk::Window& window, guint keyval, GdkModifierType modifiers) {
  // The event comes back zeroed, so the fields set below are the ones a key handler can rely on.
  // The window must be realized first, since its GdkWindow is read here.
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own. Without
  // g_object_ref the free below would take away a reference that the live window still counts on.
  event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->key.keyval = keyval;
  event->key.state = modifiers;
  event->key.send_event = TRUE;
  // Handlers run inside this call, so what a shortcut does directly has happened when pressKey
  // returns. Work it queues on the main loop still needs pumping.
  gtk_widget_event(GTK_WIDGET(window.gobj()), event);
  gdk_event_free(event);
}

// The constant exists for its initializer, which registers the environment before the tests run.
// GoogleTest owns the object and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

// Builds a signed-in session, a workspace and the process-wide services before each test, but no
// window. A test calls showWindow when its preconditions are in place, for example after
// delivering a link or switching the load failure on. Project ids p-1 and p-2 belong to org-1, and
// p-9 to org-2.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points at a temporary folder before any service is made, which keeps the tests away
    // from the real home folder. TearDown puts the old value back.
    g_setenv("HOME", home_.path().c_str(), TRUE);
    test::setThemeName("Adwaita");
    theme_ = std::make_shared<ThemeController>(std::make_unique<SystemBrightness>(nullptr));
    // The account has to be on the platform before the stored session is used to sign in to it.
    h_.platform.seedDefaultAccount();
    h_.signInWithStoredSession();
    workspace::DeveloperWorkspaceService::Options options;
    options.rootDirectory = workspaceRoot_.path();
    options.appVersion = [] { return std::string("1.4.2"); };
    // The callback captures a copy of the shared pointer rather than the fixture, so the session
    // service lives at least as long as the callback does.
    auto session = h_.service;
    workspace::connectWorkspaceToSession(options, [session]() -> session::AuthSessionService& { return *session; });
    // A switch the test throws makes every full snapshot load fail.
    auto failLoads = failLoads_;
    // The flag is read on each call, not when the options are made. A test can therefore flip
    // *failLoads_ while a window is open and the next load follows it.
    options.isWorkspaceMode = [failLoads]() -> runtime::Task<bool> {
      if (*failLoads) throw std::runtime_error("Workspace folder unreadable");
      co_return false;
    };
    workspace_ = std::make_shared<workspace::DeveloperWorkspaceService>(
        std::make_shared<runtime::PreferenceStore>(prefs_.path()), std::make_shared<runtime::ProcessRunner>(), options);
    // Not a first run unless the test says so: the tools were checked before.
    if (!firstRun()) runtime::runUntilComplete(workspace_->persistToolStatuses({}));
    // The settings section takes the process's services.
    auto& registry = app::di();
    // The registry is shared by the whole process, so it is emptied before this test's services go
    // in.
    registry.resetForTesting();
    registry.registerSingleton(h_.service);
    registry.registerSingleton(workspace_);
    registry.registerSingleton(std::make_shared<updates::AppVersionCheckService>());
    registry.registerSingleton<app::UrlLauncher>(h_.browser);
  }
  // SetUp asks this after construction has finished, so an override in a derived fixture takes
  // effect. A call from the constructor would reach this version instead.
  virtual bool firstRun() const { return false; }
  // The order matters: the window goes first because its widgets use the services, then the
  // registry and the theme. Pumping afterwards lets queued work finish while the fixture's members
  // and the temporary HOME are still there.
  void TearDown() override {
    window_.reset();
    app::di().resetForTesting();
    theme_.reset();
    test::pumpPending();
    g_setenv("HOME", savedHome_.c_str(), TRUE);
  }

  // Returns once the home route is built and the sidebar can be found. ASSERT needs a void
  // function and leaves just this one, so a failure here is recorded but does not stop the calling
  // test. Before a second call scaffold_ has to be null, or the last wait would look at the
  // previous window's scaffold.
  void showWindow(int width) {
    MainScaffoldServices services;
    services.auth = h_.service;
    services.workspace = workspace_;
    services.queue = queue_;
    services.urlLauncher = h_.browser;
    services.support = std::make_shared<tools::SupportDebugService>();
    services.shell = std::make_shared<app::NativePlatformShell>();
    services.deepLinks = deepLinks_;
    // Home gets the real main window, while the other routes keep their placeholders. This is
    // enough for a test to see that the navigator went to the sign-in route without building that
    // screen.
    auto routes = AppRoutes::placeholderBuilders();
    // The services are captured by value because the builder runs after showWindow has moved on to
    // navigating. The scaffold is managed by its parent widget, so scaffold_ merely points at it.
    routes[AppRoutes::kHome] = [this, services]() -> Gtk::Widget* {
      scaffold_ = Gtk::make_managed<MainScaffold>(services, defaultSection);
      return Gtk::make_managed<ScreenBackground>(*scaffold_);
    };
    window_ = std::make_unique<Gtk::OffscreenWindow>();
    root_ = Gtk::make_managed<Kestrix>(theme_, routes);
    // An offscreen window takes its size from its child, so this request decides the width that
    // the layout sees.
    root_->set_size_request(width, 700);
    window_->add(*root_);
    window_->show_all();
    ASSERT_TRUE(pumpUntil([this] { return root_->firstFrameDrawn(); }));
    root_->navigator().pushReplacementNamed(AppRoutes::kHome);
    // Both conditions are needed: scaffold_ is set while the route is being built, but the sidebar
    // is found only when it is part of the window's widget tree.
    ASSERT_TRUE(pumpUntil([this] { return scaffold_ != nullptr && find(main_ids::kSidebar) != nullptr; }, 20s));
  }

  // Searches down from the main window and gives null if the id is not there. Dialogs are windows
  // of their own, so the tests look for them with shownWidget or waitForShown.
  Gtk::Widget* find(const std::string& id) { return findByAccessibilityId(*window_, id); }
  Gtk::Button* button(const std::string& id) { return dynamic_cast<Gtk::Button*>(find(id)); }
  std::string pageTitle() {
    auto* label = dynamic_cast<Gtk::Label*>(find(main_ids::kPageTitle));
    return label ? label->get_text() : "";
  }
  // Counts the list requests for the organization selected at the time of the call, for example
  // GET /my/organizations/org-1/projects. An organization must be selected, since the optional is
  // dereferenced. Compare two counts only while the selection stays the same.
  int projectListCalls() {
    return h_.platform.count("GET", "/my/organizations/" + *h_.service->selectedOrganizationId() + "/projects");
  }
  void screenshot(const std::string& name) {
    // The condition never holds, so this just runs the main loop for 300 ms. The same idiom is
    // used below wherever a test has to let time pass.
    pumpUntil([] { return false; }, 300ms);
    window_->queue_draw();
    test::pumpPending();
    if (auto pixbuf = window_->get_pixbuf()) pixbuf->save(test::uiArtifactsDir() + "/" + name + ".png", "png");
  }

  // A hidden label counts as no notice, even if it still holds text. That lets a test wait for a
  // non-empty result to learn that a notice has appeared.
  std::string noticeText() {
    auto* label = dynamic_cast<Gtk::Label*>(find(notice_ids::kMessage));
    return label != nullptr && label->is_visible() ? label->get_text() : "";
  }
  // In id order (the window sorts by recency).
  std::vector<std::string> projectIdsShown() {
    // Stays empty while there is no snapshot, so an empty result does not tell "not loaded yet"
    // from "no projects".
    std::vector<std::string> ids;
    if (scaffold_->notifier().snapshot()) {
      for (const auto& project : scaffold_->notifier().snapshot()->projects) ids.push_back(project.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Waits for exactly these projects, with none missing or extra. The ids must be passed in sorted
  // order, as projectIdsShown sorts its own: {"p-2", "p-1"} would never match.
  bool showsProjects(const std::vector<std::string>& ids) {
    return pumpUntil([&] { return projectIdsShown() == ids; }, 20s);
  }
  void saveBoth(const std::string& name, Gtk::Window& window) {
    pumpUntil([] { return false; }, 400ms);  // past the route's transition
    test::inLightAndDark([&](const std::string& theme) { test::saveWindowPng(window, name + "-" + theme); });
  }
  // Goes from the widget to its toplevel because a dialog is a window apart from window_. The
  // lookup is repeated for each theme, and a dialog that is not shown saves nothing.
  void saveDialog(const std::string& id, const std::string& name) {
    test::inLightAndDark([&](const std::string& theme) {
      if (auto* widget = shownWidget(id)) {
        if (auto* window = dynamic_cast<Gtk::Window*>(widget->get_toplevel())) {
          test::saveWindowPng(*window, name + "-" + theme);
        }
      }
    });
  }

  // Shared with the workspace's callback, which holds its own reference to the same flag.
  std::shared_ptr<bool> failLoads_ = std::make_shared<bool>(false);
  std::shared_ptr<app::CommandLineDeepLinkSource> linkSource_ =
      std::make_shared<app::CommandLineDeepLinkSource>(std::vector<std::string>{});
  // Has to stay below linkSource_: members are initialized in declaration order and this one takes
  // the source.
  std::shared_ptr<session::PlatformDeepLinkService> deepLinks_ =
      std::make_shared<session::PlatformDeepLinkService>(linkSource_);
  // Read while the fixture is constructed, which is before SetUp changes HOME.
  std::string savedHome_ = g_getenv("HOME") ? g_getenv("HOME") : "";
  // The temporary folders are declared above the harness and the workspace. Members are destroyed
  // in reverse order, so the folders outlive the services that use them.
  test::TempDir home_{"lumora-home-XXXXXX"};
  test::TempDir workspaceRoot_{"lumora-root-XXXXXX"};
  test::TempDir prefs_{"lumora-prefs-XXXXXX"};
  test::PlatformSessionHarness h_;
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace_;
  // The window and the test share this queue, so a test can enqueue a task directly and watch how
  // the window reacts.
  std::shared_ptr<tools::ToolInstallQueueService> queue_ = std::make_shared<tools::ToolInstallQueueService>();
  std::shared_ptr<ThemeController> theme_;
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  Kestrix* root_ = nullptr;
  // Not owned: the widget tree deletes the scaffold with the window. Tests that open another
  // window set this to null so that showWindow waits for the new one.
  MainScaffold* scaffold_ = nullptr;
};

// The two widths lie on either side of the limit: 879 must give the compact sidebar and 880 the
// full one.
TEST_F(MainWindow, SidebarIsCompactBelow880AndFullFrom880) {
  struct Case {
    int width;
    bool compact;
    int sidebar;
  };
  for (const auto& c :
       {Case{879, true, MainScaffold::kCompactSidebarWidth}, Case{880, false, MainScaffold::kFullSidebarWidth}}) {
    SCOPED_TRACE(c.width);
    scaffold_ = nullptr;
    showWindow(c.width);
    // The layout follows the width the scaffold is allocated, which can arrive after showWindow
    // returns, so both the mode and the sidebar's width are polled.
    ASSERT_TRUE(pumpUntil([&] { return scaffold_->compact() == c.compact; }))
        << "window " << scaffold_->get_allocated_width() << " sidebar "
        << find(main_ids::kSidebar)->get_allocated_width();
    ASSERT_TRUE(pumpUntil([&] { return find(main_ids::kSidebar)->get_allocated_width() == c.sidebar; }))
        << find(main_ids::kSidebar)->get_allocated_width();
    for (auto section : {DesktopSection::projects, DesktopSection::remoteDevelopment, DesktopSection::devSetup,
                         DesktopSection::settings}) {
      EXPECT_NE(find(sectionAccessibilityId(section)), nullptr);
    }
    EXPECT_NE(find(main_ids::kMoreSettings), nullptr);
    EXPECT_NE(find(main_ids::kOrganizationName), nullptr) << "the stand-in's account has an organization selected";
    saveBoth(c.compact ? "main-window-compact" : "main-window", *window_);
    window_.reset();
  }
}

// Runs at a wide and a narrow width, since the compact sidebar at 700 has less room for text and
// its buttons still need names.
TEST_F(MainWindow, EveryButtonOfEverySectionIsNamedInTheWindowsLanguage) {
  for (int width : {1100, 700}) {
    SCOPED_TRACE(width);
    scaffold_ = nullptr;
    showWindow(width);
    ASSERT_TRUE(showsProjects({"p-1", "p-2"}));
    // The remote development section has its own walk, over the services it needs.
    for (auto section : {DesktopSection::projects, DesktopSection::devSetup, DesktopSection::settings}) {
      SCOPED_TRACE(sectionAccessibilityId(section));
      button(sectionAccessibilityId(section))->clicked();
      pumpUntil([] { return false; }, 500ms);
      auto poor = test::poorlyNamedButtons(*window_);
      // The organization's logo alone is named after the organization, checked below.
      std::erase_if(poor, [](const std::string& what) { return what.starts_with(main_ids::kOrganizationName); });
      // Comparing with an empty list rather than checking a count makes a failure print the
      // buttons concerned.
      EXPECT_EQ(poor, std::vector<std::string>{});
    }
    // Read as the organization, not as the caption above its name.
    ASSERT_NE(find(main_ids::kOrganizationName), nullptr);
    EXPECT_EQ(accessibleNameOf(*find(main_ids::kOrganizationName)), h_.service->selectedOrganization()->name);
    window_.reset();
  }
}

// Skips the saved tool statuses that SetUp otherwise writes, so the window meets a workspace whose
// tools were never checked.
class MainWindowFirstRun : public MainWindow {
 protected:
  bool firstRun() const override { return true; }
};

TEST_F(MainWindowFirstRun, ChecksTheToolsSetsUpGitAndThenOpensTheWorkspace) {
  showWindow(1100);
  // No wait is needed here: showWindow returns once the sidebar exists, and on a first run that
  // comes after the tool check and the Git setup.
  EXPECT_TRUE(workspace_->savedAt().has_value()) << "the check's statuses are kept";
  // Git was set up with the user's identity before the workspace opened.
  const std::string config = workspace_->workspaceGitConfigPath();
  ASSERT_TRUE(std::filesystem::exists(config));
  EXPECT_TRUE(test::readFile(config).find("ada@example.org") != std::string::npos) << test::readFile(config);
  ASSERT_TRUE(pumpUntil([&] { return scaffold_->notifier().snapshot().has_value(); }, 20s));
  EXPECT_EQ(find(dev_setup::check_ids::kView), nullptr);
}

TEST_F(MainWindow, SectionsSwitchAndProjectsRefreshOnlyWhenComingBack) {
  showWindow(1100);
  // The first load must be over before requests are counted, or its own project request could be
  // taken for the refresh.
  ASSERT_TRUE(pumpUntil([&] { return scaffold_->notifier().snapshot().has_value(); }, 20s));
  button("local-tab-settings")->clicked();
  EXPECT_EQ(scaffold_->section(), DesktopSection::settings);
  EXPECT_EQ(pageTitle(), "Einstellungen");
  const int before = projectListCalls();
  button("local-tab-projects")->clicked();
  // Coming from the settings, the click must cause one more request than before.
  ASSERT_TRUE(pumpUntil([&] { return projectListCalls() == before + 1; }));
  button("local-tab-projects")->clicked();
  // Leaves time for an unwanted second request to arrive. Checking straight after the click would
  // pass even if one were on its way.
  pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(projectListCalls(), before + 1) << "selecting the projects twice refreshes once";
  EXPECT_EQ(rememberedDesktopSection(), DesktopSection::projects);

  button("local-tab-dev-setup")->clicked();
  EXPECT_EQ(rememberedDesktopSection(), DesktopSection::devSetup);
  EXPECT_NE(find(dev_setup::section_ids::kSection), nullptr) << "the developer setup section is hosted";
  screenshot("main-window-dev-setup-light");
  window_.reset();
  scaffold_ = nullptr;
  showWindow(1100);
  EXPECT_EQ(scaffold_->section(), DesktopSection::devSetup) << "a new window opens on the last section";
  // Ends with the projects as the remembered section instead of developer setup.
  button("local-tab-projects")->clicked();
}

// Needs no fixture, because building and filtering targets works on plain values without a window.
// The language is passed in, so the result does not depend on the environment.
TEST(MainWindowSearch, FindsByNameOrLocalPathInAnyCase) {
  const auto& l10n = l10n::AppLocalizations::of(l10n::Language::en);
  workspace::WorkspaceProject shop;
  shop.id = "p-1";
  shop.name = "Shop";
  shop.path = "/home/ada/Lumora/acme/shop";
  workspace::WorkspaceProject billing;
  billing.id = "p-2";
  billing.name = "Billing";
  billing.path = "/home/ada/Lumora/acme/invoices";
  workspace::WorkspaceProject overview;
  overview.id = "p-3";
  overview.name = "Übersicht";
  overview.path = "/home/ada/Lumora/acme/overview";
  session::UserOrganization globex;
  globex.id = "org-2";
  globex.name = "Globex";
  const auto targets = buildSearchTargets(l10n, {shop, billing, overview}, {}, {globex});
  // The order is part of the check: sections, documentation, projects in the order given, then
  // organizations.
  EXPECT_EQ(idsOf(targets),
            (std::vector<std::string>{
                "local-search-entry-section-projects", "local-search-entry-section-remote-development",
                "local-search-entry-section-dev-setup", "local-search-entry-section-settings",
                "local-search-entry-docs", "local-search-entry-project-p-1", "local-search-entry-project-p-2",
                "local-search-entry-project-p-3", "local-search-entry-organization-org-2"}));
  // An organization's entry leads to the settings section, which is where the window ends up when
  // one is chosen in the search.
  EXPECT_EQ(targets.back().section, DesktopSection::settings);
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // The first query has spaces around it and capitals, so it matches only if it is trimmed and
  // case is ignored. All three paths contain "acme/", but just p-2 has "acme/invoices".
  const std::vector<Case> cases = {
      {" ACME/INVOICES ", {"local-search-entry-project-p-2"}},  // the path, not the name
      {"shop", {"local-search-entry-project-p-1"}},
      {"ÜBER", {"local-search-entry-project-p-3"}},  // letter case beyond ASCII
      {"globex", {"local-search-entry-organization-org-2"}},
      {"no such thing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(idsOf(filterSearchTargets(targets, c.query)), c.ids);
  }
  // A query of spaces is trimmed to nothing and filters nothing, so all nine targets remain.
  EXPECT_EQ(filterSearchTargets(targets, "  ").size(), targets.size());
}

TEST_F(MainWindow, CtrlKSearchesAndChoosingAnOrganizationSwitchesToIt) {
  showWindow(1100);
  ASSERT_TRUE(showsProjects({"p-1", "p-2"}));
  pressKey(*window_, GDK_KEY_k, GDK_CONTROL_MASK);
  auto* dialog = waitForShown<SearchDialog>(search_ids::kDialog);
  ASSERT_NE(dialog, nullptr) << "Ctrl+K opens the search";
  // The Meta key is a second shortcut for the same search. With a dialog already open it must not
  // replace it, hence the comparison of pointers.
  pressKey(*window_, GDK_KEY_k, GDK_META_MASK);
  test::pumpPending();
  EXPECT_EQ(openSearchDialog(), dialog) << "one search at a time";
  // The projects' folders are below the organization's slug.
  dialog->setQuery("ACME/BILL");
  EXPECT_EQ(dialog->shownEntryIds(), std::vector<std::string>{"local-search-entry-project-p-2"});
  // Clears the filter so that the saved picture shows the full list.
  dialog->setQuery("");
  saveDialog(search_ids::kDialog, "main-window-search");
  dialog->setQuery("zzz");
  EXPECT_NE(shownWidget(search_ids::kNoResults), nullptr);
  dialog->setQuery("globex");
  ASSERT_TRUE(dialog->choose("local-search-entry-organization-org-2"));
  // The switch runs asynchronously after choose returns, so the selected organization is polled
  // first and the project list after it.
  ASSERT_TRUE(pumpUntil([&] { return h_.service->selectedOrganizationId() == "org-2"; }));
  EXPECT_TRUE(showsProjects({"p-9"}));
  EXPECT_EQ(scaffold_->section(), DesktopSection::settings);
  EXPECT_EQ(pageTitle(), l10nShown().localTabSettings());
}

TEST_F(MainWindow, OrganizationSwitcherSwitchesAndAFailedSwitchPutsTheOldOneBack) {
  showWindow(1100);
  ASSERT_TRUE(showsProjects({"p-1", "p-2"}));
  button(main_ids::kOrganizationName)->clicked();
  ASSERT_NE(waitForShown(organization_switcher_ids::kDialog), nullptr);
  saveDialog(organization_switcher_ids::kDialog, "main-window-switcher");
  auto* globex = waitForShown<Gtk::Button>(std::string(organization_switcher_ids::kEntryPrefix) + "org-2");
  ASSERT_NE(globex, nullptr);
  globex->clicked();
  ASSERT_TRUE(pumpUntil([&] { return h_.service->selectedOrganizationId() == "org-2"; }));
  EXPECT_TRUE(showsProjects({"p-9"}));

  // Acme's projects cannot be loaded now: Globex stays, with its projects.
  h_.platform.overrideRoute("GET", "/my/organizations/org-1/projects", [](const runtime::HttpServerRequest&) {
    runtime::HttpServerResponse response;
    response.status = 500;
    response.body = R"({"message":"kaputt"})";
    return std::optional(response);
  });
  button(main_ids::kOrganizationName)->clicked();
  auto* acme = waitForShown<Gtk::Button>(std::string(organization_switcher_ids::kEntryPrefix) + "org-1");
  ASSERT_NE(acme, nullptr);
  acme->clicked();
  // Waits for any notice rather than for the expected text, so that a wrong wording fails in the
  // comparison below and is printed there.
  ASSERT_TRUE(pumpUntil([&] { return !noticeText().empty(); }));
  EXPECT_EQ(noticeText(), l10nShown().localSettingsOrganizationSwitchFailed());
  // Both sides are checked after the failure: the session must hold org-2 with p-9, and the window
  // must show the same project.
  EXPECT_EQ(h_.service->selectedOrganizationId(), "org-2");
  // Stops the test if the list is empty, as the next line reads its first element.
  ASSERT_EQ(h_.service->projects().size(), 1u);
  EXPECT_EQ(h_.service->projects()[0].id, "p-9");
  EXPECT_EQ(projectIdsShown(), std::vector<std::string>{"p-9"});
}

TEST_F(MainWindow, OpenProjectLinksWaitForTheWindowAndSwitchTheOrganizationFirst) {
  runtime::runUntilComplete(deepLinks_->initialize());
  // A link that came before sign-in is pending until the window after sign-in takes it.
  linkSource_->deliver("lumora://open-project?projectId=p-2");
  ASSERT_TRUE(deepLinks_->pendingOpenProject().has_value());
  showWindow(1100);
  // The service drops its pending link when the window takes it, so an empty value is the sign
  // that the link was handled.
  ASSERT_TRUE(pumpUntil([&] { return !deepLinks_->pendingOpenProject(); }));
  EXPECT_EQ(scaffold_->section(), DesktopSection::devSetup);
  EXPECT_EQ(scaffold_->devSetupProjectFilter(), "p-2");
  EXPECT_TRUE(scaffold_->expandedProjectIds().count("p-2"));

  // Another organization's project: the switch comes first and does not undo the expansion.
  linkSource_->deliver("lumora://open-project?projectId=p-9&organizationSlug=globex");
  // The longer limit covers the organization switch and the load of its projects, which come
  // before the link is done.
  ASSERT_TRUE(pumpUntil([&] { return !deepLinks_->pendingOpenProject(); }, 20s));
  EXPECT_EQ(h_.service->selectedOrganizationId(), "org-2");
  EXPECT_EQ(scaffold_->devSetupProjectFilter(), "p-9");
  // Compares the whole set: p-2 was expanded by the first link and must be gone after the switch,
  // leaving p-9 alone.
  EXPECT_EQ(scaffold_->expandedProjectIds(), std::set<std::string>{"p-9"});
  EXPECT_TRUE(showsProjects({"p-9"}));

  // Once the window is gone a link waits for the next one.
  window_.reset();
  scaffold_ = nullptr;
  test::pumpPending();
  linkSource_->deliver("lumora://open-project?projectId=p-9");
  // Gives a listener left over from the closed window the chance to take the link. Without it the
  // next check could pass before such a listener had run.
  test::pumpPending();
  EXPECT_TRUE(deepLinks_->pendingOpenProject().has_value());
}

TEST_F(MainWindow, TheDevSetupFilterIsOneValueThatSidebarAndLinksChangeToo) {
  runtime::runUntilComplete(deepLinks_->initialize());
  showWindow(1100);
  ASSERT_TRUE(showsProjects({"p-1", "p-2"}));
  // Looks the section up on each use, since it is not in the window until its sidebar entry has
  // been chosen.
  auto section = [this] { return dynamic_cast<dev_setup::DevSetupSection*>(find(dev_setup::section_ids::kSection)); };
  // The filter can be read from the section and from the scaffold. Both must give the same value
  // at the same moment, which catches a change that reached one and not the other.
  auto filterIs = [&](const std::optional<std::string>& id) {
    return pumpUntil([&] {
      return section() != nullptr && section()->projectFilter() == id && scaffold_->devSetupProjectFilter() == id;
    });
  };
  button(sectionAccessibilityId(DesktopSection::devSetup))->clicked();
  ASSERT_TRUE(filterIs(std::nullopt));

  // Chosen in the section, cleared by the sidebar entry.
  section()->setProjectFilter("p-1");
  EXPECT_TRUE(filterIs("p-1"));
  // The section is already on screen, so this click switches nothing and still has to clear the
  // filter.
  button(sectionAccessibilityId(DesktopSection::devSetup))->clicked();
  EXPECT_TRUE(filterIs(std::nullopt));

  // Two links for one project, cleared in the section in between: both filter.
  linkSource_->deliver("lumora://open-project?projectId=p-2");
  EXPECT_TRUE(filterIs("p-2"));
  section()->setProjectFilter(std::nullopt);
  EXPECT_TRUE(filterIs(std::nullopt));
  linkSource_->deliver("lumora://open-project?projectId=p-2");
  EXPECT_TRUE(filterIs("p-2"));
}

TEST_F(MainWindow, FinishedInstallationsNotifyAndDockerDesktopIsAskedOnce) {
  showWindow(1100);
  ASSERT_TRUE(showsProjects({"p-1", "p-2"}));
  using State = tools::DeveloperToolInstallState;
  // Queues a task whose progress the test controls, and returns the sending end of its channel
  // together with the task. An empty label falls back to the tool's name. For a removal the two
  // differ, which lets the test tell which one a notice uses.
  auto runTask = [&](const std::string& key, const std::string& name,
                     tools::ToolTaskAction action = tools::ToolTaskAction::install, std::string label = "") {
    auto channel = runtime::makeEventChannel<tools::ToolInstallProgress>();
    tools::DeveloperToolStatus tool;
    tool.executable = key;
    tool.name = name;
    // The shared pointer keeps the factory lambda copyable while the session itself is moved out
    // of it. The move leaves nothing for a second call, so the factory serves a single start.
    auto session = std::make_shared<tools::ToolInstallSession>(tools::ToolInstallSession{channel.second, [] {}});
    auto task = queue_->enqueue(
        label.empty() ? name : label, [session] { return std::move(*session); }, tool, action);
    return std::make_pair(channel.first, task);
  };
  auto sinkAndTask = runTask("node", "Node.js");
  auto sink = sinkAndTask.first;
  sink.finish(tools::ToolInstallProgress{"fertig", State::success, {}, std::nullopt});
  ASSERT_TRUE(pumpUntil([&] { return !noticeText().empty(); }))
      << tools::toString(sinkAndTask.second->status()) << " handled " << sinkAndTask.second->finishHandled();
  EXPECT_EQ(noticeText(), l10nShown().localInstallQueueFinishedSuccess("Node.js"));
  EXPECT_TRUE(sinkAndTask.second->finishHandled());

  auto docker = runTask("docker", "Docker");
  tools::ToolInstallProgress ask{
      "Docker Desktop bestätigen", State::running, {}, std::string(tools::kDockerDesktopConfirmAction)};
  docker.first.emit(ask);
  docker.first.emit(ask);
  ASSERT_NE(waitForShown(dev_setup::queue_ids::kDockerConfirm), nullptr);
  // Lets the second request be handled before the dialogs are counted. Otherwise a count of one
  // could just mean that it had not been seen yet.
  pumpUntil([] { return false; }, 300ms);
  int dialogs = 0;
  for (auto* window : Gtk::Window::list_toplevels()) {
    if (window->get_visible() && accessibilityIdOf(*window) == dev_setup::queue_ids::kDockerConfirm) ++dialogs;
  }
  EXPECT_EQ(dialogs, 1) << "repeated requests open one dialog";
  docker.first.finish(tools::ToolInstallProgress{"kaputt", State::failure, {}, std::nullopt});
  // Waits for the exact text because the notice about Node.js may still be showing, and a wait for
  // any notice would then end at once.
  ASSERT_TRUE(pumpUntil([&] { return noticeText() == l10nShown().localInstallQueueFinishedFailure("Docker"); }));

  // A removal is worded as one, naming the tool rather than the task.
  for (bool removed : {true, false}) {
    // The task's label is the uninstall wording, but the expected notices are built from the plain
    // tool name. A notice made from the label would not match.
    auto removal = runTask("cv", "Lumora CLI", tools::ToolTaskAction::remove,
                           l10nShown().localToolUninstallQueueLabel("Lumora CLI"));
    removal.first.finish(tools::ToolInstallProgress{"", removed ? State::success : State::failure, {}, std::nullopt});
    const std::string expected = removed ? l10nShown().localInstallQueueFinishedRemoved("Lumora CLI")
                                         : l10nShown().localInstallQueueFinishedRemoveFailure("Lumora CLI");
    EXPECT_TRUE(pumpUntil([&] { return noticeText() == expected; })) << noticeText();
  }
}

TEST_F(MainWindow, LoadFailurePanelReloadsAndLeadsBackToSignIn) {
  *failLoads_ = true;
  showWindow(1100);
  auto* panel = waitForShown(main_ids::kLoadFailure, 20s);
  ASSERT_NE(panel, nullptr);
  auto* error = dynamic_cast<Gtk::Label*>(find(main_ids::kLoadFailureError));
  ASSERT_NE(error, nullptr);
  // Searches for the message inside the label, so other text around it is allowed.
  EXPECT_NE(error->get_text().find("Workspace folder unreadable"), std::string::npos) << error->get_text();
  saveBoth("main-window-load-failure", *window_);

  *failLoads_ = false;
  button(main_ids::kLoadFailureReload)->clicked();
  EXPECT_TRUE(showsProjects({"p-1", "p-2"}));
  // The panel has to go once a snapshot has arrived, not merely be covered by the projects.
  EXPECT_EQ(find(main_ids::kLoadFailure), nullptr);

  // Failing again with a snapshot on screen keeps the snapshot.
  *failLoads_ = true;
  scaffold_->restartWorkspaceSnapshot();
  pumpUntil([&] { return !scaffold_->notifier().isRefreshing(); });
  EXPECT_EQ(find(main_ids::kLoadFailure), nullptr);
  EXPECT_EQ(projectIdsShown(), (std::vector<std::string>{"p-1", "p-2"}));

  // Going to the sign-in from the panel signs out.
  window_.reset();
  scaffold_ = nullptr;
  // The flag is still set and a new window starts without a snapshot, so the failed load brings
  // the panel back.
  showWindow(1100);
  ASSERT_NE(waitForShown(main_ids::kLoadFailure, 20s), nullptr);
  button(main_ids::kLoadFailureLogin)->clicked();
  // The route is polled because signing out takes time. The session is checked as well, since
  // showing the sign-in alone would not prove that it ended.
  EXPECT_TRUE(pumpUntil([&] { return root_->navigator().currentRoute() == AppRoutes::kAuth; }));
  EXPECT_FALSE(h_.service->isSignedIn());
}

}  // namespace
}  // namespace lumora::ui
