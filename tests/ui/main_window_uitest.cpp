// The main window against the platform stand-in: sidebar width and sections.

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/offscreenwindow.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/native_platform_shell.h"
#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "runtime/http_server.h"
#include "session/auth_session_service.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "tools/support_debug_service.h"
#include "tools/tool_install_queue_service.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/app_routes.h"
#include "ui/dev_setup/dev_setup_section.h"
#include "ui/kestrix.h"
#include "ui/main_window/main_scaffold.h"
#include "ui/screen_background.h"
#include "ui/ui_harness.h"
#include "updates/app_version_check_service.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    g_setenv("HOME", home_.path().c_str(), TRUE);
    test::setThemeName("Adwaita");
    theme_ = std::make_shared<ThemeController>(std::make_unique<SystemBrightness>(nullptr));
    h_.platform.seedDefaultAccount();
    h_.signInWithStoredSession();
    workspace::DeveloperWorkspaceService::Options options;
    options.rootDirectory = workspaceRoot_.path();
    options.appVersion = [] { return std::string("1.4.2"); };
    auto session = h_.service;
    workspace::connectWorkspaceToSession(options, [session]() -> session::AuthSessionService& { return *session; });
    workspace_ = std::make_shared<workspace::DeveloperWorkspaceService>(
        std::make_shared<runtime::PreferenceStore>(prefs_.path()), std::make_shared<runtime::ProcessRunner>(), options);
    // Not a first run: the tools were checked before.
    runtime::runUntilComplete(workspace_->persistToolStatuses({}));
    // The settings section takes the process's services.
    auto& registry = app::di();
    registry.resetForTesting();
    registry.registerSingleton(h_.service);
    registry.registerSingleton(workspace_);
    registry.registerSingleton(std::make_shared<updates::AppVersionCheckService>());
    registry.registerSingleton<app::UrlLauncher>(h_.browser);
  }
  void TearDown() override {
    window_.reset();
    app::di().resetForTesting();
    theme_.reset();
    test::pumpPending();
    g_setenv("HOME", savedHome_.c_str(), TRUE);
  }

  void showWindow(int width) {
    MainScaffoldServices services;
    services.auth = h_.service;
    services.workspace = workspace_;
    services.queue = queue_;
    services.urlLauncher = h_.browser;
    services.support = std::make_shared<tools::SupportDebugService>();
    services.shell = std::make_shared<app::NativePlatformShell>();
    auto routes = AppRoutes::placeholderBuilders();
    routes[AppRoutes::kHome] = [this, services]() -> Gtk::Widget* {
      scaffold_ = Gtk::make_managed<MainScaffold>(services, defaultSection);
      return Gtk::make_managed<ScreenBackground>(*scaffold_);
    };
    window_ = std::make_unique<Gtk::OffscreenWindow>();
    root_ = Gtk::make_managed<Kestrix>(theme_, routes);
    root_->set_size_request(width, 700);
    window_->add(*root_);
    window_->show_all();
    ASSERT_TRUE(pumpUntil([this] { return root_->firstFrameDrawn(); }));
    root_->navigator().pushReplacementNamed(AppRoutes::kHome);
    ASSERT_TRUE(pumpUntil([this] { return scaffold_ != nullptr && find(main_ids::kSidebar) != nullptr; }, 20s));
  }

  Gtk::Widget* find(const std::string& id) { return findByAccessibilityId(*window_, id); }
  Gtk::Button* button(const std::string& id) { return dynamic_cast<Gtk::Button*>(find(id)); }
  std::string pageTitle() {
    auto* label = dynamic_cast<Gtk::Label*>(find(main_ids::kPageTitle));
    return label ? label->get_text() : "";
  }
  int projectListCalls() {
    return h_.platform.count("GET", "/my/organizations/" + *h_.service->selectedOrganizationId() + "/projects");
  }
  void screenshot(const std::string& name) {
    pumpUntil([] { return false; }, 300ms);
    window_->queue_draw();
    test::pumpPending();
    if (auto pixbuf = window_->get_pixbuf()) pixbuf->save(test::uiArtifactsDir() + "/" + name + ".png", "png");
  }

  std::string savedHome_ = g_getenv("HOME") ? g_getenv("HOME") : "";
  test::TempDir home_{"lumora-home-XXXXXX"};
  test::TempDir workspaceRoot_{"lumora-root-XXXXXX"};
  test::TempDir prefs_{"lumora-prefs-XXXXXX"};
  test::PlatformSessionHarness h_;
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace_;
  std::shared_ptr<tools::ToolInstallQueueService> queue_ = std::make_shared<tools::ToolInstallQueueService>();
  std::shared_ptr<ThemeController> theme_;
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  Kestrix* root_ = nullptr;
  MainScaffold* scaffold_ = nullptr;
};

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
    screenshot(c.compact ? "main-window-compact-light" : "main-window-light");
    window_.reset();
  }
}

TEST_F(MainWindow, SectionsSwitchAndProjectsRefreshOnlyWhenComingBack) {
  showWindow(1100);
  ASSERT_TRUE(pumpUntil([&] { return scaffold_->notifier().snapshot().has_value(); }, 20s));
  button("local-tab-settings")->clicked();
  EXPECT_EQ(scaffold_->section(), DesktopSection::settings);
  EXPECT_EQ(pageTitle(), "Einstellungen");
  const int before = projectListCalls();
  button("local-tab-projects")->clicked();
  ASSERT_TRUE(pumpUntil([&] { return projectListCalls() == before + 1; }));
  button("local-tab-projects")->clicked();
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
  button("local-tab-projects")->clicked();
}

}  // namespace
}  // namespace lumora::ui
