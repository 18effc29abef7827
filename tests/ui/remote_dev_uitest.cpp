// The remote-development section over the real agent, code-server controller, tunnel and
// computer registration, against the platform stand-in, its gateway and a stand-in
// code-server: switching on and off in each network mode, cancelling each phase, project
// starts and stops, and the tunnel card through a gateway restart.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/offscreenwindow.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/native_platform_shell.h"
#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "l10n/app_localizations.h"
#include "remote/code_server_controller.h"
#include "remote/developer_computer_service.h"
#include "remote/local_processes.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "remote/workspace_agent_service.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "support/fake_code_server.h"
#include "support/fake_gateway.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "tools/support_debug_service.h"
#include "tools/tool_install_queue_service.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/app_routes.h"
#include "ui/app_theme.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/kestrix.h"
#include "ui/main_window/main_scaffold.h"
#include "ui/remote_dev/remote_development_dialogs.h"
#include "ui/remote_dev/remote_development_rules.h"
#include "ui/remote_dev/remote_development_section.h"
#include "ui/screen_background.h"
#include "ui/ui_harness.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui::remote_dev {
namespace {

using namespace std::chrono_literals;
using remote::RemoteDevelopmentNetworkAccess;
using State = remote::RemoteDevelopmentTunnelConnectionState;
using test::pumpUntil;
namespace fs = std::filesystem;
namespace ids = section_ids;

// Runs during static initialization, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object, which is why nothing here deletes it; the variable
// exists only to give the call a place to run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

// The same table is handed to the section in showSection, so titles are compared with the text the
// section draws from and not with copies typed into the tests.
const l10n::AppLocalizations& en() { return l10n::AppLocalizations::of(l10n::Language::en); }

// ---- Rules ------------------------------------------------------------------------------------

TEST(RemoteDevelopmentRules, LayoutAndStateDecisions) {
  // Both breakpoints are inclusive: 1000 still gives three columns and 999 two, 640 gives two and
  // 639 one. Width 0, as before a first layout, must still give one column, never zero.
  for (auto [width, columns] : {std::pair{1200, 3}, {1000, 3}, {999, 2}, {640, 2}, {639, 1}, {0, 1}}) {
    EXPECT_EQ(projectGridColumns(width), columns) << width;
  }
  // Switching on keeps the off view; switching off keeps the card until the agent is down.
  EXPECT_FALSE(shownAsEnabled(true, true, true));
  // Differs from the case above only in the third argument, which alone turns the answer from
  // false to true. In the last of these four cases the first argument is false, and the second
  // being true does not make up for it.
  EXPECT_TRUE(shownAsEnabled(true, true, false));
  EXPECT_TRUE(shownAsEnabled(true, false, false));
  EXPECT_FALSE(shownAsEnabled(false, true, false));
  EXPECT_FALSE(networkAccessChangeable(false, true)) << "a running code-server locks the access";

  using A = RemoteDevelopmentNetworkAccess;
  // One row gives an access and a tunnel state with the results of both controlStatus and
  // tunnelUsable. In each row usable is true exactly when the status is active, so the two
  // functions have to change together.
  struct Case {
    A access;
    State state;
    ControlStatus status;
    bool usable;
  };
  // Only the cloud rows follow the tunnel. A disconnected cloud tunnel reads as connecting, not as
  // an error, while localhost stays active when disconnected and allInterfaces stays active when
  // reconnecting, because neither needs the tunnel.
  for (const auto& c : {Case{A::cloud, State::connecting, ControlStatus::connecting, false},
                        Case{A::cloud, State::disconnected, ControlStatus::connecting, false},
                        Case{A::cloud, State::reconnecting, ControlStatus::reconnecting, false},
                        Case{A::cloud, State::connected, ControlStatus::active, true},
                        Case{A::localhost, State::disconnected, ControlStatus::active, true},
                        Case{A::allInterfaces, State::reconnecting, ControlStatus::active, true}}) {
    EXPECT_EQ(controlStatus(c.access, c.state), c.status);
    EXPECT_EQ(tunnelUsable(c.access, c.state), c.usable);
  }
  // The second argument outranks the first: (true, false) is clone, but (true, true) is stop.
  // Testing for missing files before testing for a running project would break the middle case.
  EXPECT_EQ(projectAction(true, false), ProjectAction::clone);
  EXPECT_EQ(projectAction(true, true), ProjectAction::stop) << "a running project is stopped, never cloned";
  EXPECT_EQ(projectAction(false, false), ProjectAction::start);
}

TEST(RemoteDevelopmentRules, AccessKeyIsAddedFoundAndMasked) {
  // The key has to go in ahead of the fragment, since whatever follows # is not sent to a server.
  // The existing query makes the separator &, whereas the next address has no query and gets ?.
  EXPECT_EQ(withAccessKey("http://pc:9400/?lang=de#top", "k1"), "http://pc:9400/?lang=de&key=k1#top");
  EXPECT_EQ(withAccessKey("http://pc:9400/project/shop/", "k1"), "http://pc:9400/project/shop/?key=k1");
  EXPECT_EQ(accessKeyOf("http://pc:9400/?lang=de&key=s3cr3t"), "s3cr3t");
  // "monkey=1" contains "key=1", so a plain substring search would wrongly find a key. The
  // parameter name has to match as a whole.
  EXPECT_EQ(accessKeyOf("http://pc:9400/?monkey=1"), std::nullopt);
  // Only the value is replaced. The parameter name and the lang parameter after it survive, so the
  // masked link still shows where it leads, and a link without a key comes back unchanged.
  EXPECT_EQ(maskAccessKey("http://pc:9400/?key=s3cr3t&lang=de"), "http://pc:9400/?key=••••••&lang=de");
  EXPECT_EQ(maskAccessKey("http://pc:9400/"), "http://pc:9400/");
}

TEST(RemoteDevelopmentRules, PrerequisitesNameWhatIsMissing) {
  workspace::DeveloperWorkspaceSnapshot snapshot;
  snapshot.tools = test::remoteDevelopmentToolsInstalled();
  EXPECT_TRUE(missingPrerequisites(snapshot, true).empty());
  // The second argument overrides the snapshot: its tools are all listed as installed, yet passing
  // false reports code-server. The entry returned is therefore a changed copy of the status, with
  // both the installed flag and the label adjusted.
  auto missing = missingPrerequisites(snapshot, false);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].executable, "code-server");
  EXPECT_FALSE(missing[0].installed) << "the snapshot's status, marked not installed";
  EXPECT_EQ(missing[0].versionLabel, "Nicht installiert");
  snapshot.tools.clear();
  // With the tool list empty, code-server is still covered by the true argument, so just the
  // extension is left. A prerequisite the snapshot does not mention must not pass as installed.
  missing = missingPrerequisites(snapshot, true);
  ASSERT_EQ(missing.size(), 1u) << "an unknown extension counts as missing";
  EXPECT_EQ(missing[0].executable, "corvane-platform-extension");
}

// ---- The section over real services ---------------------------------------------------------

class RecordingUrlLauncher : public app::UrlLauncher {
 public:
  // Records the address and reports success without opening a browser. The URL is taken by value
  // so that the coroutine owns its text however long the task lives.
  runtime::Task<bool> launchUrl(std::string url, GCancellable* = nullptr) override {
    urls.push_back(url);
    co_return true;
  }
  std::vector<std::string> urls;
};

// The error_code overload makes a missing or unreadable folder an empty list where the plain
// constructor would throw. Directory order is unspecified, so callers should depend on the number
// of names and not on their sequence.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  return names;
}

class RemoteDevelopmentSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any service is built, so paths derived from HOME fall inside the temporary
    // folder. The variable belongs to the whole process, hence the restore in TearDown.
    g_setenv("HOME", home_.path().c_str(), TRUE);
    test::setThemeName("Adwaita");
    theme_ = std::make_shared<ThemeController>(std::make_unique<SystemBrightness>(nullptr));
    h_.platform.seedDefaultAccount();
    gateway_.mountOn(h_.platform.server());

    test::writeFakeCodeServer(codeServerBin_.path() + "/code-server");
    g_setenv("FAKE_CODE_SERVER_LOG", codeServerLog_.path().c_str(), TRUE);
    g_setenv("FAKE_CODE_SERVER_MODE", "serve", TRUE);

    // One port ties three settings together: the agent listens on it, the tunnel forwards to it,
    // and code-servers are given ports from the next one up. With 9400, for instance, the first
    // code-server candidate is 9401. Changing one setting alone would send the tunnel to the wrong
    // place or make the agent and a code-server compete.
    const int port = test::freeTcpPort();
    auto session = h_.service;
    // Captures the shared pointer by value, so the session lives at least as long as any service
    // holding this accessor.
    auto sessionFn = [session]() -> session::AuthSessionService& { return *session; };
    settings_ = std::make_shared<remote::RemoteDevelopmentConfigService>(h_.preferences);
    // Loading runs to its end here, so the controller and the agent built below start from
    // settings that are already initialized.
    runtime::runUntilComplete(settings_->initialize());
    remote::DeveloperComputerOptions computerOptions;
    // Long enough that no repeated heartbeat falls due within a test, which keeps periodic traffic
    // out of the request list the tests search.
    computerOptions.heartbeatPeriod = 1h;
    computerOptions.hostName = [] { return std::string("test-pc"); };
    computers_ = std::make_shared<remote::DeveloperComputerService>(sessionFn, h_.preferences, h_.secretStore,
                                                                     std::make_shared<runtime::HttpClient>(),
                                                                     computerOptions);
    remote::RemoteDevelopmentTunnelOptions tunnelOptions;
    tunnelOptions.agentPort = static_cast<std::uint16_t>(port);
    // Short delays let a lost tunnel come back well within the 30 s waits of the gateway restart
    // test. The 200 ms ping below likewise gives the round-trip label a value within its 5 s wait.
    tunnelOptions.initialReconnectDelay = 100ms;
    tunnelOptions.maxReconnectDelay = 400ms;
    // A connection the gateway replaced waits this long, not the real 15 s.
    tunnelOptions.replacedReconnectDelay = 400ms;
    tunnelOptions.pingInterval = 200ms;
    tunnel_ = std::make_shared<remote::RemoteDevelopmentTunnelService>(tunnelOptions);
    remote::CodeServerControllerOptions controllerOptions;
    controllerOptions.configurationDirectory = home_.path() + "/.config/corvane-platform";
    controllerOptions.executableCandidates = std::vector<std::string>{codeServerBin_.path() + "/code-server"};
    controllerOptions.firstPort = port + 1;
    // Shorter than the 30 s the tests wait for a started project, so a start that never becomes
    // ready is given up first and its notice can appear in the failure message.
    controllerOptions.readinessTimeout = 20s;
    controllerOptions.stopGrace = 2s;
    controller_ = std::make_shared<remote::CodeServerControllerService>(
        settings_, std::make_shared<runtime::ProcessRunner>(), controllerOptions);
    remote::WorkspaceAgentServices agentServices;
    agentServices.controller = controller_;
    agentServices.settings = settings_;
    agentServices.session = sessionFn;
    auto computers = computers_;
    // Returns a plain pointer for the agent to use, while the captured shared pointer keeps the
    // service alive behind it.
    agentServices.computers = [computers]() -> remote::DeveloperComputerService* { return computers.get(); };
    agentServices.tunnel = remote::agentTunnelOver(tunnel_);
    agentServices.secrets = h_.secretStore;
    remote::WorkspaceAgentOptions agentOptions;
    agentOptions.port = port;
    agent_ = std::make_shared<remote::WorkspaceAgentService>(agentServices, agentOptions);

    services_.agent = agent_;
    services_.controller = controller_;
    services_.settings = settings_;
    services_.tunnel = tunnel_;
    services_.computers = agentServices.computers;
    services_.auth = h_.service;
    services_.hostName = [] { return std::string("test-pc"); };

    // These callbacks capture the fixture and write to its members, so the section must be gone
    // before the fixture is. TearDown sees to that by resetting the window early.
    actions_.openUrl = [this](const std::string& url, const std::string&) { opened_.push_back(url); };
    actions_.notify = [this](const std::string& message) { notices_.push_back(message); };
    actions_.refreshSnapshot = [this] { ++refreshes_; };
    actions_.cloneProject = [this](const workspace::WorkspaceProject& project) { cloned_.push_back(project.id); };
  }

  // The order matters. Dialogs and the window go first so that no widget reacts to services
  // shutting down. A switch can outlive its section, so joinAll waits for those still running
  // before the agent is stopped; otherwise a late switch-on could start it again. Only then are
  // the tunnel, the registry's references and the theme released.
  void TearDown() override {
    closeDialogs();
    window_.reset();
    runtime::runUntilComplete(RemoteDevelopmentSwitch::joinAll());
    runtime::runUntilComplete(agent_->stopLocalRemoteDevelopment());
    tunnel_->stop();
    app::di().resetForTesting();
    theme_.reset();
    test::pumpPending();
    g_setenv("HOME", savedHome_.c_str(), TRUE);
  }

  // Restricted to visible dialogs that own themselves, so the test's own window is left alone.
  // list_toplevels returns a separate list, so hiding a window does not disturb the loop. The
  // final pump lets deferred clean-up run.
  static void closeDialogs() {
    for (auto* window : Gtk::Window::list_toplevels()) {
      if (dynamic_cast<dev_setup::SelfOwnedDialog*>(window) != nullptr && window->get_visible()) window->hide();
    }
    test::pumpPending();
  }

  // A snapshot of two projects: "Shop" checked out (a Git repository in its folder),
  // "Billing" without a folder.
  workspace::DeveloperWorkspaceSnapshot snapshot() {
    workspace::DeveloperWorkspaceSnapshot snapshot;
    snapshot.workspaceRoot = root_.path();
    snapshot.tools = test::remoteDevelopmentToolsInstalled();
    workspace::WorkspaceProject shop;
    shop.id = "p-1";
    shop.name = "Shop";
    shop.slug = "shop";
    shop.description = "The storefront and its checkout.";
    shop.path = root_.path() + "/acme/shop";
    shop.health = workspace::WorkspaceHealth::ready;
    // The repository folder exists on disk as well as in the snapshot, so starting a code-server
    // there has a real directory to open. Creating directories that already exist is no error, so
    // the method can be called more than once in a test.
    fs::create_directories(shop.path + "/storefront/.git");
    workspace::WorkspaceRepository repository;
    repository.name = "storefront";
    repository.path = shop.path + "/storefront";
    repository.relativePath = "storefront";
    repository.isGitRepository = true;
    shop.repositories.push_back(repository);
    snapshot.projects.push_back(shop);
    workspace::WorkspaceProject billing;
    billing.id = "p-2";
    billing.name = "Billing";
    billing.slug = "billing";
    // This path is only named and never created, and the project has no repositories, which is
    // what makes its card offer Clone.
    billing.path = root_.path() + "/acme/billing";
    snapshot.projects.push_back(billing);
    return snapshot;
  }

  // The section alone in a window, over a snapshot of the test's own.
  void showSection(std::optional<workspace::DeveloperWorkspaceSnapshot> shown, int width = 1100) {
    // An offscreen window draws into a buffer of its own, which is where screenshot takes its
    // picture from without the window appearing on a screen.
    window_ = std::make_unique<Gtk::OffscreenWindow>();
    auto* background = Gtk::make_managed<Gtk::Box>();
    background->get_style_context()->add_class(styles::kScreenBackground);
    section_ = Gtk::make_managed<RemoteDevelopmentSection>(services_, actions_, nullptr, &en());
    // Passing no snapshot leaves the section as it was constructed, which is different from
    // passing a snapshot with an empty project list.
    if (shown) section_->setSnapshot(*shown);
    background->pack_start(*section_, Gtk::PACK_EXPAND_WIDGET);
    // The requested width drives the layout rules. At 700 the section is past the 640 breakpoint
    // and below the 760 one, so it shows two columns with stacked buttons.
    background->set_size_request(width, 760);
    window_->add(*background);
    window_->show_all();
    test::pumpPending();
  }

  void signIn() { h_.signInWithStoredSession(); }

  Gtk::Widget* find(const std::string& id) { return findByAccessibilityId(*window_, id); }
  // Null both when nothing has this identifier and when the widget is not a button. The second
  // case matters for the network selector, so look up or assert the button before calling clicked
  // on it.
  Gtk::Button* button(const std::string& id) { return dynamic_cast<Gtk::Button*>(find(id)); }
  // A missing label and an empty one both read as "". Waiting for an exact text is therefore the
  // stronger check, as an inequality also holds when the label is not there.
  std::string text(const std::string& id) {
    auto* label = dynamic_cast<Gtk::Label*>(find(id));
    return label != nullptr ? std::string(label->get_text()) : "";
  }
  // False for a missing button too, so it can be polled while a card is being rebuilt.
  bool clickable(const std::string& id) {
    auto* found = button(id);
    return found != nullptr && found->is_sensitive();
  }
  // A widget in any shown window, dialogs included.
  static Gtk::Widget* shown(const std::string& id) {
    for (auto* window : Gtk::Window::list_toplevels()) {
      if (!window->get_visible()) continue;
      if (auto* found = findByAccessibilityId(*window, id); found != nullptr && found->is_visible()) return found;
    }
    return nullptr;
  }
  // Compares the identifier of the window itself and not of its children, and skips hidden
  // windows, so null means the dialog is not on show at this moment.
  static Gtk::Window* shownDialog(const std::string& id) {
    for (auto* window : Gtk::Window::list_toplevels()) {
      if (window->get_visible() && accessibilityIdOf(*window) == id) return window;
    }
    return nullptr;
  }
  // Searches within one dialog, so a button of the same name elsewhere cannot be picked. Fetch it
  // anew for each use, because a closed dialog takes its buttons with it.
  static Gtk::Button* dialogButton(const std::string& dialog, const std::string& id) {
    auto* window = shownDialog(dialog);
    return window != nullptr ? dynamic_cast<Gtk::Button*>(findByAccessibilityId(*window, id)) : nullptr;
  }
  // Until the running switch has ended and the section has drawn its outcome.
  bool waitIdle(std::chrono::milliseconds limit = 30s) {
    // The outcome is kept before the extra pump, so the return value says whether the switch ended
    // within the limit. It says nothing about success; callers check the agent for that.
    const bool ended = pumpUntil([this] { return !section_->operations().busy(); }, limit);
    test::pumpPending();
    return ended;
  }
  // Counts starts over the whole test, not running processes: stopping a code-server does not
  // lower it.
  int codeServerStarts() { return static_cast<int>(filesIn(codeServerLog_.path()).size()); }
  // Distinguishes a platform that never received a report (nullopt) from one that was told off
  // (false). It reads the first computer only, which suffices because a test registers a single
  // one.
  std::optional<bool> reportedEnabled() {
    const auto& reports = h_.platform.computers.remoteDevEnabled;
    if (reports.empty()) return std::nullopt;
    return reports.begin()->second;
  }
  // Counts requests and not distinct states, so zero proves that nothing at all was reported to
  // the platform.
  int reportCount() {
    int count = 0;
    for (const auto& request : h_.platform.requests) {
      if (request.method == "PATCH" && request.path.find("/update-computer") != std::string::npos) ++count;
    }
    return count;
  }
  // Lets the gateway accept the computer the platform registered.
  bool allowRegisteredComputer() {
    // The token does not exist until the platform has handled the registration, so this has to be
    // called after the switch was clicked. It gives up with false after 10 s.
    if (!pumpUntil([this] { return !h_.platform.computers.agentTokens.empty(); }, 10s)) return false;
    for (const auto& [id, token] : h_.platform.computers.agentTokens) gateway_.allowComputer(id, token);
    return true;
  }
  void screenshot(Gtk::Window& window, const std::string& name) {
    // A condition that is never true turns pumpUntil into a fixed pause which keeps the main loop
    // running. A plain sleep would stop the transitions and redraws this is waiting for.
    pumpUntil([] { return false; }, 250ms);
    window.queue_draw();
    test::pumpPending();
    Glib::RefPtr<Gdk::Pixbuf> pixbuf;
    // Dialogs are ordinary toplevels and have to be read back from their GDK window, unlike the
    // offscreen one. A window that is not realized has none; then no file is written and the test
    // goes on.
    if (auto* offscreen = dynamic_cast<Gtk::OffscreenWindow*>(&window)) {
      pixbuf = offscreen->get_pixbuf();
    } else if (auto gdkWindow = window.get_window()) {
      pixbuf = Gdk::Pixbuf::create(gdkWindow, 0, 0, gdkWindow->get_width(), gdkWindow->get_height());
    }
    if (pixbuf) pixbuf->save(test::uiArtifactsDir() + "/remote-dev-" + name + ".png", "png");
  }
  // One screenshot in the light theme and one in the dark, of the section's window or of the
  // dialog with this identifier (looked up each time: a dialog deletes itself when closed).
  void screenshots(const std::string& name, const std::string& dialogId = "") {
    for (const char* brightness : {"light", "dark"}) {
      const bool dark = std::string(brightness) == "dark";
      // The light pass relies on the theme already being the light one, which SetUp and the reset
      // below ensure. After switching to dark, the pause gives the style change time to reach the
      // widgets.
      if (dark) {
        test::setThemeName("Adwaita-dark");
        pumpUntil([] { return false; }, 300ms);
      }
      Gtk::Window* target = dialogId.empty() ? window_.get() : shownDialog(dialogId);
      if (target != nullptr) screenshot(*target, name + "-" + brightness);
    }
    // Put back so that the steps after a screenshot, and the next light picture, start from the
    // light theme again.
    test::setThemeName("Adwaita");
    pumpUntil([] { return false; }, 100ms);
  }

  // Initialized with the fixture and thus before SetUp overwrites HOME; moving the read into SetUp
  // after that call would save the temporary path.
  std::string savedHome_ = g_getenv("HOME") ? g_getenv("HOME") : "";
  // Members are destroyed in reverse order, so the folders, the platform and the gateway declared
  // up here outlive the services below that use them.
  test::TempDir home_{"lumora-home-XXXXXX"};
  test::TempDir root_{"lumora-root-XXXXXX"};
  test::TempDir codeServerBin_{"lumora-cs-bin-XXXXXX"};
  test::TempDir codeServerLog_{"lumora-cs-log-XXXXXX"};
  test::PlatformSessionHarness h_;
  test::FakeGateway gateway_;
  std::shared_ptr<ThemeController> theme_;
  std::shared_ptr<remote::RemoteDevelopmentConfigService> settings_;
  std::shared_ptr<remote::DeveloperComputerService> computers_;
  std::shared_ptr<remote::RemoteDevelopmentTunnelService> tunnel_;
  std::shared_ptr<remote::CodeServerControllerService> controller_;
  std::shared_ptr<remote::WorkspaceAgentService> agent_;
  RemoteDevelopmentServices services_;
  RemoteDevelopmentActions actions_;
  std::vector<std::string> opened_;
  // Messages the section wanted to show its user. Tests assert that it is empty to prove a quiet
  // run, and print it when a wait fails because it usually holds the reason.
  std::vector<std::string> notices_;
  std::vector<std::string> cloned_;
  int refreshes_ = 0;
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  // Borrowed: the widget tree in window_ owns the section. The pointer is dead once the window is
  // reset or the host builds the section anew, and waitIdle depends on it being current.
  RemoteDevelopmentSection* section_ = nullptr;
};

TEST_F(RemoteDevelopmentSectionTest, LocalhostOnProjectsStartStopAndOff) {
  signIn();
  // Starts from the cloud so that the click on localhost below is a real change and not a choice
  // of what is already selected.
  runtime::runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud));
  showSection(snapshot());
  ASSERT_NE(find(ids::kDisabledCard), nullptr);
  for (const char* option : {ids::kNetworkLocalhost, ids::kNetworkAllInterfaces, ids::kNetworkCloud}) {
    EXPECT_TRUE(clickable(option)) << option;
  }
  screenshots("off");
  EXPECT_EQ(test::poorlyNamedButtons(*window_), std::vector<std::string>{}) << "every button has a name";

  button(ids::kNetworkLocalhost)->clicked();
  // The choice is stored asynchronously, so the setting is polled rather than read straight after
  // the click.
  ASSERT_TRUE(pumpUntil([&] { return settings_->networkAccess() == RemoteDevelopmentNetworkAccess::localhost; }));
  EXPECT_FALSE(agent_->isRunning()) << "choosing the access starts nothing";

  button(ids::kActivate)->clicked();
  ASSERT_TRUE(waitIdle());
  ASSERT_TRUE(agent_->isRunning());
  ASSERT_TRUE(pumpUntil([&] { return find(ids::kControlCard) != nullptr; }));
  EXPECT_EQ(text(ids::kStatusTitle), en().localRemoteDevelopmentActiveTitle());
  EXPECT_EQ(text(ids::kStatusSubtitle), settings_->serverDomainLabel());
  EXPECT_TRUE(clickable(ids::kOpenOverview)) << "off the cloud the start page opens at once";
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(reportCount(), 0) << "only the cloud reports to the platform";

  // The project without files offers Clone; the checked-out one Start.
  const std::string shop = std::string(ids::kProjectPrefix) + "p-1";
  const std::string billing = std::string(ids::kProjectPrefix) + "p-2";
  EXPECT_NE(find(billing + "-not-cloned"), nullptr);
  ASSERT_TRUE(clickable(billing + "-clone"));
  button(billing + "-clone")->clicked();
  EXPECT_EQ(cloned_, std::vector<std::string>{"p-2"});
  // A project that is not running has no address to open, so its Open button has to stay
  // insensitive until the start succeeded.
  EXPECT_FALSE(clickable(shop + "-open"));

  // Two clicks before the card redraws: one code-server.
  button(shop + "-start")->clicked();
  button(shop + "-start")->clicked();
  ASSERT_TRUE(pumpUntil([&] { return clickable(shop + "-stop"); }, 30s)) << testing::PrintToString(notices_);
  EXPECT_EQ(codeServerStarts(), 1);
  ASSERT_TRUE(clickable(shop + "-open"));
  button(shop + "-open")->clicked();
  ASSERT_FALSE(opened_.empty());
  // Compared as a whole: on localhost the instance's own address is opened as it stands, unlike
  // the all-interfaces case, where the opened address must carry the access key.
  EXPECT_EQ(opened_.back(), controller_->findInstance("p-1", "shop")->url);
  screenshots("on-localhost");
  EXPECT_EQ(test::poorlyNamedButtons(*window_), std::vector<std::string>{}) << "every button has a name";

  button(shop + "-stop")->clicked();
  ASSERT_TRUE(pumpUntil([&] { return clickable(shop + "-start"); }, 20s));
  // The controller keeps the entry of a stopped instance, so the lookup still finds it and just
  // its running state has changed.
  EXPECT_FALSE(controller_->findInstance("p-1", "shop")->running());

  button(shop + "-start")->clicked();
  ASSERT_TRUE(pumpUntil([&] { return clickable(shop + "-stop"); }, 30s));
  // Copied while the code-server runs, because the number is needed after switching off, when the
  // instance need not have one any more.
  const int pid = *controller_->findInstance("p-1", "shop")->processId;
  button(ids::kActivate)->clicked();
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(agent_->isRunning());
  // Asks about the process group and not only the one process, so a child left behind by the
  // code-server would fail the test as well.
  EXPECT_FALSE(remote::processGroupAlive(pid)) << "switching off ends the code-servers";
  ASSERT_TRUE(pumpUntil([&] { return find(ids::kDisabledCard) != nullptr; }));
  EXPECT_TRUE(notices_.empty()) << testing::PrintToString(notices_);
}

TEST_F(RemoteDevelopmentSectionTest, RunningCodeServerLocksTheNetworkSelector) {
  signIn();
  runtime::runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::localhost));
  auto shown = snapshot();
  const auto& shop = shown.projects[0];
  // Started through the controller before the section exists and with the agent off. The lock must
  // therefore come from the running instance itself and not from the switch.
  runtime::runUntilComplete(
      controller_->startLocal(shop.id, shop.path, shop.slug, shop.repositories, shown.workspaceRoot));
  showSection(shown);
  ASSERT_NE(find(ids::kNetworkLockedHint), nullptr);
  EXPECT_NE(find(ids::kNetworkLock), nullptr);
  EXPECT_EQ(button(ids::kNetworkAllInterfaces), nullptr) << "only the current option is shown";
  EXPECT_NE(find(ids::kNetworkLocalhost), nullptr);
  screenshots("off-locked");
  // Stopped behind the section's back and without a new snapshot, so the selector can unlock only
  // if the section follows the controller's changes.
  runtime::runUntilComplete(controller_->stopAllLocal());
  ASSERT_TRUE(pumpUntil([&] { return button(ids::kNetworkAllInterfaces) != nullptr; }));
}

TEST_F(RemoteDevelopmentSectionTest, LocalNetworkAsksWhenSwitchingOnAndCarriesTheKey) {
  signIn();
  runtime::runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::localhost));
  showSection(snapshot(), 700);
  button(ids::kNetworkAllInterfaces)->clicked();
  ASSERT_TRUE(
      pumpUntil([&] { return settings_->networkAccess() == RemoteDevelopmentNetworkAccess::allInterfaces; }));
  EXPECT_EQ(shownDialog(dialog_ids::kLocalNetworkConfirm), nullptr) << "choosing the option asks nothing";

  button(ids::kActivate)->clicked();
  // Checked without pumping in between: the question has to be on screen by the time the click
  // returns. The second round below relies on the same thing when it presses Activate at once.
  ASSERT_NE(shownDialog(dialog_ids::kLocalNetworkConfirm), nullptr);
  screenshots("local-network-confirm", dialog_ids::kLocalNetworkConfirm);
  dialogButton(dialog_ids::kLocalNetworkConfirm, dialog_ids::kConfirmClose)->clicked();
  test::pumpPending();
  // Declining must not leave a switch in progress, or the next click on Activate would be refused.
  EXPECT_FALSE(section_->operations().busy());
  EXPECT_FALSE(agent_->isRunning()) << "declining leaves it off";

  button(ids::kActivate)->clicked();
  dialogButton(dialog_ids::kLocalNetworkConfirm, dialog_ids::kConfirmActivate)->clicked();
  ASSERT_TRUE(waitIdle());
  ASSERT_TRUE(agent_->isRunning());
  ASSERT_TRUE(pumpUntil([&] { return clickable(ids::kCopyLink); }));
  EXPECT_TRUE(section_->buttonsStacked()) << "below 760 pixels the buttons go under the status";
  EXPECT_EQ(section_->columns(), 2);

  button(ids::kCopyLink)->clicked();
  // Waits for the clipboard text while the main loop keeps running, so the full link is what
  // another program would paste.
  const std::string copied = Gtk::Clipboard::get()->wait_for_text();
  const auto key = accessKeyOf(copied);
  ASSERT_TRUE(key.has_value()) << copied;
  // The copied link has the real key while the label has the mask. Checking that the key itself is
  // absent also catches a label that shows both.
  EXPECT_EQ(text(ids::kAccessLink).find(*key), std::string::npos) << "the key is never shown";
  EXPECT_NE(text(ids::kAccessLink).find("key=••••••"), std::string::npos);

  button(ids::kOpenOverview)->clicked();
  ASSERT_TRUE(pumpUntil([&] { return !opened_.empty(); }));
  // key is known to hold a value here, so equality also proves that the opened address has a key
  // and not merely that both lack one.
  EXPECT_EQ(accessKeyOf(opened_.back()), key) << opened_.back();

  const std::string shop = std::string(ids::kProjectPrefix) + "p-1";
  button(shop + "-start")->clicked();
  ASSERT_TRUE(pumpUntil([&] { return clickable(shop + "-open"); }, 30s)) << testing::PrintToString(notices_);
  button(shop + "-open")->clicked();
  // Exactly two addresses in total, the start page and the project, so a click that opened
  // something twice would not pass.
  ASSERT_TRUE(pumpUntil([&] { return opened_.size() == 2; }));
  EXPECT_EQ(accessKeyOf(opened_.back()), key) << opened_.back();
  EXPECT_NE(opened_.back().find("/project/shop/"), std::string::npos) << opened_.back();
  screenshots("on-local-network");
}

TEST_F(RemoteDevelopmentSectionTest, CloudRegistersReportsAndFollowsTheTunnelThroughAGatewayRestart) {
  signIn();
  runtime::runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud));
  showSection(snapshot());
  // The session's token is due: the registration waits for a slow refresh first, which
  // leaves the loading dialog up long enough to be seen.
  h_.platform.identity.tokenDelay = 1500ms;
  *h_.clockOffset = 2h;
  button(ids::kActivate)->clicked();
  // Looked up directly after the click, before any loop iteration, so the dialog must appear with
  // the click and not once the first request is out.
  ASSERT_NE(shownDialog(dialog_ids::kLoading), nullptr) << "the loading dialog shows while it switches on";
  screenshots("loading", dialog_ids::kLoading);
  EXPECT_FALSE(clickable(ids::kActivate)) << "one switch at a time";
  // Comes after the click because registration issues the token, and before the tunnel checks
  // because the gateway has to know the computer to let it in.
  ASSERT_TRUE(allowRegisteredComputer());
  ASSERT_TRUE(waitIdle());
  ASSERT_TRUE(agent_->isRunning()) << testing::PrintToString(notices_);
  EXPECT_EQ(shownDialog(dialog_ids::kLoading), nullptr);
  // Comparing the whole list shows that there was one registration, made for the selected
  // organization, and no second one from a retry.
  EXPECT_EQ(h_.platform.computers.registrationOrganizations, std::vector<std::string>{"org-1"});
  EXPECT_EQ(reportedEnabled(), true);
  EXPECT_TRUE(settings_->cloudOverviewUrl().has_value());

  // The service is checked first and the drawn title second, so a failure tells a tunnel that did
  // not connect from a card that did not follow it.
  ASSERT_TRUE(pumpUntil([&] { return tunnel_->connectionState() == State::connected; }, 15s));
  ASSERT_TRUE(pumpUntil([&] { return text(ids::kStatusTitle) == en().localRemoteDevelopmentActiveTitle(); }));
  EXPECT_TRUE(clickable(ids::kOpenOverview));
  ASSERT_TRUE(pumpUntil([&] { return text(ids::kTunnelRoundTrip) != "—"; }, 5s)) << "pings report a round trip";
  // Taken as a baseline instead of assuming zero, since the tunnel may already have been turned
  // away before the gateway knew the computer. Only the growth after the restart counts.
  const auto reconnectsBefore = text(ids::kTunnelReconnects);

  const std::string shop = std::string(ids::kProjectPrefix) + "p-1";
  button(shop + "-start")->clicked();
  ASSERT_TRUE(pumpUntil([&] { return clickable(shop + "-stop"); }, 30s)) << testing::PrintToString(notices_);
  screenshots("on-cloud");

  gateway_.kill();
  // Should the dropped stream go unnoticed, the gateway's going-away close still ends it.
  gateway_.closeTunnels(1001, "going away");
  ASSERT_TRUE(
      pumpUntil([&] { return text(ids::kStatusTitle) == en().localRemoteDevelopmentReconnectingTitle(); }, 30s))
      << text(ids::kStatusTitle) << " / tunnel state " << static_cast<int>(tunnel_->connectionState())
      << " / gateway open " << gateway_.openTunnels() << " accepted " << gateway_.acceptedTunnels();
  EXPECT_FALSE(clickable(ids::kOpenOverview)) << "no start page while the tunnel is down";
  EXPECT_NE(text(ids::kTunnelLastClose), "—");
  screenshots("on-cloud-reconnecting");
  gateway_.restart();
  ASSERT_TRUE(pumpUntil([&] { return text(ids::kStatusTitle) == en().localRemoteDevelopmentActiveTitle(); }, 30s));
  // Both labels must be plain numbers here; a placeholder would make stoi throw and fail the test.
  EXPECT_GT(std::stoi(text(ids::kTunnelReconnects)), std::stoi(reconnectsBefore));
  EXPECT_NE(text(ids::kTunnelConnectedSince), "—");

  button(ids::kOpenOverview)->clicked();
  ASSERT_TRUE(pumpUntil([&] { return !opened_.empty(); }));
  // In cloud mode the start page is reached through the sign-in step that establishes the remote
  // session, not by an address with a key as on the local network.
  EXPECT_NE(opened_.back().find("/auth/remote-development/establish"), std::string::npos) << opened_.back();

  button(ids::kActivate)->clicked();
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(agent_->isRunning());
  // Switching off has to reach every party: the platform hears it, the tunnel closes, the
  // code-server ends and the heartbeat stops. A heartbeat left running would go on speaking for a
  // computer that is switched off.
  EXPECT_EQ(reportedEnabled(), false);
  EXPECT_EQ(tunnel_->connectionState(), State::disconnected);
  EXPECT_FALSE(controller_->findInstance("p-1", "shop")->running());
  EXPECT_FALSE(computers_->heartbeatRunning());
  // Read at the very end so that it covers the first connection, the restart and the final close
  // together.
  EXPECT_TRUE(gateway_.protocolErrors().empty()) << testing::PrintToString(gateway_.protocolErrors());
}

TEST_F(RemoteDevelopmentSectionTest, CloudWithoutOrganizationAsksForOneAndStaysOff) {
  // Signed in, but the account has no organization to select.
  h_.platform.account.organizations.clear();
  signIn();
  // Guards the premise: the organizations are cleared before signing in, and with one still
  // selected the switch would register and the test would prove something else.
  ASSERT_FALSE(h_.service->selectedOrganizationId().has_value());
  runtime::runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud));
  showSection(snapshot());
  button(ids::kActivate)->clicked();
  ASSERT_TRUE(waitIdle());
  // The switch has already ended while this dialog is open, so the request for an organization
  // does not hold the switch busy until it is answered.
  auto* close = dialogButton(dialog_ids::kOrganizationRequired, dialog_ids::kOrganizationRequiredClose);
  ASSERT_NE(close, nullptr);
  screenshots("org-required", dialog_ids::kOrganizationRequired);
  close->clicked();
  EXPECT_FALSE(agent_->isRunning());
  // The missing organization has to be noticed before the platform is contacted; otherwise a
  // computer would be registered with no owner to list it under.
  EXPECT_TRUE(h_.platform.computers.registrations.empty());
  EXPECT_NE(find(ids::kDisabledCard), nullptr);
  EXPECT_TRUE(clickable(ids::kActivate)) << "the switch can be used again";
}

TEST_F(RemoteDevelopmentSectionTest, MissingPrerequisitesStopTheSwitch) {
  signIn();
  runtime::runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::localhost));
  auto shown = snapshot();
  shown.tools.pop_back();  // the editor extension
  std::vector<tools::DeveloperToolStatus> reported;
  // Set before showSection because the section is constructed from actions_. Only this test
  // supplies the callback, as the others have the prerequisites in place.
  actions_.showMissingPrerequisites = [&](std::vector<tools::DeveloperToolStatus> missing) { reported = missing; };
  showSection(shown);
  button(ids::kActivate)->clicked();
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].executable, "corvane-platform-extension");
  EXPECT_FALSE(agent_->isRunning());
}

// Cancelling through the loading dialog while a given request is on its way to the platform.
struct CancelCase {
  const char* name;
  // True cancels a switch-on from the off state. False first switches on and starts a project,
  // then cancels the switch-off.
  bool enable;
  const char* method;
  // Matched as a part of the path, together with the method, against requests recorded after the
  // click. The moment that request is seen is the moment of the cancel.
  const char* pathPart;
};

class RemoteDevelopmentCancel : public RemoteDevelopmentSectionTest,
                                public ::testing::WithParamInterface<CancelCase> {};

TEST_P(RemoteDevelopmentCancel, EndsInTheStateTheSectionShows) {
  const auto& c = GetParam();
  signIn();
  runtime::runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud));
  showSection(snapshot());
  // The switch-off is only worth cancelling with something to take down, so a registered computer,
  // a running agent and a running code-server are set up first.
  if (!c.enable) {
    button(ids::kActivate)->clicked();
    ASSERT_TRUE(allowRegisteredComputer());
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(agent_->isRunning());
    const std::string shop = std::string(ids::kProjectPrefix) + "p-1";
    ASSERT_TRUE(pumpUntil([&] { return clickable(shop + "-start"); }));
    button(shop + "-start")->clicked();
    ASSERT_TRUE(pumpUntil([&] { return clickable(shop + "-stop"); }, 30s));
  }
  // Searching starts at this index because the set-up for a switch-off has already sent its own
  // PATCH to /update-computer to report "on". Without the offset that old request would match at
  // once and the cancel would come too early.
  const auto before = h_.platform.requests.size();
  button(ids::kActivate)->clicked();
  ASSERT_TRUE(pumpUntil([&] {
    for (auto i = before; i < h_.platform.requests.size(); ++i) {
      const auto& request = h_.platform.requests[i];
      if (request.method == c.method && request.path.find(c.pathPart) != std::string::npos) return true;
    }
    return false;
  }));
  auto* cancel = dialogButton(dialog_ids::kLoading, dialog_ids::kLoadingCancel);
  ASSERT_NE(cancel, nullptr);
  cancel->clicked();
  EXPECT_EQ(shownDialog(dialog_ids::kLoading), nullptr) << "cancel closes the dialog at once";
  // The result is ignored on purpose: a cancelled registration may never issue a token, and then
  // this merely waits out its limit. If a token was issued, the gateway accepts it, so a tunnel
  // wrongly left running could connect and be noticed.
  if (c.enable) allowRegisteredComputer();
  ASSERT_TRUE(waitIdle());
  // Gives late replies and callbacks time to arrive, since a cancelled switch that revives itself
  // would do so just after it was reported idle.
  pumpUntil([] { return false; }, 200ms);

  // Whatever the section shows, the agent, tunnel, code-servers and platform agree with it.
  const bool shownOn = find(ids::kControlCard) != nullptr;
  // Exactly one of the two cards may be present; both or neither would mean that the section was
  // caught between states.
  EXPECT_EQ(find(ids::kDisabledCard) != nullptr, !shownOn);
  EXPECT_EQ(agent_->isRunning(), shownOn);
  // A platform that never heard anything counts as off, which is the normal outcome when the
  // cancel comes during registration, before the first report.
  EXPECT_EQ(reportedEnabled().value_or(false), shownOn);
  if (!shownOn) {
    EXPECT_EQ(tunnel_->connectionState(), State::disconnected);
    EXPECT_FALSE(anyCodeServerRunning(controller_->listInstances()));
    EXPECT_FALSE(computers_->heartbeatRunning());
  }
  // Once the platform heard "off", the switch-off finishes; a cancelled switch-on stays off.
  EXPECT_FALSE(shownOn) << c.name;
  EXPECT_TRUE(notices_.empty()) << testing::PrintToString(notices_);
}

// The last argument builds the readable suffix of each test name, so the names must be unique and
// consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Phases, RemoteDevelopmentCancel,
    ::testing::Values(CancelCase{"OnWhileRegistering", true, "POST", "/computers/register"},
                      CancelCase{"OnWhileReportingOn", true, "PATCH", "/update-computer"},
                      CancelCase{"OffWhileReportingOff", false, "PATCH", "/update-computer"}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

TEST_F(RemoteDevelopmentSectionTest, EmptyWorkspaceOffersProjectCreation) {
  signIn();
  auto shown = snapshot();
  shown.projects.clear();
  showSection(shown);
  ASSERT_NE(find(ids::kEmpty), nullptr);
  EXPECT_EQ(find(ids::kActivate), nullptr) << "nothing to switch without projects";
  button(ids::kCreateProject)->clicked();
  // Creating a project is handed to the host as an address to open, so the section needs no dialog
  // or service of its own for it.
  ASSERT_EQ(opened_.size(), 1u);
  screenshots("empty");
}

// ---- Hosted by the main window ----------------------------------------------------------------

TEST_F(RemoteDevelopmentSectionTest, MainWindowHostsTheSectionOverItsSnapshot) {
  signIn();
  runtime::runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::localhost));
  test::TempDir prefs{"lumora-prefs-XXXXXX"};
  workspace::DeveloperWorkspaceService::Options options;
  options.rootDirectory = root_.path();
  options.appVersion = [] { return std::string("1.4.2"); };
  auto session = h_.service;
  workspace::connectWorkspaceToSession(options, [session]() -> session::AuthSessionService& { return *session; });
  auto workspace = std::make_shared<workspace::DeveloperWorkspaceService>(
      std::make_shared<runtime::PreferenceStore>(prefs.path()), std::make_shared<runtime::ProcessRunner>(), options);
  // The tools are stored as installed before the main window loads its snapshot; without them the
  // prerequisites check would stop the switch.
  runtime::runUntilComplete(workspace->persistToolStatuses(test::remoteDevelopmentToolsInstalled()));
  // The section's builder below is given only the window, while these registrations offer the very
  // instances the fixture inspects. The reset clears leftovers first, and TearDown drops the
  // references again.
  auto& registry = app::di();
  registry.resetForTesting();
  registry.registerSingleton(h_.service);
  registry.registerSingleton(workspace);
  registry.registerSingleton(agent_);
  registry.registerSingleton(controller_);
  registry.registerSingleton(settings_);
  registry.registerSingleton(tunnel_);
  registry.registerSingleton(computers_);
  auto launcher = std::make_shared<RecordingUrlLauncher>();
  // The interface is named explicitly because the deduced type would be RecordingUrlLauncher, and
  // a lookup of app::UrlLauncher would then not find it.
  registry.registerSingleton<app::UrlLauncher>(launcher);

  MainScaffoldServices services;
  services.auth = h_.service;
  services.workspace = workspace;
  services.queue = std::make_shared<tools::ToolInstallQueueService>();
  services.urlLauncher = launcher;
  services.support = std::make_shared<tools::SupportDebugService>();
  services.shell = std::make_shared<app::NativePlatformShell>();
  // Filled in by the route builder when the home route is built, so it stays null until then. The
  // builder captures it by reference and must not run after this test body has ended.
  MainScaffold* scaffold = nullptr;
  auto routes = AppRoutes::placeholderBuilders();
  routes[AppRoutes::kHome] = [&scaffold, services]() -> Gtk::Widget* {
    // Builds a widget for the remote-development section alone and answers null for the others,
    // including the devSetup section visited later.
    scaffold = Gtk::make_managed<MainScaffold>(services, [](DesktopSection section, MainScaffold& window) {
      return section == DesktopSection::remoteDevelopment ? buildRemoteDevelopmentSection(window)
                                                          : static_cast<Gtk::Widget*>(nullptr);
    });
    return Gtk::make_managed<ScreenBackground>(*scaffold);
  };
  window_ = std::make_unique<Gtk::OffscreenWindow>();
  auto* root = Gtk::make_managed<Kestrix>(theme_, routes);
  root->set_size_request(1280, 760);
  window_->add(*root);
  window_->show_all();
  // Navigation waits for the first frame, so the home route replaces a start screen that is really
  // up.
  ASSERT_TRUE(pumpUntil([&] { return root->firstFrameDrawn(); }));
  root->navigator().pushReplacementNamed(AppRoutes::kHome);
  // The null check has to come first, because the pump runs this condition before the route
  // builder has set scaffold. The snapshot is awaited too, as the section has no projects to show
  // without it.
  ASSERT_TRUE(pumpUntil([&] { return scaffold != nullptr && scaffold->notifier().snapshot().has_value(); }, 20s));
  scaffold->selectDesktopSection(DesktopSection::remoteDevelopment);
  ASSERT_TRUE(pumpUntil([&] { return find(ids::kDisabledCard) != nullptr; }, 10s));
  // This section was built by the main window and not by showSection, so the fixture's pointer is
  // set by hand before waitIdle uses it.
  section_ = dynamic_cast<RemoteDevelopmentSection*>(find(ids::kSection));
  ASSERT_NE(section_, nullptr);
  screenshots("main-window-off");

  button(ids::kActivate)->clicked();
  ASSERT_TRUE(waitIdle());
  ASSERT_TRUE(pumpUntil([&] { return find(ids::kControlCard) != nullptr; }));
  EXPECT_FALSE(section_->buttonsStacked());
  EXPECT_EQ(section_->columns(), 2) << "1280 less the sidebar leaves under 1000 pixels";
  // The stand-in's projects have no files yet.
  const std::string shop = std::string(ids::kProjectPrefix) + "p-1";
  EXPECT_NE(find(shop + "-not-cloned"), nullptr);
  screenshots("main-window-on");

  // The section built again (another visit) follows the same switch.
  scaffold->selectDesktopSection(DesktopSection::devSetup);
  scaffold->selectDesktopSection(DesktopSection::remoteDevelopment);
  ASSERT_TRUE(pumpUntil([&] { return find(ids::kControlCard) != nullptr; }, 10s));
  // The earlier pointer belongs to the previous visit. Without this lookup waitIdle would ask the
  // old section, not the one whose button is clicked next.
  section_ = dynamic_cast<RemoteDevelopmentSection*>(find(ids::kSection));
  button(ids::kActivate)->clicked();
  ASSERT_TRUE(waitIdle());
  EXPECT_FALSE(agent_->isRunning());
}

}  // namespace
}  // namespace lumora::ui::remote_dev
