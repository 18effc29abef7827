// The settings: every row against the platform stand-in and real services on a fake machine
// (a private PATH of recording programs, a private HOME), the organization switcher, the
// default-tool chooser, the workspace root with a stubbed folder picker, the version check
// against a loopback manifest and the support report.

#include <gdkmm/pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/overlay.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_version_info.h"
#include "app/build_settings.h"
#include "app/locale.h"
#include "app/native_platform_shell.h"
#include "app/service_registry.h"
#include "l10n/app_localizations.h"
#include "l10n/local_client_messages.h"
#include "runtime/app_logger.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "tools/command_recorder.h"
#include "ui/accessibility.h"
#include "ui/app_colors.h"
#include "ui/app_navigator.h"
#include "ui/app_theme.h"
#include "ui/bottom_notification.h"
#include "ui/global_keys.h"
#include "ui/screen_background.h"
#include "ui/settings/directory_picker.h"
#include "ui/settings/settings_content.h"
#include "ui/settings/settings_helpers.h"
#include "ui/settings/settings_screen.h"
#include "ui/settings/settings_widgets.h"
#include "ui/ui_harness.h"
#include "ui/widgets/organization_logo.h"
#include "ui/widgets/organization_switcher_dialog.h"
#include "ui/widgets/version_check_result_dialog.h"
#include "updates/app_update_service.h"
#include "updates/app_version_check_service.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::ui {
namespace {

using namespace std::chrono_literals;
using runtime::Json;
using runtime::runUntilComplete;
using test::CommandRecorder;
using test::pumpPending;
using test::pumpUntil;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;
namespace sid = settings_ids;

// Registration happens during static initialization, before the tests run. GoogleTest takes
// ownership of the environment, so nothing here deletes it; the constant exists only to give the
// call a place at namespace scope.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

// Expectations that go through this lookup compare against the language systemLanguage() picks, so
// they hold whatever locale the test run has.
const l10n::AppLocalizations& texts() { return l10n::AppLocalizations::of(l10n::systemLanguage()); }

// ---- Rules without widgets ------------------------------------------------------------------

TEST(SettingsRules, AvatarInitials) {
  struct Case {
    const char* name;
    const char* initials;
  };
  // Two words give their first letters, and a hyphen or a dot separates words too:
  // "jean-luc.picard x" yields J and L, and the later words are ignored. A single word gives its
  // first two letters ("madonna" becomes MA), or one if it has no more. Surrounding spaces don't
  // count, and a name with no letters at all falls back to "CV".
  for (const Case& c : {Case{"Ada Lovelace", "AL"}, Case{"jean-luc.picard x", "JL"}, Case{"q", "Q"},
                        Case{"madonna", "MA"}, Case{"--- . !", "CV"}, Case{"", "CV"}, Case{"  ada  ", "AD"}}) {
    EXPECT_EQ(settings::initialsOf(c.name), c.initials) << c.name;
  }
  // No user at all and a user with an empty name are different cases: the first gives "U", the
  // second the "CV" fallback. The e-mail address is not used to make up initials.
  EXPECT_EQ(settings::initialsFromUser(std::nullopt), "U");
  EXPECT_EQ(settings::initialsFromUser(session::AuthenticatedUser{"ada@example.org", "", std::nullopt}), "CV");
}

TEST(SettingsRules, LanguageNamesHowItWasChosen) {
  const auto& german = l10n::AppLocalizations::of(l10n::Language::de);
  const auto& french = l10n::AppLocalizations::of(l10n::Language::fr);
  // Japanese has no translation, so the search moves on to the second preference. The message
  // names the full locale that matched, "fr_CH.UTF-8", and not just the language.
  EXPECT_EQ(settings::languageDescription({"ja_JP.UTF-8", "fr_CH.UTF-8"}),
            french.localSettingsLanguageFromSystem("Français", "fr_CH.UTF-8"));
  // When no preference matches, German is used and the message names the first locale that was
  // asked for. With an empty list there is nothing to name, so "C" takes its place in the next
  // check.
  EXPECT_EQ(settings::languageDescription({"ja_JP.UTF-8"}),
            german.localSettingsLanguageFallback("Deutsch", "ja_JP.UTF-8"));
  EXPECT_EQ(settings::languageDescription({}), german.localSettingsLanguageFallback("Deutsch", "C"));
}

// ---- The machine, the platform and the screen ------------------------------------------------

// Answers the folder picker in the user's place.
class PickerStub : public DirectoryPicker {
 public:
  // The coroutine never suspends, so the answer is ready as soon as the task runs. Both arguments
  // are recorded before answering, which lets a test check where the picker was opened even when
  // the answer is a cancellation.
  runtime::Task<std::optional<std::string>> pickDirectory(Gtk::Widget&, std::string startDirectory,
                                                          std::string prompt) override {
    starts.push_back(startDirectory);
    prompts.push_back(prompt);
    co_return answer;
  }
  // An empty optional plays the user cancelling. The value is copied out on each call, so it stays
  // in force until a test assigns another.
  std::optional<std::string> answer;
  Strings starts;
  Strings prompts;
};

// The homepage on a loopback port with the application's manifest.
class Homepage {
 public:
  Homepage() : setting_("HOMEPAGE_BASE_URL", server_.baseUrl()) {
    // The request is counted before the delay in answer(), so a second check would show up in the
    // count even while the first one is still waiting. The handler itself is no coroutine: it
    // passes copies of status and body to one, and those copies live in the coroutine's frame
    // across the sleep.
    server_.route("GET", "/local-client-version.json", [this](runtime::HttpServerRequest) {
      ++requests;
      return answer(status, body);
    });
  }
  static runtime::Task<runtime::HttpServerResponse> answer(int status, std::string body) {
    // Slow enough that a second tap lands while the first check runs.
    co_await runtime::sleepFor(150ms);
    co_return runtime::HttpServerResponse::text(status, std::move(body), "application/json");
  }
  // Switches the server from 404 to a manifest with one Linux package. The label joins version and
  // build, so publish("1.5.0", 17) announces "1.5.0-17".
  void publish(const std::string& version, int build) {
    Json asset = {{"platform", "linux"},
                  {"arch", "x64"},
                  {"installer_type", "deb"},
                  {"file_name", "kestrix.deb"},
                  {"url", "https://downloads.example/kestrix.deb"},
                  {"sha256", "abcdef"},
                  {"size_bytes", 10}};
    status = 200;
    body = Json{{"version", version},
                {"build", build},
                {"label", version + "-" + std::to_string(build)},
                {"assets", Json::array({asset})}}
               .dump();
  }
  // Until publish() is called the manifest counts as missing.
  int status = 404;
  std::string body;
  int requests = 0;

 private:
  // Must stay declared before setting_: members are initialized in declaration order, and the
  // constructor reads baseUrl() from this server to initialize setting_. Port 0 lets the system
  // pick a free port, so parallel runs don't collide.
  runtime::HttpServer server_{"127.0.0.1", 0};
  app::ScopedSettingOverride setting_;
};

// Builds a signed-in session, a real workspace service and an offscreen window for each test, all
// on a private home and PATH. Tests fill the overlay through showContent() or by hand, then find
// widgets by accessibility id, act on them and pump the main loop until the expected state
// appears. Shared state such as PATH, the version info and the two root keys is process-wide, so
// TearDown() has to undo what SetUp() and the test changed.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::setThemeName("Adwaita");
    AppColors::resetForTesting();
    theme_ = std::make_shared<ThemeController>(std::make_unique<SystemBrightness>(nullptr));
    app::AppVersionInfo::resetForTesting();
    app::AppVersionInfo::initializeFrom({"1.4.2", "17"});
    // The value is copied into a string at once, because the pointer from g_getenv may become
    // invalid when the variable is set below. An unset PATH is remembered as empty.
    const char* path = g_getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    // From here on only programs placed in bin_ can be found by name, so editors or a git
    // installed on the host cannot influence a test. The few system tools needed are linked in
    // below; "sleep", for example, is used by the git hook in the workspace root test.
    g_setenv("PATH", bin_.path().c_str(), TRUE);
    for (const char* tool : {"which", "cat", "find", "wc", "sleep"}) {
      fs::create_symlink(std::string("/usr/bin/") + tool, bin_.file(tool));
    }
    // Stands in for the desktop's opener: calls land in this recorder, where tests read their
    // arguments, and no real file manager starts.
    xdgOpen_ = std::make_unique<CommandRecorder>(bin_.path(), "xdg-open");

    harness_.signInWithStoredSession();
    harness_.browser->follow = false;
    workspace::DeveloperWorkspaceService::Options options;
    options.rootDirectory = root_.path();
    options.probeTimeLimit = 5s;
    options.appVersion = [] { return std::string("1.4.2"); };
    workspace_ = std::make_shared<workspace::DeveloperWorkspaceService>(
        harness_.preferences, std::make_shared<runtime::ProcessRunner>(), options);
    // Run to completion before any widget exists, so the content starts from a workspace service
    // that has already read the stored preferences.
    runUntilComplete(workspace_->initialize());
    // The result dialog installs through the process's update service.
    if (!app::di().isRegistered<updates::AppUpdateService>()) {
      // The registry outlives the fixture, so the check above keeps a later test in the same
      // process from registering a second time. The callback does nothing.
      app::di().registerSingleton(
          std::make_shared<updates::AppUpdateService>(std::make_shared<runtime::HttpClient>(), [](int) {}));
    }
    // An offscreen window is laid out and drawn like a normal one but never appears on the
    // display, and snapshot() can read its pixels back directly.
    window_ = std::make_unique<Gtk::OffscreenWindow>();
    overlay_ = Gtk::make_managed<Gtk::Overlay>();
    overlay_->set_size_request(1000, 900);
    notices_ = Gtk::make_managed<NoticeArea>();
    overlay_->add_overlay(*notices_);
    // Notices raised through the global key now land in this overlay, where takeNotices() finds
    // them. TearDown() detaches the area again before the window destroys it.
    rootScaffoldMessengerKey.attach(notices_);
    window_->add(*overlay_);
  }

  // The order matters. The keys let go of their widgets while those still exist, dialogs a test
  // left open are hidden, and only then does the window go, taking its managed children along. The
  // pump after that lets queued work finish while the theme controller, the session and the
  // temporary directories are still there.
  void TearDown() override {
    rootScaffoldMessengerKey.detach(notices_);
    rootNavigatorKey.detach(navigator_);
    for (auto* window : Gtk::Window::list_toplevels()) {
      if (window != window_.get() && window->get_visible()) window->hide();
    }
    window_.reset();
    pumpPending();
    theme_.reset();
    g_setenv("PATH", savedPath_.c_str(), TRUE);
    app::AppVersionInfo::resetForTesting();
  }

  // The session, workspace, browser and picker are the fixture's own objects, so a test can steer
  // them and see what the content did. The version check, the shell and the HTTP client are made
  // anew on every call.
  SettingsContent::Services services() {
    SettingsContent::Services services;
    services.session = harness_.service;
    services.workspace = workspace_;
    services.versionCheck = std::make_shared<updates::AppVersionCheckService>();
    services.urlLauncher = harness_.browser;
    services.shell = std::make_shared<app::NativePlatformShell>();
    services.directoryPicker = picker_;
    services.http = std::make_shared<runtime::HttpClient>();
    services.supportDirectory = home_.path() + "/.config/corvane-platform/support";
    return services;
  }

  // The content as the main window shows it (its own actions), once its tools are loaded.
  SettingsContent& showContent(SettingsContent::Actions actions = {}) {
    // A missing sign-out action is replaced by a counter, so choosing logout in such a test leaves
    // the session alone. The other actions stay empty if not given, and the content then uses its
    // own behaviour.
    if (!actions.signOut) actions.signOut = [this] { ++signOuts_; };
    content_ = Gtk::make_managed<SettingsContent>(std::move(actions), services());
    // An overlay holds one main child, so a test that calls this again must first take the old
    // child out with overlay_->remove(), as the screenshot test does.
    overlay_->add(*Gtk::make_managed<ScreenBackground>(*content_));
    window_->show_all();
    EXPECT_TRUE(pumpUntil([this] { return !content_->loadingTools(); }));
    pumpPending();
    return *content_;
  }

  // An editor's command-line program on PATH.
  void install(const std::string& key) { CommandRecorder(bin_.path(), key); }

  Gtk::Widget* find(const std::string& id) { return findByAccessibilityId(*window_, id); }
  // A missing label yields a marker such as "<no user-name>" for the id "user-name", so a failed
  // comparison shows that the widget was absent. An expected empty string therefore also proves
  // that the label exists.
  std::string text(const std::string& id) {
    auto* label = dynamic_cast<Gtk::Label*>(find(id));
    return label != nullptr ? label->get_text().raw() : "<no " + id + ">";
  }
  bool shown(const std::string& id) {
    auto* widget = find(id);
    return widget != nullptr && widget->is_visible();
  }
  // Waits for the content's next build.
  void settle() {
    pumpPending();
    // The condition is never true, so this always runs the loop for the full 30 ms. Tests use it
    // before checking that something did not happen, where there is no event to wait for.
    pumpUntil([] { return false; }, 30ms);
  }

  // Activates the entry without popping the menu up. A failed ASSERT here leaves only this helper,
  // not the test that called it, so the test goes on with the failure recorded.
  void chooseFromMenu(const std::string& menuId, const std::string& entryId) {
    auto* button = dynamic_cast<Gtk::MenuButton*>(find(menuId));
    ASSERT_NE(button, nullptr) << menuId;
    auto* menu = button->get_popup();
    ASSERT_NE(menu, nullptr) << menuId;
    auto* entry = dynamic_cast<Gtk::MenuItem*>(findByAccessibilityId(*menu, entryId));
    ASSERT_NE(entry, nullptr) << entryId;
    entry->activate();
  }
  // The row must accept the tap: tap() returning false is a failure here. Tests that expect a row
  // to refuse call tap() on it themselves.
  void tapRow(const std::string& rowId) {
    auto* row = dynamic_cast<settings::ActionRow*>(find(rowId));
    ASSERT_NE(row, nullptr) << rowId;
    ASSERT_TRUE(row->tap()) << rowId;
  }

  // Every notice shown or waiting, in order; they are closed on the way.
  Strings takeNotices() {
    Strings seen;
    // The limit keeps a notice that never closes from hanging the test. Hiding the current notice
    // brings up the next waiting one, which the pump at the start of the next round makes visible.
    for (int i = 0; i < 10; ++i) {
      pumpPending();
      auto* message = dynamic_cast<Gtk::Label*>(find(notice_ids::kMessage));
      if (message == nullptr) break;
      seen.push_back(message->get_text());
      notices_->hideCurrent();
    }
    return seen;
  }

  template <typename T>
  T* dialog(const std::string& id) {
    // Dialogs are toplevel windows of their own, so the search goes beyond window_. The result is
    // null if no widget of the type turned up in time. One that was found but never became visible
    // is still returned.
    T* found = nullptr;
    pumpUntil([&] {
      found = dynamic_cast<T*>(findByAccessibilityIdInToplevels(id));
      return found != nullptr && found->get_visible();
    });
    return found;
  }

  void snapshot(const std::string& name) {
    settle();
    // The redraw is requested explicitly and then given 100 ms, because the pixbuf holds whatever
    // was drawn last and would otherwise miss the latest change.
    window_->queue_draw();
    pumpUntil([] { return false; }, 100ms);
    auto pixbuf = window_->get_pixbuf();
    ASSERT_TRUE(pixbuf);
    pixbuf->save(test::uiArtifactsDir() + "/" + name + ".png", "png");
  }

  // A dialog as it is drawn on the (virtual) screen.
  void snapshotDialog(Gtk::Window& dialog, const std::string& name) {
    pumpUntil([] { return false; }, 150ms);
    // Unlike the offscreen window, a dialog has no pixbuf of its own, so its pixels are read from
    // the GDK window. That window exists only once the dialog is realized, and the wait above
    // gives it time to paint.
    auto gdkWindow = dialog.get_window();
    ASSERT_TRUE(gdkWindow);
    auto pixbuf = Gdk::Pixbuf::create(gdkWindow, 0, 0, gdkWindow->get_width(), gdkWindow->get_height());
    ASSERT_TRUE(pixbuf);
    pixbuf->save(test::uiArtifactsDir() + "/" + name + ".png", "png");
  }

  // Declared first so that the private home is in place before the session harness and the
  // services are constructed, and is removed only after they are gone.
  test::TempHome home_;
  test::TempDir bin_{"lumora-bin-XXXXXX"};
  test::TempDir root_{"lumora-root-XXXXXX"};
  std::string savedPath_;
  std::unique_ptr<CommandRecorder> xdgOpen_;
  test::PlatformSessionHarness harness_;
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace_;
  std::shared_ptr<PickerStub> picker_ = std::make_shared<PickerStub>();
  std::shared_ptr<ThemeController> theme_;
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  // The raw pointers from here on refer to managed widgets. Their container owns them, so they
  // dangle once it drops them or the window is destroyed; none may be deleted here.
  Gtk::Overlay* overlay_ = nullptr;
  NoticeArea* notices_ = nullptr;
  AppNavigator* navigator_ = nullptr;
  SettingsContent* content_ = nullptr;
  int signOuts_ = 0;
};

// ---- Rows -------------------------------------------------------------------------------------

TEST_F(SettingsTest, RowsShowTheAccountTheWorkspaceAndTheBuild) {
  // The avatar the backend names is served; it replaces the initials once loaded.
  auto png = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 16, 16);
  png->fill(0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  // The image is encoded in memory, so the test needs no picture file. PNG data contains zero
  // bytes, which is why the string is built with an explicit size; the buffer belongs to the
  // caller and is released with g_free.
  png->save_to_buffer(buffer, size, "png");
  std::string avatar(buffer, size);
  g_free(buffer);
  // The route must exist before showContent(), since the content asks for the avatar by itself.
  // The lambda holds its own copy of the bytes.
  harness_.platform.addRoute("GET", "/media/avatars/ada.png", [avatar](const auto&, const auto&) {
    auto response = runtime::HttpServerResponse::text(200, avatar, "image/png");
    return response;
  });
  install("code");

  auto& content = showContent();
  EXPECT_EQ(text(sid::kUserName), "Ada Lovelace");
  EXPECT_EQ(text(sid::kUserEmail), "ada@example.org");
  auto* badge = dynamic_cast<PictureBadge*>(find(sid::kUserAvatar));
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->letters(), "AL");
  EXPECT_TRUE(pumpUntil([&] {
    // Looked up again on every try, because the content may rebuild its rows and replace the
    // badge; the pointer taken earlier could then refer to a widget that no longer exists.
    auto* now = dynamic_cast<PictureBadge*>(find(sid::kUserAvatar));
    return now != nullptr && now->showsPicture();
  }));

  EXPECT_EQ(text(sid::kOrganizationName), "Acme");
  EXPECT_EQ(text(sid::kOrganizationLine), l10n::LocalClientMessages::organizationProjectLine(texts(), "owner", 2));
  // The stored default ("cursor") is not installed: the row names none.
  EXPECT_EQ(content.defaultToolKey(), "cursor");
  // The row is there because "code" is installed, yet its subtitle is empty because the stored
  // default is another tool.
  EXPECT_EQ(text(std::string(sid::kDefaultToolRow) + "-title"), texts().localSettingsDefaultTool());
  EXPECT_EQ(text(std::string(sid::kDefaultToolRow) + "-subtitle"), "");
  // Without a stored root the content shows the suggested folder below the private home, not the
  // directory in root_ that SetUp() passed in the options.
  EXPECT_EQ(text(std::string(sid::kWorkspaceRootRow) + "-subtitle"), home_.path() + "/Documents/Lumora");
  EXPECT_EQ(text(std::string(sid::kCheckForUpdatesRow) + "-subtitle"),
            texts().localSettingsAppVersionLabel("1.4.2-17"));
  EXPECT_EQ(text(std::string(sid::kLanguageRow) + "-subtitle"),
            settings::languageDescription(app::preferredLocalesFromEnvironment()));
  EXPECT_EQ(text(std::string(sid::kAboutEnvironment) + "-subtitle"), "prod");
  EXPECT_EQ(text(std::string(sid::kAboutVersion) + "-subtitle"), "1.4.2");
  EXPECT_EQ(text(std::string(sid::kAboutBuild) + "-subtitle"), "17");

  // Logout is the main window's own action here.
  chooseFromMenu(sid::kUserMenu, sid::kLogout);
  EXPECT_EQ(signOuts_, 1);

  // A session that lost its user: the card says so and the organization block goes.
  runUntilComplete(harness_.service->logout(false));
  EXPECT_TRUE(pumpUntil([&] { return text(sid::kUserName) == texts().localSettingsNotSignedIn(); }));
  EXPECT_EQ(find(sid::kUserEmail), nullptr);
  EXPECT_EQ(find(sid::kOrganizationRow), nullptr);
  EXPECT_EQ(dynamic_cast<PictureBadge*>(find(sid::kUserAvatar))->letters(), "U");
}

TEST_F(SettingsTest, PlaceholderWhileToolsLoadThenNoRowWithoutInstalledTools) {
  // Built by hand because showContent() waits until the tools are loaded, and the state before
  // that is the point here. The test does not pump the main loop before the next two checks, so
  // loading cannot have finished yet.
  content_ = Gtk::make_managed<SettingsContent>(SettingsContent::Actions{[] {}, {}, {}}, services());
  overlay_->add(*content_);
  window_->show_all();
  EXPECT_TRUE(content_->loadingTools());
  EXPECT_NE(find("SettingsActionRowLoadingSkeleton"), nullptr);
  ASSERT_TRUE(pumpUntil([this] { return !content_->loadingTools(); }));
  settle();
  EXPECT_EQ(find("SettingsActionRowLoadingSkeleton"), nullptr);
  // No editor was installed in the private PATH, so the whole row is left out, while the rows that
  // don't depend on tools stay.
  EXPECT_EQ(find(sid::kDefaultToolRow), nullptr);
  EXPECT_NE(find(sid::kWorkspaceRootRow), nullptr);
}

TEST_F(SettingsTest, StandaloneSignOutEndsTheSessionAndLeavesEveryScreenForSignIn) {
  // Returns a route builder that makes a fresh label on each call, marked with the given id. Only
  // the pointer is captured, which is enough because the ids passed are string literals.
  auto placeholder = [](const char* id) {
    return [id]() -> Gtk::Widget* {
      auto* label = Gtk::make_managed<Gtk::Label>(id);
      setAccessibilityId(*label, id);
      return label;
    };
  };
  std::map<std::string, RouteBuilder> routes{
      {"/", placeholder("AuthScreen")},
      {"/home", placeholder("MainScaffold")},
      {"/settings", [this]() -> Gtk::Widget* { return Gtk::make_managed<SettingsScreen>(services()); }},
  };
  navigator_ = Gtk::make_managed<AppNavigator>(routes, "/home");
  // Navigation through the global key now reaches this navigator. TearDown() detaches it before
  // the window destroys the widget.
  rootNavigatorKey.attach(navigator_);
  overlay_->add(*navigator_);
  window_->show_all();
  // Settings is pushed on top of "/home", so two routes are open when the user signs out.
  navigator_->pushNamed("/settings");
  ASSERT_TRUE(pumpUntil([this] { return find("SettingsScreen") != nullptr; }));
  EXPECT_EQ(text("settings-screen-title"), texts().localTabSettings());

  chooseFromMenu(sid::kUserMenu, sid::kLogout);
  // The exact comparison shows that both earlier routes were dropped: a remaining "/home" below
  // the sign-in screen would fail it.
  EXPECT_TRUE(pumpUntil([this] { return navigator_->routeStack() == Strings{"/"}; }));
  EXPECT_FALSE(harness_.service->isSignedIn());
  EXPECT_FALSE(harness_.service->accessToken());
}

// ---- Organization -----------------------------------------------------------------------------

TEST_F(SettingsTest, StandaloneSwitchSelectsTheChosenOrganizationAndRestoresOnFailure) {
  // No switcher action is passed, so the organization row opens the content's own dialog.
  showContent();
  namespace oid = organization_switcher_ids;
  dynamic_cast<Gtk::Button*>(find(sid::kOrganizationRow))->clicked();
  auto* switcher = dialog<OrganizationSwitcherDialog>(oid::kDialog);
  ASSERT_NE(switcher, nullptr);
  EXPECT_EQ(switcher->shownOrganizationIds(), (Strings{"org-1", "org-2"}));
  EXPECT_NE(findByAccessibilityId(*switcher, oid::kSelectedMark), nullptr);
  snapshotDialog(*switcher, "settings_organization_switcher_light");
  auto* search = dynamic_cast<Gtk::Entry*>(findByAccessibilityId(*switcher, oid::kSearch));
  // The search ignores case and surrounding spaces, so this finds Globex, the organization with
  // the id "org-2".
  search->set_text("  GLOB ");
  EXPECT_EQ(switcher->shownOrganizationIds(), (Strings{"org-2"}));
  search->set_text("zzz");
  EXPECT_NE(findByAccessibilityId(*switcher, oid::kNoResults), nullptr);
  search->set_text("member");  // roles match too
  EXPECT_EQ(switcher->shownOrganizationIds(), (Strings{"org-2"}));
  dynamic_cast<Gtk::Button*>(findByAccessibilityId(*switcher, std::string(oid::kEntryPrefix) + "org-2"))->clicked();
  EXPECT_TRUE(pumpUntil([this] { return text(sid::kOrganizationName) == "Globex"; }));
  EXPECT_EQ(harness_.service->selectedOrganizationId(), "org-2");
  // The project list was exchanged along with the selection: the first organization had two
  // projects, this one has one.
  ASSERT_EQ(harness_.service->projects().size(), 1u);

  // A new organization whose projects cannot be loaded: the switch is undone, not kept
  // with the projects of the one before.
  harness_.platform.account.organizations.push_back(
      Json{{"id", "org-3"}, {"name", "Initech"}, {"slug", "initech"}, {"role", "member"}});
  // The row is insensitive while a switch is still running, so the next one waits until it can be
  // used again. The null check covers a moment when the row is being rebuilt.
  pumpUntil([this] { return find(sid::kOrganizationRow) != nullptr && find(sid::kOrganizationRow)->is_sensitive(); });
  dynamic_cast<Gtk::Button*>(find(sid::kOrganizationRow))->clicked();
  switcher = dialog<OrganizationSwitcherDialog>(oid::kDialog);
  ASSERT_NE(switcher, nullptr);
  // The organization added on the platform is listed without a new sign-in, so opening the
  // switcher shows the current list.
  EXPECT_EQ(switcher->shownOrganizationIds(), (Strings{"org-1", "org-2", "org-3"}));
  switcher->choose("org-3");
  EXPECT_TRUE(pumpUntil([this] { return find(notice_ids::kMessage) != nullptr; }));
  EXPECT_EQ(takeNotices(), Strings{texts().localSettingsOrganizationSwitchFailed()});
  EXPECT_EQ(harness_.service->selectedOrganizationId(), "org-2");
  EXPECT_TRUE(pumpUntil([this] { return find(sid::kOrganizationRow)->is_sensitive(); }));
  EXPECT_EQ(text(sid::kOrganizationName), "Globex");
  // An ASSERT, because the next line reads the first element. The id proves that the list holds
  // Globex's own project and not just the right number of entries.
  ASSERT_EQ(harness_.service->projects().size(), 1u);
  EXPECT_EQ(harness_.service->projects()[0].id, "p-9");
}

TEST_F(SettingsTest, MainWindowSwitcherActionReplacesTheOwnDialog) {
  int switcherRuns = 0;
  // The empty first action is filled in by showContent(); the second one takes over choosing an
  // organization.
  showContent(SettingsContent::Actions{{}, [&] { ++switcherRuns; }, {}});
  dynamic_cast<Gtk::Button*>(find(sid::kOrganizationRow))->clicked();
  // Gives a wrongly opened dialog time to appear before the check that there is none.
  settle();
  EXPECT_EQ(switcherRuns, 1);
  EXPECT_EQ(findByAccessibilityIdInToplevels(organization_switcher_ids::kDialog), nullptr);
}

// ---- Default tool -----------------------------------------------------------------------------

TEST_F(SettingsTest, DefaultToolChosenAmongInstalledEditorsWhichFollowNewInstalls) {
  auto& content = showContent();
  EXPECT_EQ(find(sid::kDefaultToolRow), nullptr);

  // An editor installed later: the tool statuses change and the row appears.
  install("code");
  // Reloading runs programs and finishes later, so the row is waited for and not checked right
  // away.
  content.reloadLaunchTools();
  ASSERT_TRUE(pumpUntil([this] { return find(sid::kDefaultToolRow) != nullptr; }));

  chooseFromMenu(sid::kDefaultToolMenu, sid::kDefaultToolSelect);
  auto* chooser = dialog<settings::DefaultToolDialog>(settings::ids::kDefaultToolDialog);
  ASSERT_NE(chooser, nullptr);
  // The default ("cursor") is not installed: no tile is chosen.
  EXPECT_EQ(chooser->chosenKey(), "");
  auto* tile = dynamic_cast<settings::DefaultToolOptionTile*>(
      findByAccessibilityId(*chooser, std::string(settings::ids::kDefaultToolTilePrefix) + "code"));
  ASSERT_NE(tile, nullptr);
  tile->clicked();
  EXPECT_TRUE(tile->chosen());
  snapshotDialog(*chooser, "settings_default_tool_dialog_light");
  EXPECT_EQ(content.defaultToolKey(), "cursor") << "a tap only moves the choice";
  dynamic_cast<Gtk::Button*>(findByAccessibilityId(*chooser, settings::ids::kDefaultToolSave))->clicked();
  EXPECT_TRUE(pumpUntil([&] { return content.defaultToolKey() == "code"; }));
  // Saving has to reach the stored preference as well as the content's own state. The row then
  // shows the tool's display name, "VS Code", and not its key.
  EXPECT_EQ(harness_.preferences->getString(workspace::DeveloperWorkspaceService::kDefaultProjectToolKey), "code");
  EXPECT_TRUE(pumpUntil([this] { return text(std::string(sid::kDefaultToolRow) + "-subtitle") == "VS Code"; }));

  // The chooser reads the tools again when it opens: one installed since is offered.
  install("idea");
  chooseFromMenu(sid::kDefaultToolMenu, sid::kDefaultToolSelect);
  chooser = dialog<settings::DefaultToolDialog>(settings::ids::kDefaultToolDialog);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->chosenKey(), "code");
  EXPECT_NE(findByAccessibilityId(*chooser, std::string(settings::ids::kDefaultToolTilePrefix) + "idea"), nullptr);
  // Another tile is chosen and then the dialog is cancelled, so the checks below show that the
  // choice is dropped.
  dynamic_cast<Gtk::Button*>(
      findByAccessibilityId(*chooser, std::string(settings::ids::kDefaultToolTilePrefix) + "idea"))
      ->clicked();
  dynamic_cast<Gtk::Button*>(findByAccessibilityId(*chooser, settings::ids::kDefaultToolCancel))->clicked();
  settle();
  EXPECT_EQ(content.defaultToolKey(), "code");
  // The tool list read by the chooser stays in the content even though the dialog was cancelled:
  // "code" and "idea" are now both known.
  ASSERT_EQ(content.installedTools().size(), 2u);
  EXPECT_EQ(harness_.preferences->getString(workspace::DeveloperWorkspaceService::kDefaultProjectToolKey), "code");
}

// ---- Workspace root ---------------------------------------------------------------------------

TEST_F(SettingsTest, WorkspaceRootChangesThroughThePickerInEveryOutcome) {
  int restarts = 0;
  // The third action is called when the workspace root has changed; here it only counts.
  auto& content = showContent(SettingsContent::Actions{{}, {}, [&] { ++restarts; }});
  const std::string suggested = home_.path() + "/Documents/Lumora";
  const std::string lockPath = harness_.preferences->directory() + "/preferences.json.lock";

  struct Case {
    const char* name;
    std::optional<std::string> answer;
    // "git" exits with this code (a failing hook step); none: no git at all.
    std::optional<int> gitExit;
    bool storeFails;
    std::string expectedRoot;
    Strings notices;
    int restarts;
  };
  const std::string chosen = root_.path() + "/work";
  const std::string other = root_.path() + "/other";
  // The cases build on each other and must keep their order. The root moves from the suggested
  // folder to "work", to "other" and back to the suggested one, and the restart count is a running
  // total: 0, 0, 1, 2, 3. An answer of blanks counts as a cancellation.
  const Case cases[] = {
      {"cancelled", std::nullopt, std::nullopt, false, suggested, {}, 0},
      {"blank", std::string("   "), std::nullopt, false, suggested, {}, 0},
      {"chosen", chosen, std::nullopt, false, chosen, {texts().localSettingsWorkspaceRootUpdated()}, 1},
      // The service logs a failed Git set-up and keeps the new root.
      {"hook step fails", other, 1, false, other, {texts().localSettingsWorkspaceRootUpdated()}, 2},
      // The store fails after the service took the new root in memory: nothing spins, the
      // row shows the root that holds now and the snapshot follows it.
      {"store fails", suggested, std::nullopt, true, suggested, {texts().localSettingsWorkspaceRootUpdateFailed()}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CommandRecorder> git;
    if (c.gitExit) {
      git.emplace(bin_.path(), "git");
      git->setExitCode(*c.gitExit);
      // Slows git down so that the spinner stays long enough to be seen. It relies on the "sleep"
      // link made in SetUp().
      git->setHook("sleep 0.3\n");
    }
    if (c.storeFails) {
      // A directory in place of the lock file cannot be opened for writing, so saving the
      // preferences fails. Unlike withdrawn file permissions, this also works when the tests run
      // as root.
      fs::remove(lockPath);
      fs::create_directories(lockPath);
    }
    picker_->answer = c.answer;
    chooseFromMenu(sid::kWorkspaceRootMenu, sid::kWorkspaceRootEdit);
    if (c.gitExit) {
      EXPECT_TRUE(pumpUntil([this] { return find(sid::kWorkspaceRootSpinner) != nullptr; }));
    }
    EXPECT_TRUE(pumpUntil([&] { return picker_->starts.size() > 0 && !content.workspaceRootBusy(); }));
    // The menu gives way to the spinner during the change, so its return shows that the row has
    // been rebuilt. The next case needs it there to choose from.
    pumpUntil([this] { return find(sid::kWorkspaceRootMenu) != nullptr; });
    settle();
    EXPECT_EQ(content.workspaceRoot(), c.expectedRoot);
    EXPECT_EQ(text(std::string(sid::kWorkspaceRootRow) + "-subtitle"), c.expectedRoot);
    EXPECT_EQ(find(sid::kWorkspaceRootSpinner), nullptr);
    EXPECT_EQ(takeNotices(), c.notices);
    // In the last case the restart still happens although saving failed, because the root in
    // memory did change.
    EXPECT_EQ(restarts, c.restarts);
    // Takes the program off PATH, so the next case again runs without git. Likewise the directory
    // is removed below, which lets the preferences create their lock file again.
    if (git) fs::remove(git->path());
    if (c.storeFails) fs::remove_all(lockPath);
  }
  EXPECT_EQ(picker_->prompts.back(), texts().localSettingsWorkspaceRootPickerPrompt());
  EXPECT_EQ(picker_->starts.back(), other) << "the picker starts at the current root";
  // After the last case the two disagree: the content shows the suggested folder, while the file
  // still holds "other" from the case before.
  EXPECT_EQ(harness_.preferences->getString(workspace::DeveloperWorkspaceService::kWorkspaceRootKey), other)
      << "the failed store left the file as it was";
}

TEST_F(SettingsTest, WorkspaceRootOpensInTheFileManagerAndCopies) {
  auto& content = showContent();
  const std::string root = content.workspaceRoot();
  // The second call fails. Decided by the call's number, not by a file changed after the first
  // call was recorded: that one may still be about to read its exit code.
  xdgOpen_->setHook("if [ \"$n\" -ge 2 ]; then exit 4; fi");
  chooseFromMenu(sid::kWorkspaceRootMenu, sid::kWorkspaceRootOpen);
  // The opener is a separate process, so its call is recorded some time after the menu entry was
  // activated. Calls are numbered from 1.
  ASSERT_TRUE(pumpUntil([this] { return xdgOpen_->callCount() == 1; }));
  EXPECT_EQ(xdgOpen_->arguments(1), Strings{root});
  EXPECT_TRUE(fs::is_directory(root)) << "made when missing";

  chooseFromMenu(sid::kWorkspaceRootMenu, sid::kWorkspaceRootOpen);
  EXPECT_TRUE(pumpUntil([this] { return find(notice_ids::kMessage) != nullptr; }));
  EXPECT_EQ(takeNotices(), Strings{l10n::LocalClientMessages::workspaceRootOpenFailureMessage(texts())});

  chooseFromMenu(sid::kWorkspaceRootMenu, sid::kWorkspaceRootCopy);
  // wait_for_text() runs the main loop itself until the clipboard answers, so no separate pump is
  // needed.
  EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), root);
  EXPECT_EQ(takeNotices(), Strings{texts().localSettingsWorkspaceRootCopied()});
}

// ---- Links and account ------------------------------------------------------------------------

TEST_F(SettingsTest, LinksAndTheAccountPageOpenInTheBrowserOrSayWhyNot) {
  showContent();
  app::ScopedSettingOverride frontend("CUSTOMER_FRONTEND_URL", "https://app.example/");
  struct Case {
    const char* name;
    std::function<void()> act;
    bool confirm;
    std::string url;
    std::string failure;
  };
  auto editUser = [this] { chooseFromMenu(sid::kUserMenu, sid::kUserEdit); };
  const Case cases[] = {
      {"web panel", [this] { tapRow(sid::kWebPanelRow); }, false, "https://app.example/",
       texts().localSettingsWebPanelOpenFailed()},
      {"wiki", [this] { tapRow(sid::kWikiRow); }, false, "https://app.example/wiki",
       texts().localSettingsWikiOpenFailed()},
      {"account", editUser, true, "https://app.example/settings", texts().localSettingsAccountOpenFailed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each action runs twice, first with a working browser and then with a failing one. The
    // address is recorded in both runs, so the count grows by one either way and only the notice
    // differs.
    for (bool fails : {false, true}) {
      harness_.browser->failToOpen = fails;
      const auto before = harness_.browser->openedUrls().size();
      c.act();
      if (c.confirm) {
        auto* confirmation = dialog<Gtk::Dialog>(sid::kEditUserDialog);
        ASSERT_NE(confirmation, nullptr);
        dynamic_cast<Gtk::Button*>(findByAccessibilityId(*confirmation, settings::ids::kConfirmOpen))->clicked();
      }
      ASSERT_TRUE(pumpUntil([&] { return harness_.browser->openedUrls().size() == before + 1; }));
      EXPECT_EQ(harness_.browser->openedUrls().back(), c.url);
      if (fails) {
        EXPECT_TRUE(pumpUntil([this] { return find(notice_ids::kMessage) != nullptr; }));
      }
      // When opening succeeded there is no event to wait for, so this leaves time for an
      // unexpected notice to show up.
      settle();
      EXPECT_EQ(takeNotices(), fails ? Strings{c.failure} : Strings{});
    }
  }
  // Cancelling the confirmation opens nothing.
  harness_.browser->failToOpen = false;
  const auto before = harness_.browser->openedUrls().size();
  editUser();
  auto* confirmation = dialog<Gtk::Dialog>(sid::kEditUserDialog);
  ASSERT_NE(confirmation, nullptr);
  dynamic_cast<Gtk::Button*>(findByAccessibilityId(*confirmation, settings::ids::kConfirmCancel))->clicked();
  settle();
  EXPECT_EQ(harness_.browser->openedUrls().size(), before);
}

// ---- Version check ------------------------------------------------------------------------------

TEST_F(SettingsTest, CheckForUpdatesShowsTheResultDialogOrTheFailureNotice) {
  // Created before showContent(), so the homepage setting already points to the loopback server
  // when the version check service is made.
  Homepage homepage;
  auto& content = showContent();
  namespace vid = version_check_ids;
  struct Case {
    const char* name;
    std::optional<std::string> version;  // none: the manifest is missing
    std::string title;
  };
  // SetUp() fixed the running version at 1.4.2 with build 17, and the manifest always carries
  // build 17. "1.5.0" is therefore newer and "1.4.2" the same, while the missing manifest leads to
  // a notice and no dialog.
  const Case cases[] = {
      {"newer", std::string("1.5.0"), texts().localUpdateAvailableTitle()},
      {"same", std::string("1.4.2"), texts().localVersionCheckUpToDateTitle()},
      {"missing", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    homepage.requests = 0;
    if (c.version) {
      homepage.publish(*c.version, 17);
    } else {
      // The case before left the server answering with 200, so the missing manifest has to be
      // restored explicitly.
      homepage.status = 404;
    }
    tapRow(sid::kCheckForUpdatesRow);
    // A second tap while the first check runs starts nothing.
    pumpPending();
    // The server holds its answer back for 150 ms, which keeps the check running while the further
    // attempts below are made.
    EXPECT_TRUE(content.checkingForUpdates());
    auto* row = dynamic_cast<settings::ActionRow*>(find(sid::kCheckForUpdatesRow));
    // The row may already have been replaced by its busy form, hence the null check. Whether the
    // tap is accepted doesn't matter, so its result is ignored.
    if (row != nullptr) row->tap();
    // Calling the method directly goes past the row, so the content itself has to refuse a second
    // check, not just its widget.
    content.checkForUpdates();
    EXPECT_TRUE(pumpUntil([this] { return find(sid::kCheckForUpdatesSpinner) != nullptr; }));
    if (c.version) {
      auto* result = dialog<Gtk::Dialog>(vid::kDialog);
      ASSERT_NE(result, nullptr);
      auto* title = dynamic_cast<Gtk::Label*>(findByAccessibilityId(*result, vid::kTitle));
      ASSERT_NE(title, nullptr);
      EXPECT_EQ(title->get_text(), c.title);
      EXPECT_TRUE(content.checkingForUpdates()) << "until the dialog closes";
      dynamic_cast<Gtk::Button*>(findByAccessibilityId(*result, vid::kCloseIcon))->clicked();
    }
    EXPECT_TRUE(pumpUntil([&] { return !content.checkingForUpdates(); }));
    settle();
    // The tap, the second tap and the direct call together led to one request.
    EXPECT_EQ(homepage.requests, 1);
    EXPECT_EQ(find(sid::kCheckForUpdatesSpinner), nullptr);
    EXPECT_EQ(takeNotices(), c.version ? Strings{} : Strings{texts().localVersionCheckFailed()});
  }
}

// ---- Support report -----------------------------------------------------------------------------

TEST_F(SettingsTest, DiagnosticsWriteAMaskedReportOfTheWholeAppAndShowItsFolder) {
  // One value that must be masked and one that must stay readable, so the report can be checked in
  // both directions.
  harness_.preferences->setString("developer_computer_agent_token", "agent-secret-1");
  harness_.preferences->setString("remote_development_network_access", "allInterfaces");
  // The tool status is stored by hand, which gives the report a known Git version although no git
  // is on the private PATH.
  runUntilComplete(workspace_->persistToolStatuses({[] {
    tools::DeveloperToolStatus git;
    git.executable = "git";
    git.name = "Git";
    git.installed = true;
    git.versionLabel = "2.39.2";
    return git;
  }()}));
  auto& content = showContent();
  // Puts a token in the log in two forms, as a query parameter and as a bearer header. It has to
  // be logged before the row is tapped, because the report includes the log.
  runtime::AppLogger::info("[Test] calling https://api.example/x?access_token=leaked-1 Authorization: Bearer leaked-2");

  tapRow(sid::kDiagnosticsRow);
  // Both conditions are needed: the report is written by the content, while the call to show the
  // folder is recorded by another process.
  ASSERT_TRUE(pumpUntil([&] { return !content.writingDiagnostics() && xdgOpen_->callCount() == 1; }));
  const std::string report = content.lastDiagnosticsReport();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(fs::path(report).parent_path(), home_.path() + "/.config/corvane-platform/support");
  // Masked to the nine permission bits, the mode must be exactly 0600: the owner may read and
  // write, and nobody else has access.
  EXPECT_EQ(fs::status(report).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(xdgOpen_->arguments(1), Strings{fs::path(report).parent_path().string()});
  const std::string body = test::readFile(report);
  // Keys stay visible and only their values are masked, so the report still tells that a token was
  // set. The German words are spelled out here and not taken from texts().
  for (const char* expected : {"App-Version: 1.4.2-17", "remote_development_network_access = allInterfaces",
                               "developer_computer_agent_token = [redacted]", "git: installiert – 2.39.2",
                               "Organisation: acme", "access_token=[redacted]", "Bearer [redacted]"}) {
    EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
  }
  // Finding the masks is not enough, since a secret could also appear in another place. The whole
  // report is searched for the planted values.
  for (const char* secret : {"agent-secret-1", "leaked-1", "leaked-2"}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(takeNotices(), Strings{texts().localSettingsDiagnosticsWritten()});
}

// ---- Screenshots ----------------------------------------------------------------------------------

TEST_F(SettingsTest, ScreenshotsOfTheSectionAndTheStandaloneScreen) {
  install("code");
  harness_.preferences->setString(workspace::DeveloperWorkspaceService::kDefaultProjectToolKey, "code");
  // SetUp() already initialized the service with the old default tool, so it is run again to pick
  // up the preference set above.
  runUntilComplete(workspace_->initialize());
  for (const char* theme : {"Adwaita", "Adwaita-dark"}) {
    test::setThemeName(theme);
    const std::string suffix = std::string(theme) == "Adwaita" ? "light" : "dark";
    showContent();
    snapshot("settings_section_" + suffix);
    // Makes room for the standalone screen, as the overlay takes one main child. The managed
    // content is destroyed with it, so content_ must not be used until showContent() sets it
    // again.
    overlay_->remove();
    auto* screen = Gtk::make_managed<SettingsScreen>(services());
    overlay_->add(*Gtk::make_managed<ScreenBackground>(*screen));
    window_->show_all();
    // The standalone screen builds its own content and loads the tools again, so the picture waits
    // until the placeholder is gone.
    pumpUntil([&] { return !screen->content().loadingTools(); });
    snapshot("settings_screen_" + suffix);
    overlay_->remove();
  }
  test::setThemeName("Adwaita");
}

}  // namespace
}  // namespace lumora::ui
