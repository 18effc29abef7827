// A newcomer's first session against the platform running on this machine: the window the
// launcher opens, the sign-in page filled in by a browser, the projects of the organization,
// a clone over HTTPS from the Git server, remote development switched on in cloud mode, and
// the overview and the editor reached in headless chromium through the gateway's front.
// Everything the user meets is real: the window under Xvfb, git, bash, code-server, chromium
// and the platform's servers on loopback.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/window.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "app/workspace_context_service.h"
#include "local_platform.h"
#include "plugin_registrant.h"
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
#include "runtime/secret_store.h"
#include "runtime/task_scope.h"
#include "session/auth_session_service.h"
#include "support/e2e_peers.h"
#include "support/fake_code_server.h"
#include "support/temp_dir.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/dev_setup/session_dialogs.h"
#include "ui/kestrix.h"
#include "ui/main_window/desktop_section.h"
#include "ui/main_window/main_scaffold.h"
#include "ui/projects/project_details_dialog.h"
#include "ui/projects/projects_section.h"
#include "ui/remote_dev/remote_development_section.h"
#include "ui/remote_dev/remote_development_switch.h"
#include "ui/toolbox_entry.h"
#include "ui/toolbox_view.h"
#include "ui/ui_harness.h"
#include "workspace/developer_workspace_service.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using localplatform::LocalPlatform;
using test::pumpUntil;
using test::shownWidget;
using test::waitForShown;
namespace fs = std::filesystem;
namespace remote_ids = ui::remote_dev::section_ids;
namespace project_ids = ui::projects::section_ids;
namespace details_ids = ui::projects::details_ids;
namespace session_ids = ui::dev_setup::session_ids;

// Registered during static initialization, so the environment is known before main runs the tests.
// googletest takes ownership of the pointer; nothing here may delete it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

constexpr const char* kSignInButton = "local-auth-sign-in";

// ---- The browser ----------------------------------------------------------------------------

std::string unescapeHtml(std::string text) {
  // The ampersand entity has to come last. "&amp;lt;" then ends as the text "&lt;"; with the
  // ampersand first it would be decoded twice and end as "<".
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities) {
    // The search goes on one past the character just put in, so a replacement is not scanned
    // again.
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::string(entity).size(), plain);
    }
  }
  return text;
}

// The attributes of every `<tag ...>` of a page, in order.
std::vector<std::map<std::string, std::string>> tagsOf(const std::string& html, const std::string& tag) {
  std::vector<std::map<std::string, std::string>> found;
  // The word boundary keeps "form" from matching a longer name such as "<formula". Group 1 is
  // everything up to the first ">", and case does not matter for the tag name.
  const std::regex element("<" + tag + R"(\b([^>]*)>)", std::regex::icase);
  // Reads only attributes written with double quotes. One without a value, such as "required", is
  // left out of the map.
  const std::regex attribute(R"re(([A-Za-z_:][-A-Za-z0-9_:.]*)\s*=\s*"([^"]*)")re");
  for (std::sregex_iterator it(html.begin(), html.end(), element), end; it != end; ++it) {
    // A named copy is needed because the inner iterators point into this string for the whole
    // loop; the match itself only hands out a temporary.
    const std::string attributes = (*it)[1];
    std::map<std::string, std::string> values;
    // The default-constructed "end" serves both loops, since it marks the end of any regex
    // sequence.
    for (std::sregex_iterator a(attributes.begin(), attributes.end(), attribute); a != end; ++a) {
      // Keys keep the case used by the page, and when an attribute is repeated the last one wins.
      values[(*a)[1]] = unescapeHtml((*a)[2]);
    }
    found.push_back(std::move(values));
  }
  return found;
}

// What a person's browser did with the sign-in page.
struct SignInVisit {
  // Stays 0 until the page has answered, which tells a failed request from a refused one.
  int formStatus = 0;
  std::vector<std::string> formFields;           // the names the form carried
  std::optional<runtime::HttpResponse> landing;  // the app's callback page after the redirect
  // Empty while nothing has gone wrong. It is set when the page has no usable form or when a
  // request throws.
  std::string error;
};

// The user's browser: the sign-in page is filled in and sent with a real HTTP client, as a
// person would type the account's name and password; the redirect to the app's loopback
// listener is followed. Every other page the app opens is only kept, for the test to show it
// in chromium.
class NewcomerBrowser final : public app::UrlLauncher {
 public:
  NewcomerBrowser(std::string authorizeUrl, std::string username, std::string password)
      : authorizeUrl_(std::move(authorizeUrl)), username_(std::move(username)), password_(std::move(password)) {}

  // Reports success as soon as the URL is noted. The form is filled in by a separate task, so the
  // app's own sign-in code is not held up by the visit it is waiting for.
  runtime::Task<bool> launchUrl(std::string url, GCancellable* cancellable = nullptr) override {
    // Comes before the URL is recorded, so a cancelled launch leaves no trace in "opened".
    runtime::throwIfCancelled(cancellable);
    // A copy is stored because the URL may be moved into the sign-in task below. Sign-in pages are
    // listed here too, so tests have to count from the size before their click.
    opened.push_back(url);
    // A prefix test: the URL the app opens may carry its query after the authorize address.
    if (url.rfind(authorizeUrl_, 0) == 0) {
      // A new sign-in gets its own record. An earlier task still holds its old one through its
      // shared pointer, so the two cannot mix their results.
      visit_ = std::make_shared<SignInVisit>();
      scope_.spawn(signIn(client_, visit_, std::move(url), authorizeUrl_, username_, password_));
    }
    co_return true;
  }

  // Null until the app opens a sign-in page, which is how the test notices that it did. The
  // pointer holds until another sign-in replaces the record.
  const SignInVisit* visit() const { return visit_.get(); }
  // Waits for sign-in tasks still running; TearDown needs this before it takes down the registry
  // and the platform.
  runtime::Task<void> settle() { return scope_.join(); }
  std::vector<std::string> opened;

 private:
  // Static, with parameters taken by value, so the coroutine frame owns all it uses across its
  // suspensions and does not reach back into the browser object.
  static runtime::Task<void> signIn(std::shared_ptr<runtime::HttpClient> client, std::shared_ptr<SignInVisit> visit,
                                    std::string url, std::string authorizeUrl, std::string username,
                                    std::string password) {
    try {
      auto request = runtime::HttpRequest::get(std::move(url));
      auto page = co_await client->send(std::move(request));
      visit->formStatus = page.status;
      runtime::FormFields fields;
      bool hasPassword = false;
      for (const auto& input : tagsOf(page.body, "input")) {
        const auto name = input.find("name");
        // An input without a name is not part of a submitted form, so it is neither listed nor
        // sent.
        if (name == input.end()) continue;
        visit->formFields.push_back(name->second);
        const auto type = input.find("type");
        // HTML treats an input without a type as a text field.
        const std::string kind = type == input.end() ? "text" : type->second;
        if (kind == "hidden") {
          const auto value = input.find("value");
          // Hidden inputs go back with the value the page gave them, unescaped by tagsOf, or empty
          // when they have none.
          fields.emplace_back(name->second, value == input.end() ? "" : value->second);
        } else if (kind == "password") {
          hasPassword = true;
          fields.emplace_back(name->second, password);
        } else {
          // Whatever is neither hidden nor a password receives the account's name, so the form is
          // expected to have just one such named input.
          fields.emplace_back(name->second, username);
        }
      }
      const auto forms = tagsOf(page.body, "form");
      // Checked after the loop, so the names of the fields are recorded even when the page is
      // turned down. The message keeps the first 400 bytes of the body.
      if (page.status != 200 || forms.empty() || !hasPassword) {
        visit->error = "no sign-in form on the page (" + std::to_string(page.status) + "): " + page.body.substr(0, 400);
        co_return;
      }
      // The form posts to a path of the page's own origin.
      const auto action = forms.front().find("action");
      // A form without an action is sent to the authorize address.
      std::string target = action == forms.front().end() ? authorizeUrl : action->second;
      if (target.rfind("/", 0) == 0) {
        // Finds the first slash after the host. With the scheme "http", "://" is at 4 and the
        // search starts at 7, past both of its slashes; what lies before the slash found is the
        // origin, to which the action's path is added.
        const auto hostEnd = authorizeUrl.find('/', authorizeUrl.find("://") + 3);
        target = authorizeUrl.substr(0, hostEnd) + target;
      }
      auto post = runtime::HttpRequest::post(std::move(target));
      post.withForm(fields);
      // Holds the page the client ends on. A refused sign-in can also end on a page, so the test
      // looks at its content and not just at its presence.
      visit->landing = co_await client->send(std::move(post));
    } catch (const std::exception& error) {
      // The failure is kept for the test's message instead of leaving the task as an exception.
      visit->error = error.what();
    }
  }

  std::string authorizeUrl_;
  std::string username_;
  std::string password_;
  std::shared_ptr<runtime::HttpClient> client_ = std::make_shared<runtime::HttpClient>();
  std::shared_ptr<SignInVisit> visit_;
  // Declared last, so it is destroyed first, while the client and the visit record still exist.
  runtime::TaskScope scope_;
};

// ---- Set-up helpers ---------------------------------------------------------------------------

bool run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the blocking call below. The cast
  // only suits the C signature.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // GLib finds the end of the argument list by this null pointer.
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  // Blocks the thread until the child has ended, so the main loop does not turn meanwhile. Use it
  // only for commands that need no answer from this loop.
  const bool spawned =
      g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, nullptr);
  // Standard output comes first, then standard error. Either pointer can still be null when the
  // program could not be started.
  if (output != nullptr) *output = std::string(out != nullptr ? out : "") + (err != nullptr ? err : "");
  g_free(out);
  g_free(err);
  // The spawn result must be part of the check: status is still 0 when nothing was started, which
  // would read as success. A child ended by a signal counts as a failure too.
  return spawned && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void writeProgram(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  test::writeFile(path, "#!/bin/sh\n" + body);
  // Replaces the mode with read, write and execute for the owner; without the execute bit the
  // program could not be started by its path.
  fs::permissions(path, fs::perms::owner_all);
}

// Remote development's services as the app registers them, except for the ports: the agent,
// its tunnel and the code-servers get free ones, so that tests can run side by side.
struct RemoteServices {
  // The fixture keeps these references beside the registry's, so that TearDown can stop the
  // services before the registry is reset.
  std::shared_ptr<remote::RemoteDevelopmentTunnelService> tunnel;
  std::shared_ptr<remote::CodeServerControllerService> controller;
  std::shared_ptr<remote::WorkspaceAgentService> agent;
};

// Expects a freshly reset registry and runs before the view is created. Later services are built
// from earlier ones, so the order of the blocks matters: preferences come first, the agent last.
RemoteServices registerRemoteServicesOnFreePorts() {
  auto& registry = app::di();
  auto preferences = std::make_shared<runtime::PreferenceStore>();
  registry.registerSingleton(preferences);
  auto secrets = runtime::makeSecretStore(preferences);
  registry.registerSingleton(secrets);
  auto context = std::make_shared<app::WorkspaceContextService>();
  context->parseLaunchArguments({});
  registry.registerSingleton(context);
  auto settings = std::make_shared<remote::RemoteDevelopmentConfigService>(preferences);
  // The settings are loaded to the end before the controller below is given them.
  runtime::runUntilComplete(settings->initialize());
  registry.registerSingleton(settings);

  // One free port is looked up and the rest follow from it: with 40000, the agent and its tunnel
  // use 40000 and the code-servers start from 40001.
  const int port = test::freeTcpPort();
  RemoteServices services;
  remote::RemoteDevelopmentTunnelOptions tunnelOptions;
  tunnelOptions.agentPort = static_cast<std::uint16_t>(port);
  services.tunnel = std::make_shared<remote::RemoteDevelopmentTunnelService>(tunnelOptions);
  registry.registerSingleton(services.tunnel);

  remote::CodeServerControllerOptions controllerOptions;
  controllerOptions.firstPort = port + 1;
  // Kept below the 150 seconds the test waits for the project's stop button, so the controller's
  // own limit is reached first.
  controllerOptions.readinessTimeout = 120s;
  services.controller = std::make_shared<remote::CodeServerControllerService>(
      settings, std::make_shared<runtime::ProcessRunner>(), controllerOptions);
  // Run to completion before the controller is registered, so nobody gets it from the registry
  // with its state half restored.
  runtime::runUntilComplete(services.controller->restorePersistedState());
  remote::CodeServerControllerService::setInUse(services.controller);
  registry.registerSingleton(services.controller);

  remote::WorkspaceAgentServices agentServices;
  agentServices.context = context;
  agentServices.controller = services.controller;
  agentServices.settings = settings;
  // Looked up on each call, not now, because this function does not register the session service.
  // The written return type keeps it a reference; without it the lambda would return by value.
  agentServices.session = []() -> session::AuthSessionService& { return app::di().get<session::AuthSessionService>(); };
  // Resolved when called, like the session above, and so is the computer service below.
  agentServices.workspace = []() -> workspace::DeveloperWorkspaceService* {
    return &app::di().get<workspace::DeveloperWorkspaceService>();
  };
  agentServices.computers = []() -> remote::DeveloperComputerService* {
    return &app::di().get<remote::DeveloperComputerService>();
  };
  agentServices.tunnel = remote::agentTunnelOver(services.tunnel);
  agentServices.secrets = secrets;
  remote::WorkspaceAgentOptions agentOptions;
  // Has to be the same number as the tunnel's agentPort above, or the tunnel would lead to a port
  // where no agent listens.
  agentOptions.port = port;
  services.agent = std::make_shared<remote::WorkspaceAgentService>(agentServices, agentOptions);
  registry.registerSingleton(services.agent);
  return services;
}

// Processes other than this one whose command line mentions `text`.
std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ignored;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = entry.path().filename();
    // Only entries made of digits are processes. This one is skipped because its own command line
    // could hold the text as well.
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    gchar* contents = nullptr;
    gsize length = 0;
    // A process can end between the listing and this read, so an unreadable entry is passed over.
    if (!g_file_get_contents((entry.path() / "cmdline").c_str(), &contents, &length, nullptr)) continue;
    // Built with the length because the arguments are separated by NUL bytes; without it the
    // string would stop after the program's name.
    std::string argv(contents, length);
    g_free(contents);
    // Searched while the NULs are still in place, so the text has to lie within a single argument.
    if (argv.find(text) == std::string::npos) continue;
    std::replace(argv.begin(), argv.end(), '\0', ' ');
    // expectNoProcessMentioning reads the number back from the start of this line, so the pid has
    // to stay first.
    found.push_back(pid + ": " + argv);
  }
  return found;
}

// Waits for them to end, and ends those that outstay it, so that none outlives the test.
void expectNoProcessMentioning(const std::string& text) {
  // Keeps the main loop turning while it waits, so children that are ending can still be dealt
  // with by code on that loop.
  if (pumpUntil([&] { return processesMentioning(text).empty(); }, 30s)) return;
  const auto left = processesMentioning(text);
  ADD_FAILURE() << "still running:\n" << testing::PrintToString(left);
  // std::stoi stops at the colon, so "1234: git clone" gives 1234. The list is the one reported
  // above, and a process that has ended since only makes kill fail.
  for (const auto& line : left) kill(std::stoi(line), SIGKILL);
}

// What the launcher does when it is activated, through the same C calls.
ui::ToolboxView* startLikeTheLauncher(Gtk::Window& window) {
  ToolboxProject* project = toolbox_project_new();
  // An empty argument list still needs its closing null pointer.
  char* noArguments[] = {nullptr};
  toolbox_project_set_entrypoint_arguments(project, noArguments);
  GtkWidget* view = toolbox_view_new(project);
  gtk_widget_show(view);
  // The window holds the view from here on, so the pointer returned below must not be used after
  // the window is destroyed.
  gtk_container_add(GTK_CONTAINER(window.gobj()), view);
  register_plugins(toolbox_view_get_plugin_registry(view));
  return ui::ToolboxView::fromWidget(view);
}

// ---- The walk ------------------------------------------------------------------------------------

class Newcomer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp, but googletest still calls TearDown, which is why TearDown
    // checks what was really created.
    ASSERT_FALSE(test::sourceDirectory().empty()) << "LUMORA_BUILD_DIR must name this build";
    codeServer_ = test::installPeer("code_server_peer.sh");
    test::installPeer("browser_driver.sh");
    home_ = g_getenv("HOME");

    localplatform::LocalPlatformOptions options;
    // Lies inside the temporary folder, so a server left running can be recognised by this path in
    // its command line at the end.
    options.dataDirectory = platformData_.path() + "/platform";
    platform_ = std::make_unique<LocalPlatform>(options);
    // Git never asks on a terminal. Like run.sh, the platform's CA is given for its Git server
    // only, and the newcomer sits behind a proxy that sets GIT_SSL_CAINFO to their own bundle.
    auto gitEnvironment = platform_->git().clientEnvironment();
    gitEnvironment["GIT_SSL_CAINFO"] = "/etc/ssl/certs/ca-certificates.crt";
    // Tells git how many numbered KEY and VALUE pairs to read, counting from 0. Another pair needs
    // this number raised.
    gitEnvironment["GIT_CONFIG_COUNT"] = "1";
    // The key is limited to one URL: git applies "http.<url>.sslCAInfo" only to requests below
    // that address, so other hosts do not get the platform's CA.
    gitEnvironment["GIT_CONFIG_KEY_0"] = "http." + platform_->git().origin() + "/.sslCAInfo";
    gitEnvironment["GIT_CONFIG_VALUE_0"] = platform_->git().caFile();
    // An empty optional means the variable must be absent, which differs from being set to an
    // empty text. The values go into this process's environment, from which child processes
    // inherit them.
    for (const auto& [name, value] : gitEnvironment) {
      if (value) {
        g_setenv(name.c_str(), value->c_str(), TRUE);
      } else {
        g_unsetenv(name.c_str());
      }
    }
    // The overrides are put in place before services and view are created, and stay until TearDown
    // clears the list.
    overrides_.push_back(std::make_unique<app::ScopedSettingOverride>("BACKEND_API_BASE_URL", platform_->backendUrl()));
    overrides_.push_back(std::make_unique<app::ScopedSettingOverride>("HOMEPAGE_BASE_URL", platform_->homepageUrl()));
    overrides_.push_back(
        std::make_unique<app::ScopedSettingOverride>("CUSTOMER_FRONTEND_URL", platform_->frontendUrl()));
    overrides_.push_back(std::make_unique<app::ScopedSettingOverride>("FRONTEND_URL", platform_->frontendUrl()));
    overrides_.push_back(std::make_unique<app::ScopedSettingOverride>("GIT_API_BASE_URL", platform_->gitlabApiUrl()));

    // The newcomer installed code-server for their user and the extension the platform
    // publishes into the folder every project's code-server shares.
    fs::create_directories(home_ + "/.local/bin");
    fs::create_directories(remote::codeServerSharedExtensionsDirectory());
    // Throws if the link is already there, so HOME has to be a fresh folder for each run.
    fs::create_symlink(codeServer_, home_ + "/.local/bin/code-server");
    std::string output;
    ASSERT_TRUE(run({codeServer_, "--extensions-dir", remote::codeServerSharedExtensionsDirectory(),
                     "--install-extension", platform_->extensionPackagePath()},
                    &output))
        << output;

    // Every project asks for Homebrew, asdf and the stack's asdf plugin before its code-server
    // starts. Neither can be installed here (both come from outside Debian's archive and npm),
    // so two programs in the user's folders answer the tool check's probes in their place.
    writeProgram(home_ + "/.linuxbrew/bin/brew", "echo 'Homebrew 4.4.0'\n");
    // Gives the same answer whatever the arguments are.
    writeProgram(home_ + "/.asdf/bin/asdf",
                 "case \"$1 $2\" in\n"
                 "  'plugin list') echo nodejs ;;\n"
                 "  'list nodejs') echo '  20.11.0' ;;\n"
                 "  *) echo 'v0.14.1' ;;\n"
                 "esac\n");

    // Clears what an earlier test may have registered, before this one's own services go in.
    app::di().resetForTesting();
    browser_ = std::make_shared<NewcomerBrowser>(platform_->backend().authorizeUrl(), platform_->username(),
                                                 platform_->password());
    // Registered under the interface type, which is the type to look it up by. The fixture keeps
    // its own pointer to read the visit and the opened URLs.
    app::di().registerSingleton<app::UrlLauncher>(browser_);
    remote_ = registerRemoteServicesOnFreePorts();

    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(1280, 720);
    // Comes after the registrations, so the interface starts with the test's browser and the
    // services on free ports already in the registry.
    view_ = startLikeTheLauncher(*window_);
    window_->show();
  }

  void TearDown() override {
    for (auto* window : Gtk::Window::list_toplevels()) {
      // These dialogs are toplevels of their own, so they are hidden here before the main window
      // goes. They are not deleted, since the fixture does not own them.
      if (dynamic_cast<ui::dev_setup::SelfOwnedDialog*>(window) != nullptr && window->get_visible()) window->hide();
    }
    {
      // Closing the launcher's window takes the view down with it, without complaints.
      int criticals = 0;
      // Takes the place of the default handler for this domain and counts instead. It writes to a
      // local variable, so it has to be removed before the block ends.
      const guint handler = g_log_set_handler(
          "GLib-GObject", G_LOG_LEVEL_CRITICAL,
          [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) { ++*static_cast<int*>(count); }, &criticals);
      window_.reset();
      // Pumped while the handler is still set, so criticals from work put off until after the
      // closing are counted too.
      test::pumpPending();
      g_log_remove_handler("GLib-GObject", handler);
      EXPECT_EQ(criticals, 0) << "closing the window logged GObject criticals";
    }
    // Work started by the switches is waited for first, so that it does not go on while the agent,
    // the code-servers and the tunnel are stopped below.
    runtime::runUntilComplete(ui::remote_dev::RemoteDevelopmentSwitch::joinAll());
    // The checks on these pointers matter when SetUp ended early and the services were never made.
    if (remote_.agent) runtime::runUntilComplete(remote_.agent->stopLocalRemoteDevelopment());
    if (remote_.controller) runtime::runUntilComplete(remote_.controller->stopAllLocal());
    if (remote_.tunnel) remote_.tunnel->stop();
    // The fixture does not register this service itself, so after an early failure it may not be
    // there to ask.
    if (app::di().isRegistered<workspace::DeveloperWorkspaceService>()) {
      runtime::runUntilComplete(app::di().get<workspace::DeveloperWorkspaceService>().sessionWorkFinished());
    }
    // The visit has to end while the platform is still up, since its requests go there.
    if (browser_) runtime::runUntilComplete(browser_->settle());
    app::di().resetForTesting();
    // The registry dropped its references just above; this drops the fixture's, so the services
    // can go before the overrides and the platform do.
    remote_ = {};
    test::pumpPending();
    overrides_.clear();
    // Ends lighttpd and every tunnel.
    platform_.reset();
    // Probes, git, code-server and the Git server all name a folder of the test.
    if (!home_.empty()) expectNoProcessMentioning(home_);
    expectNoProcessMentioning(platformData_.path());
  }

  ui::MainScaffold* scaffold() {
    // Null until the main window's content exists, which the test uses as the sign that the
    // sign-in is over.
    return dynamic_cast<ui::MainScaffold*>(ui::findByAccessibilityId(*window_, ui::main_ids::kScaffold));
  }
  Gtk::Button* button(const std::string& id, std::chrono::milliseconds limit = 20s) {
    return waitForShown<Gtk::Button>(id, limit);
  }
  bool clickable(const std::string& id) {
    // False for an id that is not shown, for a widget that is not a button and for a button that
    // is greyed out.
    auto* found = dynamic_cast<Gtk::Button*>(shownWidget(id));
    return found != nullptr && found->is_sensitive();
  }
  // Clicks the button once it is shown and can be clicked.
  ::testing::AssertionResult click(const std::string& id, std::chrono::milliseconds limit = 20s) {
    // The widget is looked up again on each try, because the interface may replace it while the
    // loop turns.
    if (!pumpUntil([&] { return clickable(id); }, limit)) {
      return ::testing::AssertionFailure() << "no clickable " << id << " on screen; the window shows: " << onScreen();
    }
    // Nothing runs between the successful check and this lookup, so the button is still there and
    // the cast cannot give null.
    dynamic_cast<Gtk::Button*>(shownWidget(id))->clicked();
    return ::testing::AssertionSuccess();
  }
  // The texts of every window on screen, dialogs included, for failure messages.
  static std::string onScreen() {
    std::string all;
    for (auto* window : Gtk::Window::list_toplevels()) {
      if (!window->get_visible()) continue;
      const std::string id = ui::accessibilityIdOf(*window);
      all += "\n  [" + (id.empty() ? std::string("window") : id) + "] " + test::labelTextsOf(window);
    }
    return all;
  }
  void screenshot(const std::string& name) { test::saveWindowPng(*window_, "newcomer-" + name); }
  void screenshotOf(const std::string& id, const std::string& name) {
    // Takes the whole window around the widget, which may be a dialog. If the widget is gone there
    // is no picture and no failure.
    if (auto* widget = shownWidget(id)) {
      if (auto* window = dynamic_cast<Gtk::Window*>(widget->get_toplevel())) {
        test::saveWindowPng(*window, "newcomer-" + name);
      }
    }
  }
  std::string artifact(const std::string& name) { return test::uiArtifactsDir() + "/newcomer-" + name + ".png"; }

  std::optional<workspace::WorkspaceProject> snapshotProject(const std::string& id) {
    auto* window = scaffold();
    // Before the main window or its first snapshot exists the answer is empty, so callers can
    // simply poll.
    if (window == nullptr || !window->notifier().snapshot()) return std::nullopt;
    for (const auto& project : window->notifier().snapshot()->projects) {
      // Returns a copy, which stays usable after the notifier replaces its snapshot.
      if (project.id == id) return project;
    }
    return std::nullopt;
  }

  // The URL the app opens next, after the `before` URLs it had opened already.
  std::optional<std::string> nextOpenedUrl(std::size_t before, std::chrono::milliseconds limit = 20s) {
    // The result is not used, as the size is checked again below. "before" must be read ahead of
    // the click: with 3 URLs opened so far, the next one is at index 3.
    pumpUntil([&] { return browser_->opened.size() > before; }, limit);
    if (browser_->opened.size() <= before) return std::nullopt;
    return browser_->opened[before];
  }

  std::string codeServer_;
  std::string home_;
  // Declared before the platform, so it is destroyed after it and the servers' data folder
  // outlives them.
  test::TempDir platformData_{"lumora-newcomer-XXXXXX"};
  std::unique_ptr<LocalPlatform> platform_;
  std::vector<std::unique_ptr<app::ScopedSettingOverride>> overrides_;
  std::shared_ptr<NewcomerBrowser> browser_;
  RemoteServices remote_;
  std::unique_ptr<Gtk::Window> window_;
  // Owned by the window and not valid once TearDown has reset it.
  ui::ToolboxView* view_ = nullptr;
};

TEST_F(Newcomer, SignsInClonesAProjectAndWorksOnItThroughTheGateway) {
  const auto started = std::chrono::steady_clock::now();

  // 1. The launcher's window opens on the sign-in screen.
  ASSERT_NE(view_, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return view_->root() != nullptr; }, 60s)) << "the interface never started";
  ASSERT_NE(button(kSignInButton, 60s), nullptr) << "no sign-in screen; the window shows: " << onScreen();
  // Only lets the animation finish for the picture, so running out of time is not a failure.
  pumpUntil([&] { return !view_->root()->navigator().get_transition_running(); }, 5s);
  screenshot("1-sign-in");

  // 2. Sign-in through the platform's page in the browser, back to the app's listener.
  ASSERT_TRUE(click(kSignInButton));
  // Waited for first, because the messages of the next wait read the visit's error through this
  // pointer.
  ASSERT_TRUE(pumpUntil([&] { return browser_->visit() != nullptr; }, 20s)) << "the app opened no sign-in page";
  ASSERT_TRUE(pumpUntil([&] { return scaffold() != nullptr; }, 60s))
      << "no main window after the sign-in; browser: "
      << (browser_->visit()->error.empty() ? "no error" : browser_->visit()->error)
      << "; the window shows: " << onScreen();
  const auto* visit = browser_->visit();
  EXPECT_EQ(visit->formStatus, 200);
  // Besides the two fields a person fills in, the form has to carry the OAuth state, the PKCE
  // challenge and the redirect address.
  for (const char* field : {"username", "password", "state", "code_challenge", "redirect_uri"}) {
    EXPECT_NE(std::find(visit->formFields.begin(), visit->formFields.end(), field), visit->formFields.end())
        << "the sign-in form lacks " << field;
  }
  ASSERT_TRUE(visit->landing) << visit->error;
  EXPECT_EQ(visit->landing->status, 200) << "the app's callback page: " << visit->landing->body;
  // A status of 200 alone proves little, since a rejected form could be shown again with the same
  // status.
  EXPECT_EQ(visit->landing->body.find("<form"), std::string::npos)
      << "the browser was left on the sign-in form: " << visit->landing->body;
  EXPECT_EQ(platform_->backend().identity.failedSignIns, 0);
  EXPECT_EQ(platform_->backend().identity.authorizationCodeGrants, 1);
  EXPECT_TRUE(app::di().get<session::AuthSessionService>().isSignedIn());

  // 3. The organization's projects, the one without membership included.
  ASSERT_NE(waitForShown(project_ids::kGrid, 180s), nullptr) << "no projects grid; the window shows: " << onScreen();
  for (const char* slug : {"shop", "billing", "archive"}) {
    EXPECT_NE(waitForShown(ui::projects::projectWidgetId(slug, project_ids::kCardSuffix)), nullptr)
        << "no card for " << slug << "; the grid shows: " << test::labelTextsOf(shownWidget(project_ids::kGrid));
  }
  const std::string grid = test::labelTextsOf(shownWidget(project_ids::kGrid));
  for (const char* name : {"Shop", "Billing", "Archive"}) {
    EXPECT_NE(grid.find(name), std::string::npos) << name << " missing from " << grid;
  }
  EXPECT_EQ(grid.find("Rockets"), std::string::npos) << "another organization's project is listed: " << grid;
  screenshot("3-projects");
  // The first start's tool check found the user's code-server and the extension in it.
  ASSERT_TRUE(scaffold()->notifier().snapshot());
  // A reference into the current snapshot, used without turning the main loop, so it is not
  // replaced under the checks.
  const auto& tools = *scaffold()->notifier().snapshot();
  const auto* codeServerStatus = tools.toolByExecutable("code-server");
  ASSERT_NE(codeServerStatus, nullptr);
  EXPECT_TRUE(codeServerStatus->installed) << codeServerStatus->versionLabel;
  const auto* extension = tools.toolByExecutable("corvane-platform-extension");
  ASSERT_NE(extension, nullptr);
  EXPECT_TRUE(extension->installed) << extension->versionLabel;

  // 4. Shop cloned from its details: four repositories from the Git server.
  ASSERT_TRUE(click(ui::projects::projectWidgetId("shop", project_ids::kDetailsSuffix)));
  ASSERT_NE(waitForShown(details_ids::kDialog), nullptr) << "no details dialog:" << onScreen();
  screenshotOf(details_ids::kDialog, "4-details");
  ASSERT_TRUE(click(details_ids::kClone));
  ASSERT_NE(waitForShown(session_ids::kProgressDialog, 20s), nullptr) << "the clone showed no progress:" << onScreen();
  screenshotOf(session_ids::kProgressDialog, "4-cloning");
  // The progress dialog leaving the screen marks the end of the clone; if it stays, its texts go
  // into the message.
  ASSERT_TRUE(pumpUntil([] { return shownWidget(session_ids::kProgressDialog) == nullptr; }, 240s))
      << "the clone did not end well: " << test::labelTextsOf(shownWidget(session_ids::kProgressDialog));
  // The dialog can close before the new state of the project arrives, so readiness is waited for
  // separately.
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto shop = snapshotProject("p-shop");
        return shop && shop->health == workspace::WorkspaceHealth::ready;
      },
      30s))
      << "Shop is not ready after its clone";
  const auto shop = *snapshotProject("p-shop");
  const auto samples = localplatform::sampleRepositories();
  // Maps the name the app shows to the repository's path on the Git server. Two of the four lie
  // outside the "acme/shop" group.
  const std::map<std::string, std::string> sources = {{"web", "acme/shop/web"},
                                                      {"api", "acme/shop/api"},
                                                      {"payments", "acme/components/payments"},
                                                      {"ui-kit", "acme/packages/npm/ui-kit"}};
  std::map<std::string, std::string> checkedOut;  // name -> path relative to the project
  for (const auto& repository : shop.repositories) checkedOut[repository.name] = repository.relativePath;
  ASSERT_EQ(checkedOut.size(), sources.size())
      << "repositories in the snapshot: " << testing::PrintToString(checkedOut);
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    // Fatal on purpose: the [] below would add an empty path for a missing name, and the checks
    // would then look at the project's own folder.
    ASSERT_EQ(checkedOut.count(name), 1u);
    const std::string folder = shop.path + "/" + checkedOut[name];
    EXPECT_EQ(test::readFile(folder + "/README.md"), samples.at(source).at("README.md"));
    std::string origin;
    EXPECT_TRUE(run({"git", "-C", folder, "remote", "get-url", "origin"}, &origin)) << origin;
    // git ends its line with a newline, hence the trim. The text also includes standard error, so
    // a warning from git would show up as a difference.
    EXPECT_EQ(runtime::trim(origin), platform_->git().repositoryUrl(source));
  }
  EXPECT_EQ(checkedOut["web"], "web");
  EXPECT_EQ(checkedOut["api"], "api");
  EXPECT_EQ(checkedOut["ui-kit"].rfind("packages/", 0), 0u)
      << "a package goes below packages/: " << checkedOut["ui-kit"];
  // The details now list the checkouts.
  ASSERT_TRUE(click(ui::projects::projectWidgetId("shop", project_ids::kDetailsSuffix)));
  ASSERT_NE(waitForShown(std::string(details_ids::kRepositoryPrefix) + "4"), nullptr)
      << "the details list no repositories:" << onScreen();
  screenshotOf(details_ids::kDialog, "4-cloned");
  ASSERT_TRUE(click(details_ids::kClose));
  ASSERT_TRUE(pumpUntil([] { return shownWidget(details_ids::kDialog) == nullptr; }));

  // 5. Remote development in cloud mode: registered with the platform, tunnel to the gateway.
  ASSERT_TRUE(click(ui::sectionAccessibilityId(ui::DesktopSection::remoteDevelopment)));
  ASSERT_NE(waitForShown(remote_ids::kDisabledCard), nullptr)
      << "remote development is not offered; the window shows: " << onScreen();
  // The network mode is chosen before the switch is turned on.
  ASSERT_TRUE(click(remote_ids::kNetworkCloud));
  ASSERT_TRUE(click(remote_ids::kActivate));
  ASSERT_TRUE(pumpUntil([&] { return clickable(remote_ids::kOpenOverview); }, 60s))
      << "remote development did not come up; the window shows: " << onScreen()
      << "; tunnel: " << remote::toString(remote_.tunnel->connectionState());
  ASSERT_EQ(platform_->backend().computers.agentTokens.size(), 1u) << "the computer was not registered";
  EXPECT_EQ(platform_->gateway().openTunnels(), 1u);
  // Ties the open tunnel to the computer just registered: the gateway's identity has to contain
  // the id stored with the single agent token.
  EXPECT_EQ(platform_->gateway().newestIdentity(),
            "computer:" + platform_->backend().computers.agentTokens.begin()->first);
  // The project's start, stop and open buttons all have ids made from this prefix.
  const std::string shopCard = std::string(remote_ids::kProjectPrefix) + "p-shop";
  ASSERT_TRUE(click(shopCard + "-start"));
  ASSERT_TRUE(pumpUntil([&] { return clickable(shopCard + "-stop"); }, 150s))
      << "Shop's code-server did not start; the window shows: " << onScreen();
  const auto instance = remote_.controller->findInstance("p-shop", "shop");
  ASSERT_TRUE(instance && instance->processId);
  // Both sides are resolved because the app finds the program through the symbolic link in the
  // user's bin folder.
  EXPECT_EQ(fs::canonical(*remote_.controller->resolveExecutable()), fs::canonical(codeServer_))
      << "the app found the user's code-server";
  screenshot("5-remote-development");

  // 6. The overview and the editor, in chromium through the gateway's front.
  const std::string front = platform_->gatewayFrontUrl();
  std::size_t before = browser_->opened.size();
  ASSERT_TRUE(click(remote_ids::kOpenOverview));
  const auto overview = nextOpenedUrl(before);
  ASSERT_TRUE(overview) << "the app opened no overview";
  // The main loop keeps running while chromium loads the page, unlike with the blocking run()
  // above.
  auto overviewPage = runtime::runUntilComplete(test::openInBrowser(*overview, "Shop", artifact("6-overview")));
  EXPECT_TRUE(overviewPage.ok) << *overview << ": " << overviewPage.output;

  before = browser_->opened.size();
  ASSERT_TRUE(click(shopCard + "-open"));
  const auto editor = nextOpenedUrl(before);
  ASSERT_TRUE(editor) << "the app opened no editor";
  // The slash is part of the comparison so that an address that merely begins the same, such as
  // port 80801 beside 8080, does not pass.
  EXPECT_EQ(editor->rfind(front + "/", 0), 0u) << "the editor is not reached through the gateway: " << *editor;
  auto editorPage = runtime::runUntilComplete(test::openInBrowser(*editor, "payments", artifact("6-editor")));
  EXPECT_TRUE(editorPage.ok) << *editor << ": " << editorPage.output;
  EXPECT_TRUE(platform_->gateway().protocolErrors().empty())
      << testing::PrintToString(platform_->gateway().protocolErrors());

  // Switching off ends the code-server and the tunnel.
  const int processGroup = *instance->processId;
  // The same button turns remote development on and off.
  ASSERT_TRUE(click(remote_ids::kActivate));
  ASSERT_NE(waitForShown(remote_ids::kDisabledCard, 60s), nullptr) << onScreen();
  EXPECT_TRUE(pumpUntil([&] { return !remote::processGroupAlive(processGroup); }, 20s));
  EXPECT_TRUE(pumpUntil([&] { return platform_->gateway().openTunnels() == 0; }, 20s));
  // Switching off looks at the tools again; the walk ends once that is done.
  EXPECT_TRUE(pumpUntil(
      [&] { return !scaffold()->notifier().isRefreshing() && !scaffold()->notifier().isInitialLoading(); }, 60s));

  // Measured on the steady clock, so a change of the system time during the run cannot distort it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 600s) << "the walk takes too long for the e2e time limit";
}

}  // namespace
}  // namespace lumora
