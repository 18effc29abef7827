// The start-up sequence with the platform stand-in, the sign-in and startup screens, and the
// version-check result dialog.

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/progressbar.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_version_info.h"
#include "app/build_settings.h"
#include "app/platform_links.h"
#include "app/workspace_context_service.h"
#include "runtime/app_logger.h"
#include "runtime/atomic_file.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "session/auth_session_service.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/update_fixtures.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/app_routes.h"
#include "ui/kestrix.h"
#include "ui/screen_background.h"
#include "ui/startup/auth_screen.h"
#include "ui/startup/launch_widgets.h"
#include "ui/startup/startup_screen.h"
#include "ui/startup/startup_sequence.h"
#include "ui/widgets/version_check_result_dialog.h"
#include "ui/ui_harness.h"
#include "updates/app_update_service.h"
#include "updates/version_manifests.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::ui {
namespace {

using namespace std::chrono_literals;
using runtime::Json;
using test::pumpUntil;

// The initialiser registers the GTK set-up before main runs the tests; GoogleTest takes ownership
// of the environment, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

// Every log line while it lives.
class LogCapture {
 public:
  // Installing a sink hands back the one it replaces, which the destructor puts in place again.
  // Nested captures must therefore end in reverse order. The sink holds this object's address, so
  // a capture has to stay where it was built.
  LogCapture() {
    previous_ = runtime::AppLogger::setSinkForTesting(
        [this](runtime::LogLevel, const std::string& text) { records.push_back(text); });
  }
  ~LogCapture() { runtime::AppLogger::setSinkForTesting(previous_); }
  // Looks for the text inside single records, so a phrase spread over two log lines is not found.
  bool has(const std::string& text) const {
    for (const auto& record : records)
      if (record.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> records;

 private:
  runtime::AppLogger::Sink previous_;
};

// The homepage with the application manifest, on a loopback port.
class Homepage {
 public:
  // Port 0 lets the system pick a free port. The setting can only be built once the server knows
  // its address, so server_ must stay declared before setting_. The route handler keeps a pointer
  // to this object, which therefore must not move.
  Homepage() : server_("127.0.0.1", 0), setting_("HOMEPAGE_BASE_URL", server_.baseUrl() + "/") {
    server_.route("GET", "/local-client-version.json",
                  [this](runtime::HttpServerRequest) -> runtime::Task<runtime::HttpServerResponse> {
                    // The manifest is copied into the coroutine's parameter, so a later
                    // offerUpdate cannot change an answer already under way. The lambda is a plain
                    // function that returns the task, so the coroutine does not depend on its
                    // captures.
                    return answer(manifest_);
                  });
  }
  // "1.4.3" build 18, with `asset` when given.
  void offerUpdate(std::optional<Json> asset) {
    // Without an asset the list is empty but the version is still newer: an update is on offer
    // that cannot be installed here.
    Json assets = Json::array();
    if (asset) assets.push_back(*asset);
    // Together the two fields read as "1.4.3-18" in the results, one step above the "1.4.2-17"
    // that StartupWorld sets as running.
    manifest_ = Json{{"version", "1.4.3"}, {"build", 18}, {"assets", assets}}.dump();
  }

 private:
  // Until offerUpdate is called the manifest is empty and the answer is 404, which the sequence
  // tests treat as no update on offer.
  static runtime::Task<runtime::HttpServerResponse> answer(std::string body) {
    if (body.empty()) co_return runtime::HttpServerResponse::text(404, "none", "text/plain");
    co_return runtime::HttpServerResponse::text(200, body, "application/json");
  }
  runtime::HttpServer server_;
  app::ScopedSettingOverride setting_;
  std::string manifest_;
};

// The architecture is that of the computer running the test, so the asset fits it. Digest and size
// come from the caller, which lets a test pair a correct size with a digest that cannot match.
Json debAsset(const std::string& url, const std::string& sha256, std::size_t size) {
  return Json{{"platform", "linux"},
              {"arch", updates::currentArchitectureKey().value_or("none")},
              {"installer_type", "deb"},
              {"file_name", "kestrix_1.4.3-18_all.deb"},
              {"url", url},
              {"sha256", sha256},
              {"size_bytes", size}};
}

// What the sequence showed, and how it ended.
class RecordingView : public StartupView {
 public:
  // Lines are kept in order and with repeats, so front() and back() are the first and last thing
  // shown.
  void setStatusText(const std::string& text) override { texts.push_back(text); }
  // The outcome stays empty until the sequence finishes, so tests assert that it is set before
  // they read the route.
  void finish(StartupOutcome result) override { outcome = std::move(result); }
  bool shown(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the whole text.
  bool anyStartsWith(const std::string& prefix) const {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
  }

  std::vector<std::string> texts;
  std::optional<StartupOutcome> outcome;
};

// A computer with nothing installed, a platform stand-in, a homepage and recorders for the
// privileged programs; HOME is a fresh folder.
class StartupWorld {
 public:
  // Member initialisers run before this body, so savedHome_ and savedPath_ already hold the real
  // values when the variables are overwritten. The session harness and the update world are
  // likewise built under the real HOME and PATH.
  StartupWorld() {
    app::AppVersionInfo::resetForTesting();
    app::AppVersionInfo::initializeFrom({"1.4.2", "17"});
    g_setenv("HOME", home_.path().c_str(), TRUE);
    // Only the five programs linked below can be found by name, so the tool check does not depend
    // on what the test computer has installed.
    g_setenv("PATH", bin_.path().c_str(), TRUE);
    for (const char* tool : {"which", "cat", "sleep", "true"}) {
      std::filesystem::create_symlink(std::string("/usr/bin/") + tool, bin_.file(tool));
    }
    std::filesystem::create_symlink("/bin/sh", bin_.file("sh"));
    h_.platform.seedDefaultAccount();
  }
  // The body runs before the members are destroyed, so HOME and PATH point away from the temporary
  // folders by the time those are destroyed.
  ~StartupWorld() {
    g_setenv("HOME", savedHome_.c_str(), TRUE);
    g_setenv("PATH", savedPath_.c_str(), TRUE);
    app::AppVersionInfo::resetForTesting();
  }

  test::PlatformSessionHarness& session() { return h_; }
  Homepage& homepage() { return homepage_; }
  test::UpdateWorld& updates() { return updates_; }

  // Built on first use and then shared: what a test stores through it before run() is what the
  // sequence reads. Tests that skip the tool check rely on this by calling persistToolStatuses
  // first.
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace() {
    if (!workspace_) {
      workspace::DeveloperWorkspaceService::Options options;
      options.rootDirectory = root_.path();
      options.probeTimeLimit = 5s;
      options.appVersion = [] { return std::string("1.4.2"); };
      workspace_ = std::make_shared<workspace::DeveloperWorkspaceService>(
          std::make_shared<runtime::PreferenceStore>(prefs_.path()), std::make_shared<runtime::ProcessRunner>(),
          options);
    }
    return workspace_;
  }
  const std::string& preferencesFolder() const { return prefs_.path(); }

  // A hosted workspace whose backend is the stand-in.
  void hostedWorkspace() {
    // Call this before run(), so that the context file is on disk when services() creates the
    // context service.
    const std::string directory = app::WorkspaceContextService::configurationDirectory();
    std::filesystem::create_directories(directory);
    test::writeFile(directory + app::WorkspaceContextService::kContextFileName,
                    Json{{"workspacePlatformId", ""}, {"backendUrl", h_.platform.baseUrl()}}.dump());
  }

  // Sign-in, workspace and update services are shared with the world, while the context and
  // version-check services are new on each call. The result points into the world and must not
  // outlive it.
  StartupServices services() {
    StartupServices s;
    s.auth = h_.service;
    s.context = std::make_shared<app::WorkspaceContextService>();
    s.workspace = workspace();
    s.versionCheck = std::make_shared<updates::AppVersionCheckService>();
    // The world owns the update service as a member, so the shared pointer gets a deleter that
    // does nothing; a normal one would delete an object that was never allocated on its own.
    s.updates = std::shared_ptr<updates::AppUpdateService>(&updates_.service(), [](updates::AppUpdateService*) {});
    // The coroutine is a static function that takes the world as a parameter, because parameters
    // live in the coroutine frame while lambda captures live only as long as the lambda object.
    s.startAgent = [this](std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot) {
      return startAgent(this, std::move(snapshot));
    };
    s.ensureEditorTrustSettings = [this] { ++trustSettingsRuns; };
    return s;
  }

  // Runs the whole sequence to its end.
  std::shared_ptr<RecordingView> run() {
    // The local shared pointer keeps the view alive for the whole run. The closing-window test
    // passes a weak pointer instead and drops the view halfway.
    auto view = std::make_shared<RecordingView>();
    runtime::runUntilComplete(runStartupSequence(services(), view));
    return view;
  }

  int trustSettingsRuns = 0;
  int agentStarts = 0;
  std::optional<std::string> agentFailure;
  std::optional<workspace::DeveloperWorkspaceSnapshot> agentSnapshot;

 private:
  static runtime::Task<void> startAgent(StartupWorld* self,
                                        std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot) {
    // The call is counted and its snapshot stored before the possible throw, so a failing start
    // can still be inspected by the test.
    ++self->agentStarts;
    self->agentSnapshot = std::move(snapshot);
    if (self->agentFailure) throw std::runtime_error(*self->agentFailure);
    co_return;
  }

  // g_getenv may return null, and building a std::string from null is undefined, hence the check
  // before the copy.
  std::string savedHome_ = g_getenv("HOME") ? g_getenv("HOME") : "";
  std::string savedPath_ = g_getenv("PATH") ? g_getenv("PATH") : "";
  test::TempDir home_{"lumora-home-XXXXXX"};
  test::TempDir bin_{"lumora-bin-XXXXXX"};
  test::TempDir root_{"lumora-root-XXXXXX"};
  test::TempDir prefs_{"lumora-prefs-XXXXXX"};
  test::PlatformSessionHarness h_;
  Homepage homepage_;
  test::UpdateWorld updates_;
  // Declared last and so released first, before the root and preferences folders it was given are
  // destroyed.
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace_;
};

// ---- The sequence -------------------------------------------------------------------------

TEST(StartupSequence, SignedOutWithAToolCacheRestoresTheSessionAndGoesToSignIn) {
  StartupWorld world;
  // Even an empty list counts as a stored result, so the sequence skips the tool check and shows
  // no status line.
  runtime::runUntilComplete(world.workspace()->persistToolStatuses({}));
  auto view = world.run();
  ASSERT_TRUE(view->outcome);
  EXPECT_EQ(view->outcome->route, "/");
  EXPECT_TRUE(view->texts.empty()) << "no tool check";
  EXPECT_EQ(world.trustSettingsRuns, 0);
  EXPECT_EQ(world.agentStarts, 0) << "the agent belongs to hosted workspaces";
  EXPECT_FALSE(view->outcome->versionCheckResult) << "no update on offer";
}

TEST(StartupSequence, FirstRunAfterSignInChecksToolsThenSetsUpInOrder) {
  struct Case {
    const char* name;
    std::string userName;
    bool gitStep;
  };
  // A name made only of blanks counts as no name: the second case expects the Git step to be left
  // out while everything else still runs.
  for (const auto& c : {Case{"with a name", "Ada Lovelace", true}, Case{"without a name", "  ", false}}) {
    SCOPED_TRACE(c.name);
    StartupWorld world;
    // The account is changed before the sign-in so that the session starts with this name.
    world.session().platform.account.user["name"] = c.userName;
    world.session().signInWithStoredSession();
    LogCapture logs;
    auto view = world.run();

    ASSERT_TRUE(view->outcome);
    EXPECT_EQ(view->outcome->route, "/home");
    ASSERT_FALSE(view->texts.empty());
    EXPECT_EQ(view->texts.front(), "Entwicklertools werden geprüft…");
    EXPECT_TRUE(view->anyStartsWith("Prüfe ")) << "each tool being checked is named";
    for (const auto& text : view->texts) {
      if (text.rfind("Prüfe ", 0) == 0) {
        // The ellipsis is one character but three bytes in UTF-8, so the last three bytes are
        // compared. "Prüfe Docker…" has 16 bytes: 7 for "Prüfe " with its two-byte ü, 6 for
        // "Docker" and 3 for the ellipsis, so substr starts at 13.
        EXPECT_EQ(text.substr(text.size() - 3), "…");
      }
    }
    EXPECT_EQ(view->shown("Git wird konfiguriert…"), c.gitStep);
    if (c.gitStep) {
      // The Git line is the last text, so the tool check comes before it and no later step shows a
      // line of its own.
      EXPECT_EQ(view->texts.back(), "Git wird konfiguriert…");
    }
    EXPECT_EQ(world.trustSettingsRuns, 1);
    // The check stores its result, which is what lets a later start skip it, as in the tests that
    // store statuses beforehand.
    EXPECT_TRUE(runtime::runUntilComplete(world.workspace()->hasPersistedToolStatuses()));
    EXPECT_FALSE(logs.has("[Startup] Tool check failed"));
  }
}

TEST(StartupSequence, AToolCheckThatEndsWithoutItsResultCountsAsFailedAndTheStartGoesOn) {
  StartupWorld world;
  world.session().signInWithStoredSession();
  // Creates the service while its preferences folder still exists; the failure is meant to come
  // from saving the result, not from building the service.
  world.workspace();
  // The cache can no longer be written: its folder became a file.
  std::filesystem::remove_all(world.preferencesFolder());
  // With a plain file at the folder's path, no file can be created beneath it, so storing the
  // statuses fails.
  test::writeFile(world.preferencesFolder(), "not a folder");
  LogCapture logs;
  auto view = world.run();

  ASSERT_TRUE(view->outcome) << "the sequence never waits for ever";
  EXPECT_EQ(view->outcome->route, "/home");
  EXPECT_TRUE(logs.has("[Startup] Tool check failed"));
  EXPECT_FALSE(view->shown("Git wird konfiguriert…")) << "no statuses, no Git step";
  EXPECT_EQ(world.trustSettingsRuns, 1) << "the trust settings do not need statuses";
}

TEST(StartupSequence, ClosingTheWindowDuringTheToolCheckStopsTheSetUpAndChangesNoRoute) {
  StartupWorld world;
  world.session().signInWithStoredSession();
  auto view = std::make_shared<RecordingView>();
  // The sequence gets only this weak pointer, so the test holds the one strong reference and can
  // destroy the view at a moment of its choice.
  std::weak_ptr<StartupView> weak = view;
  bool ended = false;
  // The lambda captures nothing and takes everything as parameters, so the coroutine frame owns
  // what it needs after the lambda object is gone. The flag is set only when the sequence returns
  // normally.
  auto run = [](StartupServices services, std::weak_ptr<StartupView> v, bool* done) -> runtime::Task<void> {
    co_await runStartupSequence(std::move(services), std::move(v));
    *done = true;
  };
  // Declared after the flag the task writes to, so the scope is destroyed first and the flag
  // outlives it.
  runtime::TaskScope scope;
  scope.spawn(run(world.services(), weak, &ended));
  // The first line announces the check as a whole, so a second line means the check is already
  // under way when the view goes.
  ASSERT_TRUE(pumpUntil([&] { return view->texts.size() >= 2; }));
  // Copied because reset() destroys the view and its list with it. The copy covers the time up to
  // closing; the trust-settings counter covers what follows.
  auto seen = view->texts;
  view.reset();
  ASSERT_TRUE(pumpUntil([&] { return ended; }, 30s));
  // The check itself runs to its end and keeps its result.
  ASSERT_TRUE(pumpUntil(
      [&] { return world.workspace()->preferences().getString("platform_tool_status_cache").has_value(); }, 30s));
  EXPECT_EQ(world.trustSettingsRuns, 0) << "no set-up step after the screen went";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Git wird konfiguriert…"), 0);
}

TEST(StartupSequence, LocallyAnUpdateOnOfferFollowsTheRouteChange) {
  StartupWorld world;
  runtime::runUntilComplete(world.workspace()->persistToolStatuses({}));
  world.session().signInWithStoredSession();
  // The digest only has the length of a SHA-256 in hex. Its value does not matter here, since the
  // local case reports the update and installs nothing.
  world.homepage().offerUpdate(debAsset("https://downloads.example/kestrix.deb", std::string(64, 'a'), 10));
  auto view = world.run();
  ASSERT_TRUE(view->outcome);
  EXPECT_EQ(view->outcome->route, "/home");
  ASSERT_TRUE(view->outcome->versionCheckResult);
  EXPECT_EQ(view->outcome->versionCheckResult->latestVersion, "1.4.3-18");
  EXPECT_TRUE(world.updates().nothingPrivilegedRan()) << "locally nothing installs without asking";
}

// Two separate worlds, so the second case starts with fresh folders, counters and homepage. Both
// store tool statuses first, which leaves the update step as the part under test.
TEST(StartupSequence, HostedWorkspaceUpdatesItselfOnlyWithAUsableAsset) {
  // No asset for this computer: no install and no dialog.
  {
    StartupWorld world;
    world.hostedWorkspace();
    world.session().signInWithStoredSession();
    runtime::runUntilComplete(world.workspace()->persistToolStatuses({}));
    // The newer version is announced without an asset: the hosted start must then neither try an
    // install nor hand a result to the dialog.
    world.homepage().offerUpdate(std::nullopt);
    LogCapture logs;
    auto view = world.run();
    ASSERT_TRUE(view->outcome);
    EXPECT_EQ(view->outcome->route, "/home");
    EXPECT_FALSE(view->outcome->versionCheckResult);
    EXPECT_FALSE(logs.has("[Startup] Workspace auto-update"));
    EXPECT_EQ(world.agentStarts, 1);
  }
  // An asset whose digest does not match: logged, and the main window opens.
  {
    StartupWorld world;
    world.hostedWorkspace();
    world.session().signInWithStoredSession();
    runtime::runUntilComplete(world.workspace()->persistToolStatuses({}));
    test::PackageServer server;
    // The size is the true one and only the digest is wrong, so the download completes and the
    // failure comes from the checksum comparison, as the log line below confirms.
    world.homepage().offerUpdate(debAsset(server.url(), std::string(64, 'b'), server.bytes.size()));
    LogCapture logs;
    auto view = world.run();
    ASSERT_TRUE(view->outcome);
    EXPECT_EQ(view->outcome->route, "/home");
    EXPECT_TRUE(view->shown("Lumora Toolbox wird aktualisiert…"));
    EXPECT_TRUE(logs.has("[Startup] Workspace auto-update 1.4.2-17 -> 1.4.3-18"));
    EXPECT_TRUE(logs.has("[Startup] Workspace auto-update failed: Checksum mismatch"));
    // The mismatch has to stop the update before any privileged program starts and before the
    // application is asked to exit.
    EXPECT_TRUE(world.updates().nothingPrivilegedRan());
    EXPECT_TRUE(world.updates().exits.empty());
    EXPECT_FALSE(view->outcome->versionCheckResult) << "a hosted workspace never asks";
  }
}

TEST(StartupSequence, AFailingWorkspacePreparationIsShownAndTheRestStillRuns) {
  StartupWorld world;
  world.hostedWorkspace();
  world.session().signInWithStoredSession();
  runtime::runUntilComplete(world.workspace()->persistToolStatuses({}));
  // Makes startAgent throw this text. It must be set before run(), because the coroutine reads it
  // when the sequence calls it.
  world.agentFailure = "port 9400 is taken";
  test::PackageServer server;
  // The bad digest keeps this update from installing, yet the attempt leaves a log line that
  // proves the step after the failed preparation was reached.
  world.homepage().offerUpdate(debAsset(server.url(), std::string(64, 'b'), server.bytes.size()));
  LogCapture logs;
  auto view = world.run();

  ASSERT_TRUE(view->outcome);
  EXPECT_EQ(view->outcome->route, "/home") << "signed in: the main window, not the sign-in screen";
  ASSERT_TRUE(view->outcome->notice);
  // The notice has to contain the agent's own message; the text around it is left open.
  EXPECT_NE(view->outcome->notice->find("port 9400 is taken"), std::string::npos);
  EXPECT_TRUE(logs.has("[Startup] Workspace preparation failed"));
  // The failure is handled at the preparation step and must not reach the handler for the whole
  // sequence, which would cut off the remaining steps.
  EXPECT_FALSE(logs.has("[Startup] Exception during bootstrap"));
  EXPECT_TRUE(logs.has("[Startup] Workspace auto-update 1.4.2-17 -> 1.4.3-18")) << "the update step still ran";
  ASSERT_TRUE(world.agentSnapshot);
  EXPECT_FALSE(world.agentSnapshot->projects.empty()) << "the agent got the loaded snapshot";
}

// ---- Screens ------------------------------------------------------------------------------

// The root in an off-screen window with the real sign-in screen over the stand-in.
class StartupScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    test::setThemeName("Adwaita");
    AppColors::resetForTesting();
    theme_ = std::make_shared<ThemeController>(std::make_unique<SystemBrightness>(nullptr));
    h_.platform.seedDefaultAccount();
  }
  // The window goes first because its widgets were given the theme controller. The final pump lets
  // work queued by the destruction run before the next test.
  void TearDown() override {
    window_.reset();
    theme_.reset();
    test::pumpPending();
  }

  // Puts the real sign-in screen in place of one placeholder; the other routes keep theirs. The
  // builder holds its own reference to the service. A failed assertion in here ends only this
  // helper, not the test that called it.
  void showRoot() {
    auto routes = AppRoutes::placeholderBuilders();
    auto service = h_.service;
    routes[AppRoutes::kAuth] = [service]() -> Gtk::Widget* {
      auto* screen = Gtk::make_managed<AuthScreen>(service);
      return Gtk::make_managed<ScreenBackground>(*Gtk::make_managed<LocalClientShellBackground>(*screen));
    };
    window_ = std::make_unique<Gtk::OffscreenWindow>();
    root_ = Gtk::make_managed<Kestrix>(theme_, routes);
    root_->set_size_request(1100, 720);
    window_->add(*root_);
    window_->show_all();
    ASSERT_TRUE(pumpUntil([this] { return root_->firstFrameDrawn(); }));
  }

  Gtk::Widget* find(const std::string& id) { return findByAccessibilityId(*window_, id); }
  // Null while no such button exists, for instance before the route has been built, so tests wait
  // for it before clicking.
  Gtk::Button* signInButton() { return dynamic_cast<Gtk::Button*>(find("local-auth-sign-in")); }

  // The condition is never true, so the pump simply runs the main loop for 300 ms and lets the
  // screen settle before it is redrawn and captured.
  void screenshot(const std::string& name) {
    pumpUntil([] { return false; }, 300ms);
    window_->queue_draw();
    test::pumpPending();
    auto pixbuf = window_->get_pixbuf();
    if (pixbuf) pixbuf->save(test::uiArtifactsDir() + "/" + name + ".png", "png");
  }

  // Sets both the dark preference and the theme name. These are process-wide GTK settings, so a
  // test that turns them dark has to turn them back.
  void setDark(bool dark) {
    Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
    test::setThemeName(dark ? "Adwaita-dark" : "Adwaita");
    pumpUntil([] { return false; }, 300ms);
  }

  test::PlatformSessionHarness h_;
  std::shared_ptr<ThemeController> theme_;
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  // Not owned: the window holds the managed widget. The pointer is valid from showRoot() until
  // TearDown destroys the window.
  Kestrix* root_ = nullptr;
};

TEST_F(StartupScreens, SignInThroughTheButtonLeadsToTheMainWindow) {
  showRoot();
  root_->navigator().pushReplacementNamed(AppRoutes::kAuth);
  ASSERT_TRUE(pumpUntil([&] { return signInButton() != nullptr; }));
  EXPECT_TRUE(find("AuthTitle") != nullptr && find("AuthSubtitle") != nullptr);
  screenshot("auth-screen-light");
  EXPECT_GE(signInButton()->get_allocated_height(), 52);
  // 400 - 2 * 32 gives an upper limit of 336 pixels, so the button must not stretch across the
  // 1100-pixel root.
  EXPECT_LE(signInButton()->get_allocated_width(), 400 - 2 * 32);
  EXPECT_TRUE(signInButton()->get_mapped());
  signInButton()->clicked();
  ASSERT_TRUE(pumpUntil([&] { return root_->navigator().currentRoute() == AppRoutes::kHome; }, 30s));
  EXPECT_TRUE(h_.service->isSignedIn());
  // Exactly one grant: a single click must not start the code exchange twice.
  EXPECT_EQ(h_.platform.identity.authorizationCodeGrants, 1);
}

TEST_F(StartupScreens, AFailedSignInShowsTheBannerAndTheButtonWorksAgain) {
  // Chosen before the click, so that the callback comes back with a state that does not match the
  // request and the sign-in fails.
  h_.platform.identity.callbackMode = test::FakePlatform::CallbackMode::wrongState;
  showRoot();
  root_->navigator().pushReplacementNamed(AppRoutes::kAuth);
  ASSERT_TRUE(pumpUntil([&] { return signInButton() != nullptr; }));
  signInButton()->clicked();
  ASSERT_TRUE(pumpUntil([&] { return find("AuthErrorBanner") != nullptr; }, 30s));
  auto* banner = dynamic_cast<AuthErrorBanner*>(find("AuthErrorBanner"));
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->message(), *h_.service->errorMessage());
  // Waited for rather than checked at once, since the banner may appear before the button is
  // enabled again.
  ASSERT_TRUE(pumpUntil([&] { return signInButton() && signInButton()->get_sensitive(); }));
  EXPECT_EQ(root_->navigator().currentRoute(), AppRoutes::kAuth);
  screenshot("auth-screen-error-light");
  setDark(true);
  screenshot("auth-screen-error-dark");
  setDark(false);
}

TEST_F(StartupScreens, SignedInUnderAnotherScreenMovesOnOnlyOnceOnTop) {
  showRoot();
  auto& navigator = root_->navigator();
  navigator.pushReplacementNamed(AppRoutes::kAuth);
  ASSERT_TRUE(pumpUntil([&] { return signInButton() != nullptr; }));
  navigator.pushNamed(AppRoutes::kSettings);
  h_.signInWithStoredSession();
  // Half a second of main loop gives a wrong route change time to happen; checking at once would
  // pass even if the sign-in screen moved on too early.
  pumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(navigator.currentRoute(), AppRoutes::kSettings) << "the screen on top stays";
  navigator.pop();
  ASSERT_TRUE(pumpUntil([&] { return navigator.currentRoute() == AppRoutes::kHome; }));
  // A single entry shows that the sign-in screen was replaced, not covered, so there is no way
  // back to it.
  EXPECT_EQ(navigator.routeStack(), (std::vector<std::string>{AppRoutes::kHome}));
}

TEST_F(StartupScreens, LaunchBodyReservesItsLineOnlyForText) {
  Gtk::OffscreenWindow window;
  auto* body = Gtk::make_managed<LocalClientLaunchBody>("   ");
  window.add(*body);
  window.show_all();
  test::pumpPending();
  EXPECT_FALSE(body->statusShown()) << "blank text: lockup and spinner only";
  body->setStatusText("Prüfe Docker…");
  EXPECT_TRUE(body->statusShown());
  EXPECT_EQ(body->statusText(), "Prüfe Docker…");
}

// Two set-ups work together: the screen runs on the services of its own world, while the fixture's
// root supplies the navigator whose route is checked. The world stores no tool statuses, so the
// check runs and its lines can be seen.
TEST_F(StartupScreens, StartupScreenShowsTheSequencesLines) {
  StartupWorld world;
  world.session().signInWithStoredSession();
  showRoot();
  auto* screen = Gtk::make_managed<StartupScreen>(world.services());
  auto* holder = Gtk::make_managed<Gtk::OffscreenWindow>();
  holder->add(*Gtk::make_managed<ScreenBackground>(*screen));
  holder->set_size_request(1100, 720);
  holder->show_all();
  // The screen's own opening line, read before the main loop has run and the sequence could
  // replace it.
  EXPECT_EQ(screen->statusText(), "Anmelden und lokalen Arbeitsbereich vorbereiten...");
  ASSERT_TRUE(pumpUntil([&] { return screen->statusText().rfind("Prüfe ", 0) == 0; }, 20s));
  holder->queue_draw();
  test::pumpPending();
  if (auto pixbuf = holder->get_pixbuf()) pixbuf->save(test::uiArtifactsDir() + "/startup-screen-light.png", "png");
  ASSERT_TRUE(pumpUntil([&] { return root_->navigator().currentRoute() == AppRoutes::kHome; }, 60s))
      << "the start-up ends with the main window";
  // A top-level window has no container to own it, so it is deleted by hand, and while the world
  // its services point to still exists.
  delete holder;
}

// ---- The result dialog ---------------------------------------------------------------------

class ResultDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    test::setThemeName("Adwaita");
    theme_ = std::make_shared<ThemeController>(std::make_unique<SystemBrightness>(nullptr));
  }
  void TearDown() override {
    dialog_.reset();
    theme_.reset();
    test::pumpPending();
  }

  // Each call replaces the previous dialog, so a reference from an earlier call is no longer
  // valid. Without `asset` the url and digest are ignored, and an empty digest keeps the one the
  // fixture asset came with. closed_ counts over all dialogs of a test.
  VersionCheckResultDialog& open(bool update, bool asset, l10n::Language language,
                                 const std::string& url = "https://downloads.example/kestrix.deb",
                                 const std::string& sha256 = {}, Gtk::Window* parent = nullptr) {
    updates::AppVersionCheckResult result;
    result.currentVersion = "1.4.2-17";
    result.latestVersion = update ? "1.4.3-18" : "1.4.2-17";
    result.updateAvailable = update;
    if (asset) result.asset = world_.asset(url);
    if (asset && !sha256.empty()) result.asset->sha256 = sha256;
    VersionCheckResultDialog::Services services;
    services.updates = std::shared_ptr<updates::AppUpdateService>(&world_.service(), [](auto*) {});
    services.urlLauncher = browser_;
    dialog_ = std::make_unique<VersionCheckResultDialog>(parent, result, language, services);
    dialog_->signalClosed().connect([this] { ++closed_; });
    test::pumpPending();
    return *dialog_;
  }

  // A missing widget yields a text that names its id, so the comparison fails with a readable
  // message and does not dereference null.
  std::string text(const char* id) {
    auto* widget = findByAccessibilityId(*dialog_, id);
    if (auto* label = dynamic_cast<Gtk::Label*>(widget)) return label->get_text();
    if (auto* button = dynamic_cast<Gtk::Button*>(widget)) return button->get_label();
    return "<missing " + std::string(id) + ">";
  }
  Gtk::Button* button(const char* id) { return dynamic_cast<Gtk::Button*>(findByAccessibilityId(*dialog_, id)); }
  // Expects the row to exist; unlike text() it has no answer for a missing id.
  bool highlighted(const char* id) {
    return findByAccessibilityId(*dialog_, id)->get_style_context()->has_class("highlighted");
  }
  void screenshot(const std::string& name) {
    test::pumpPending();
    if (auto window = dialog_->get_window()) {
      auto pixbuf = Gdk::Pixbuf::create(window, 0, 0, dialog_->get_width(), dialog_->get_height());
      if (pixbuf) pixbuf->save(test::uiArtifactsDir() + "/" + name + ".png", "png");
    }
  }

  std::shared_ptr<ThemeController> theme_;
  test::UpdateWorld world_;
  std::shared_ptr<test::TestBrowser> browser_ = std::make_shared<test::TestBrowser>();
  std::unique_ptr<VersionCheckResultDialog> dialog_;
  int closed_ = 0;
};

TEST_F(ResultDialog, EachResultShowsItsTextsAndButtonsInTwoLanguages) {
  namespace ids = version_check_ids;
  struct Case {
    bool update;
    bool asset;
    l10n::Language language;
    std::string title, body, primary;
    bool download;
  };
  const Case cases[] = {
      {false, false, l10n::Language::en, "You are up to date", "You are already using the latest available version.",
       "Close", false},
      {true, false, l10n::Language::en, "Update available",
       "A newer version is available for download. This platform cannot install it automatically.", "Download", true},
      {true, true, l10n::Language::en, "Update available", "A newer version is available for download.",
       "Install update", true},
      {false, false, l10n::Language::de, "Du bist auf dem neuesten Stand", "", "Schließen", false},
      {true, true, l10n::Language::de, "Update verfügbar", "", "Update installieren", true},
  };
  // An empty body in a case means that text is not compared. The German rows use this and check
  // only title and buttons.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    open(c.update, c.asset, c.language);
    EXPECT_EQ(text(ids::kTitle), c.title);
    if (!c.body.empty()) {
      EXPECT_EQ(text(ids::kBody), c.body);
    }
    // The main button has a different id in each state: an update uses the primary id, whether it
    // says "Download" or "Install update", and the up-to-date result uses the close id.
    EXPECT_EQ(text(c.update ? ids::kPrimary : ids::kClose), c.primary);
    EXPECT_EQ(button(ids::kDownload) != nullptr, c.download);
    // Exactly one row stands out: the latest version when there is an update, otherwise the
    // installed one.
    EXPECT_EQ(highlighted(ids::kLatestRow), c.update);
    EXPECT_EQ(highlighted(ids::kInstalledRow), !c.update);
    EXPECT_FALSE(findByAccessibilityId(*dialog_, ids::kProgress)->get_visible()) << "no install yet";
    if (c.language == l10n::Language::en) {
      screenshot(std::string("version-dialog-") + (c.update ? (c.asset ? "install" : "download") : "current"));
    }
  }
}

// Presses the first button at (10, 10) of `window` as the display would deliver it.
void pressOn(Gtk::Window& window) {
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own. The
  // window must already be realised, or there is no GDK window to refer to.
  event->button.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->button.x = 10;
  event->button.y = 10;
  event->button.button = 1;
  event->button.time = GDK_CURRENT_TIME;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // Goes through GTK's normal dispatch, including grabs, which emitting a signal on a widget would
  // bypass. That matters for a press on the parent while the dialog is open.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

TEST_F(ResultDialog, AClickOutsideClosesItAndAClickInsideDoesNot) {
  Gtk::Window parent;
  parent.set_default_size(800, 600);
  parent.show_all();
  ASSERT_TRUE(pumpUntil([&] { return parent.get_mapped(); }));
  auto& dialog = open(false, false, l10n::Language::en, "https://downloads.example/kestrix.deb", {}, &parent);
  dialog.present();
  ASSERT_TRUE(pumpUntil([&] { return dialog.get_mapped(); }));
  // The inside press comes first because the outside one closes the dialog. Pending events are
  // handled before the count is read, so a late close would show up.
  pressOn(dialog);
  test::pumpPending();
  EXPECT_EQ(closed_, 0);
  pressOn(parent);
  EXPECT_TRUE(pumpUntil([&] { return closed_ == 1; }));
  EXPECT_FALSE(dialog.get_visible());
}

TEST_F(ResultDialog, DownloadOpensTheSetupPageForTheLanguage) {
  open(true, false, l10n::Language::en);
  button(version_check_ids::kPrimary)->clicked();
  ASSERT_TRUE(pumpUntil([&] { return !browser_->openedUrls().empty(); }));
  // The language passed to open() has to reach the address: an English dialog opens the page for
  // "en".
  EXPECT_EQ(browser_->openedUrls().back(), app::platformSetupAppUrl("en"));
  EXPECT_EQ(closed_, 0) << "the dialog stays";
}

TEST_F(ResultDialog, InstallShowsEveryStateAndClosingDuringTheDownloadCancelsIt) {
  namespace ids = version_check_ids;
  // A download whose digest does not match: the failure line.
  {
    test::PackageServer server;
    auto& dialog = open(true, true, l10n::Language::en, server.url(), std::string(64, 'a'));
    button(ids::kPrimary)->clicked();
    // Checked before the main loop runs again, so the click handler itself must disable both
    // buttons and set the status line, not a later progress event.
    EXPECT_FALSE(button(ids::kPrimary)->get_sensitive()) << "a second click is ignored";
    EXPECT_FALSE(button(ids::kDownload)->get_sensitive());
    EXPECT_EQ(text(ids::kStatus), "Downloading update…");
    ASSERT_TRUE(pumpUntil([&] { return dialog.shownProgress()->state == updates::AppUpdateState::failed; }, 30s));
    // The generic failure line, in the error colour.
    EXPECT_EQ(text(ids::kStatus), "Update could not be installed. Please use the manual download.");
    EXPECT_TRUE(findByAccessibilityId(dialog, ids::kStatus)->get_style_context()->has_class("danger"));
    EXPECT_TRUE(button(ids::kPrimary)->get_sensitive()) << "a new attempt may start";
    screenshot("version-dialog-failed");
  }
  // A stalled download: closing the dialog cancels it and nothing more arrives.
  {
    test::PackageServer server;
    server.serving.announceLength = false;
    // The server stops after 65536 bytes and announces no length, so the download has received
    // data but cannot finish before the dialog is closed.
    server.serving.stallAfter = 64 * 1024;
    auto& dialog = open(true, true, l10n::Language::de, server.url());
    button(ids::kPrimary)->clicked();
    EXPECT_EQ(text(ids::kStatus), "Update wird heruntergeladen…");
    ASSERT_TRUE(pumpUntil([&] { return dialog.shownProgress()->receivedBytes > 0; }, 20s));
    dialog.close();
    // Read straight after close() with no pumping, so the signal has to be emitted during the
    // call. The failed dialog above was replaced without being closed, which is why the count is
    // one.
    EXPECT_EQ(closed_, 1);
    // A copy, not a reference: it is compared after 300 ms of main loop to show that the progress
    // stood still.
    const auto shown = *dialog.shownProgress();
    pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(*dialog.shownProgress(), shown) << "no event reaches a closed dialog";
    EXPECT_TRUE(world_.nothingPrivilegedRan());
  }
}

}  // namespace
}  // namespace lumora::ui
