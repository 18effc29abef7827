/*
 * Runs the main window as a small state machine: the session and the snapshot notifier decide a
 * gate (restoring, signed out, tool check, workspace), and each change of gate rebuilds the whole
 * body. In the workspace, the chosen section and the notifier's state decide whether the pane
 * shows progress, a failure or the section. Longer work runs as coroutines spawned in a task
 * scope. They copy the shared services they need and test a weak "alive" token after waiting,
 * because the window can be destroyed in between. Links, search, tray and finished installations
 * all lead back into the same few navigation methods.
 */
#include "ui/main_window/main_scaffold.h"

#include <glibmm/main.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/stylecontext.h>

#include <utility>

#include "app/locale.h"
#include "app/native_platform_shell.h"
#include "app/platform_links.h"
#include "app/service_registry.h"
#include "app/tray_icon_service.h"
#include "app/url_launcher.h"
#include "l10n/app_localizations.h"
#include "l10n/local_client_messages.h"
#include "remote/workspace_agent_service.h"
#include "runtime/app_logger.h"
#include "runtime/http_client.h"
#include "runtime/text.h"
#include "session/auth_session_service.h"
#include "session/platform_deep_link_service.h"
#include "tools/support_debug_service.h"
#include "tools/tool_install_queue_service.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/app_routes.h"
#include "ui/app_theme.h"
#include "ui/bottom_notification.h"
#include "ui/dev_setup/dev_setup_section.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/dev_setup/install_queue_dialogs.h"
#include "ui/dev_setup/tool_check_view.h"
#include "ui/global_keys.h"
#include "ui/main_window/search_dialog.h"
#include "ui/progress_ring.h"
#include "ui/projects/projects_section.h"
#include "ui/remote_dev/remote_development_section.h"
#include "ui/screen_background.h"
#include "ui/settings/settings_content.h"
#include "ui/startup/launch_widgets.h"
#include "ui/startup/startup_sequence.h"
#include "ui/widgets/organization_logo.h"
#include "ui/widgets/organization_switcher_dialog.h"
#include "ui/widgets/url_opening.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui {

namespace {

using workspace::DeveloperWorkspaceSnapshot;

// Function-local static, so the choice outlives the window: setSection writes it and the next
// MainScaffold starts from it. Before the first write it is the projects section.
DesktopSection& sectionMemory() {
  static DesktopSection section = DesktopSection::projects;
  return section;
}

const l10n::AppLocalizations& texts() { return l10n::AppLocalizations::of(l10n::systemLanguage()); }

// The ui:: prefix is needed. Inside this unnamed namespace a plain call would find just this
// one-argument overload, which hides the two-argument function of the enclosing namespace.
std::string sectionTitle(DesktopSection section) { return ui::sectionTitle(texts(), section); }

// The window whose handler the deep-link service holds; a window going away only takes its
// own handler down.
const void* deepLinkHandlerOwner = nullptr;

// The service comes in by value, here and in the coroutines below: the coroutine frame then owns a
// reference and the service stays alive while the call is suspended, even if the window has gone.
runtime::Task<bool> hasPersisted(std::shared_ptr<workspace::DeveloperWorkspaceService> workspace) {
  co_return co_await workspace->hasPersistedToolStatuses();
}

// Organization, projects and expected Git identity are read together before the first suspension,
// so one load works on one state of the session even if the user switches organization while it
// runs. An empty `reuse` asks for a full load; otherwise it carries the snapshot whose tools are
// to be reused.
runtime::Task<DeveloperWorkspaceSnapshot> loadSnapshot(std::shared_ptr<workspace::DeveloperWorkspaceService> workspace,
                                                       std::shared_ptr<session::AuthSessionService> auth,
                                                       std::optional<DeveloperWorkspaceSnapshot> reuse) {
  auto organization = auth->selectedOrganization();
  auto projects = auth->projects();
  std::optional<tools::GitIdentity> identity = expectedGitIdentity(*auth);
  co_return co_await workspace->loadSnapshot(std::move(organization), std::move(projects), std::move(identity),
                                             std::move(reuse));
}

runtime::Task<DeveloperWorkspaceSnapshot> refreshTools(std::shared_ptr<workspace::DeveloperWorkspaceService> workspace,
                                                       std::shared_ptr<session::AuthSessionService> auth,
                                                       DeveloperWorkspaceSnapshot snapshot) {
  std::optional<tools::GitIdentity> identity = expectedGitIdentity(*auth);
  co_return co_await workspace->refreshToolStatuses(std::move(snapshot), std::move(identity));
}

// Call it from inside a catch block: std::current_exception() is null anywhere else, and the log
// entry would lose its cause.
void logStepFailure(const std::string& what) {
  runtime::AppLogger::error("[MainWindow] " + what + " failed", std::current_exception(), runtime::currentStackTrace());
}

// After the tool check: the cv CLI and Git, each on its own, and the check always completes
// with the statuses at hand, so the window never stays on the check.
runtime::Task<std::vector<tools::DeveloperToolStatus>> completeToolCheckWithGit(
    std::shared_ptr<workspace::DeveloperWorkspaceService> workspace, std::shared_ptr<session::AuthSessionService> auth,
    std::vector<tools::DeveloperToolStatus> statuses) {
  try {
    // The step gets a copy. If it throws, the assignment never happens and `statuses` still holds
    // the list from before the step, which the Git step and the final return then use.
    auto current = statuses;
    statuses = co_await workspace->autoInstallCvCliIfNeeded(std::move(current));
  } catch (...) {
    logStepFailure("cv CLI auto-install");
  }
  const auto identity = expectedGitIdentity(*auth);
  // Without a configured identity there is nothing to set up in Git, so the statuses pass through
  // as the first step left them.
  if (identity.isConfigured()) {
    try {
      auto email = identity.email;
      auto label = identity.email;
      auto name = identity.name;
      // Again a copy, so a failure here keeps what the cv CLI step achieved.
      auto current = statuses;
      statuses = co_await workspace->autoConfigureGitIfNeeded(std::move(email), std::move(label), std::move(name),
                                                              std::move(current));
    } catch (...) {
      logStepFailure("Git auto-configuration");
    }
  }
  co_return statuses;
}

// Completes the notifier's tool check with what the cv CLI and Git steps made of the
// statuses, whatever those steps did.
runtime::Task<void> finishToolCheck(runtime::SharedTask<std::vector<tools::DeveloperToolStatus>> steps,
                                    std::weak_ptr<bool> alive,
                                    std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier) {
  // The steps are awaited before the token is tested, so their run does not depend on the window.
  // If the window went in the meantime, the result is dropped and the notifier is left alone.
  auto statuses = co_await steps;
  if (alive.expired()) co_return;
  notifier->completeToolCheck(std::move(statuses));
}

runtime::Task<void> signOut(std::shared_ptr<session::AuthSessionService> auth) {
  co_await auth->logout();
  // The window may have left already on the session's change.
  AppNavigator* navigator = rootNavigatorKey.currentState();
  // rebuildBody's signed-out branch asks for the same route change from an idle callback.
  // Comparing the current route first keeps the two from replacing the sign-in screen with itself.
  if (navigator != nullptr && navigator->currentRoute() != AppRoutes::kAuth) {
    navigator->pushReplacementNamed(AppRoutes::kAuth);
  }
}

// `always`: reload even when the project list did not change (a search entry asks for it).
runtime::Task<void> refreshProjectsThenReload(std::shared_ptr<session::AuthSessionService> auth,
                                              std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier,
                                              std::weak_ptr<bool> alive, bool always = false) {
  // Starts as true so that doubt leads to a reload. Example: with `always` false, an unchanged
  // list and a snapshot at hand, nothing is reloaded; take away the snapshot and the reload runs
  // all the same.
  bool changed = true;
  try {
    changed = co_await auth->refreshProjectsForSelectedOrganization();
  } catch (...) {
    changed = true;  // a failed refresh reloads too
  }
  if (alive.expired()) co_return;
  // The arguments are quiet, refreshToolsOnly and reuseTools, in that order: a reload without the
  // visible bar that covers the projects and keeps the known tools.
  if (always || changed || !notifier->snapshot()) co_await notifier->restart(true, false, true);
}

// A process-wide scope for work that must outlast a window. The window's own scope_ is a member
// and would go with it.
runtime::TaskScope& lingeringNotifiers() {
  static runtime::TaskScope scope;
  return scope;
}

// The parameter is the point: the coroutine frame owns the notifier until join() returns, so loads
// in progress do not lose the object they report to.
runtime::Task<void> outliveLoads(std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier) {
  co_await notifier->join();
}

runtime::Task<void> startNotifier(std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier) {
  co_await notifier->ensureStarted();
}

runtime::Task<void> restartNotifier(std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier, bool quiet,
                                    bool refreshToolsOnly, bool reuseTools) {
  co_await notifier->restart(quiet, refreshToolsOnly, reuseTools);
}

// The sidebar in the app's own palette, so it turns with the light/dark theme.
void ensureStyles() {
  static bool installed = false;
  installStyleSheetOnce(installed, R"css(
.main-sidebar { background-color: @lumora_surface; padding: 12px 8px; }
.main-sidebar separator { background-color: @lumora_border; margin: 6px 0; }
.main-sidebar button.sidebar-entry, .main-sidebar button.sidebar-organization {
  background-image: none; background-color: transparent; border: 1px solid transparent; box-shadow: none;
  border-radius: 8px; padding: 7px 10px; color: @lumora_textPrimary;
}
.main-sidebar button.sidebar-entry label, .main-sidebar button.sidebar-entry image { color: @lumora_textPrimary; }
.main-sidebar button.sidebar-entry:hover, .main-sidebar button.sidebar-organization:hover {
  background-color: alpha(@lumora_textPrimary, 0.06);
}
.main-sidebar button.sidebar-entry.selected { background-color: @lumora_primarySoft; }
.main-sidebar button.sidebar-entry.selected label, .main-sidebar button.sidebar-entry.selected image {
  color: @lumora_primary; font-weight: 700;
}
.main-sidebar .sidebar-organization-caption { font-size: 11px; color: @lumora_textSecondary; }
.main-sidebar .sidebar-organization-name { font-weight: 700; color: @lumora_textPrimary; }
.main-separator { background-color: @lumora_border; min-width: 1px; }
.main-header button image { color: @lumora_textSecondary; }
.main-header button:hover image { color: @lumora_textPrimary; }
)css");
}

// Besides returning the button, this appends its text label to `labels`. setCompact later hides or
// shows those labels, so the pointers must not outlive the buttons; rebuildBody clears the list
// whenever it deletes the sidebar.
Gtk::Button* sidebarButton(const std::string& text, const char* icon, const std::string& id,
                           std::vector<Gtk::Label*>& labels) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_relief(Gtk::RELIEF_NONE);
  button->get_style_context()->add_class("sidebar-entry");
  setAccessibilityId(*button, id);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  // An ellipsized label can shrink below its full text, so a long translation does not force the
  // sidebar wider.
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  labels.push_back(label);
  row->pack_start(*image, Gtk::PACK_SHRINK);
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  button->add(*row);
  // Also when the compact sidebar hides the label.
  setIconButtonText(*button, text);
  return button;
}

// Stands in when no section builder was given or the builder returned null. Its identifier is
// derived from the sidebar's, for example "section-local-tab-projects" for the projects.
Gtk::Widget* placeholderSection(DesktopSection section) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  box->set_margin_start(24);
  box->set_margin_top(24);
  auto* label = Gtk::make_managed<Gtk::Label>(sectionTitle(section));
  label->set_xalign(0);
  label->get_style_context()->add_class(styles::kSecondary);
  box->pack_start(*label, Gtk::PACK_SHRINK);
  setAccessibilityId(*box, std::string("section-") + sectionAccessibilityId(section));
  return box;
}

}  // namespace

std::string sectionTitle(const l10n::AppLocalizations& l10n, DesktopSection section) {
  // There is no default case, so a compiler that checks enum switches can point out a section
  // added later. The empty string at the end is reached only by a value outside the enumerators.
  switch (section) {
    case DesktopSection::projects:
      return l10n.localTabProjects();
    case DesktopSection::remoteDevelopment:
      return l10n.localSectionRemoteDevelopment();
    case DesktopSection::devSetup:
      return l10n.localTabDevSetup();
    case DesktopSection::settings:
      return l10n.localTabSettings();
  }
  return {};
}

const char* sectionIcon(DesktopSection section) {
  switch (section) {
    case DesktopSection::projects:
      return "folder-symbolic";
    case DesktopSection::remoteDevelopment:
      return "network-server-symbolic";
    case DesktopSection::devSetup:
      return "applications-engineering-symbolic";
    case DesktopSection::settings:
      return "emblem-system-symbolic";
  }
  return "folder-symbolic";
}

const char* sectionAccessibilityId(DesktopSection section) {
  switch (section) {
    case DesktopSection::projects:
      return "local-tab-projects";
    case DesktopSection::remoteDevelopment:
      return "local-tab-remote-development";
    case DesktopSection::devSetup:
      return "local-tab-dev-setup";
    case DesktopSection::settings:
      return "local-tab-settings";
  }
  return "";
}

DesktopSection rememberedDesktopSection() { return sectionMemory(); }

// The session, workspace, queue and support services are requested unconditionally, so they have
// to be registered before the window is built. The rest is optional: a missing shell is replaced
// by a new one, while missing deep links, tray or agent leave their members empty, which the
// window tests before use.
MainScaffoldServices MainScaffoldServices::fromRegistry() {
  auto& registry = app::di();
  MainScaffoldServices services;
  services.auth = registry.shared<session::AuthSessionService>();
  services.workspace = registry.shared<workspace::DeveloperWorkspaceService>();
  services.queue = registry.shared<tools::ToolInstallQueueService>();
  services.urlLauncher = processUrlLauncher();
  services.support = registry.shared<tools::SupportDebugService>();
  services.shell = registry.isRegistered<app::NativePlatformShell>() ? registry.shared<app::NativePlatformShell>()
                                                                     : std::make_shared<app::NativePlatformShell>();
  services.http = std::make_shared<runtime::HttpClient>();
  if (registry.isRegistered<session::PlatformDeepLinkService>()) {
    services.deepLinks = registry.shared<session::PlatformDeepLinkService>();
  }
  if (registry.isRegistered<app::TrayIconService>()) services.tray = registry.shared<app::TrayIconService>();
  if (registry.isRegistered<remote::WorkspaceAgentService>()) {
    // Weak on purpose: the notifier keeps this callback, and a strong pointer in it would keep the
    // agent service alive as long as the notifier. Once the agent has gone, applied snapshots are
    // simply not passed on.
    std::weak_ptr<remote::WorkspaceAgentService> agent = registry.shared<remote::WorkspaceAgentService>();
    services.onSnapshotApplied = [agent](const workspace::DeveloperWorkspaceSnapshot& snapshot) {
      if (auto running = agent.lock()) running->updateLocalSnapshot(snapshot);
    };
  }
  return services;
}

// "Show the window" from the tray and from open-project links: restores and raises the
// window this scaffold is in.
class MainScaffold::Presenter : public app::MainWindowPresenter {
 public:
  explicit Presenter(MainScaffold& window) : window_(&window) {}
  // The tray shares ownership of the presenter, so the presenter can outlive the window. The
  // window's destructor calls this, after which present() does nothing.
  void forget() { window_ = nullptr; }
  void present() override {
    if (window_ == nullptr) return;
    // GTK returns the topmost ancestor, which is the scaffold or a plain container while it is not
    // in a window. Hence the cast and the toplevel test.
    auto* toplevel = dynamic_cast<Gtk::Window*>(window_->get_toplevel());
    // A window drawn off screen (tests, thumbnails) has nothing to raise.
    if (toplevel == nullptr || !toplevel->get_is_toplevel() || GTK_IS_OFFSCREEN_WINDOW(toplevel->gobj())) return;
    toplevel->deiconify();
    toplevel->present();
  }

 private:
  MainScaffold* window_;
};

// The order matters: the notifier must exist before currentGate() asks it about the tool check,
// gate_ must be set before rebuildBody() builds for it, and the notifier starts last, when there
// is a body for its first signals to update. The starting section is the one the previous window
// left.
MainScaffold::MainScaffold(MainScaffoldServices services, SectionBuilder sections)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      services_(std::move(services)),
      sections_(std::move(sections)),
      section_(sectionMemory()) {
  ensureStyles();
  setAccessibilityId(*this, main_ids::kScaffold);
  set_hexpand(true);
  set_vexpand(true);

  workspace::WorkspaceSnapshotNotifier::Callbacks callbacks;
  // The loading callbacks capture these services and not the window, because a load can still be
  // running after the window has been destroyed; see the destructor.
  auto workspaceService = services_.workspace;
  auto auth = services_.auth;
  callbacks.hasPersistedToolStatuses = [workspaceService] { return hasPersisted(workspaceService); };
  callbacks.loadFull = [workspaceService, auth] { return loadSnapshot(workspaceService, auth, std::nullopt); };
  callbacks.loadReusingTools = [workspaceService, auth](DeveloperWorkspaceSnapshot reuse) {
    return loadSnapshot(workspaceService, auth, std::move(reuse));
  };
  std::weak_ptr<bool> alive = alive_;
  // Unlike the loaders, this one reaches into the window, so it tests the token first. It leads to
  // onSessionChanged because the tool check is one of the inputs of the gate.
  callbacks.onToolCheckRequiredChanged = [this, alive] {
    if (!alive.expired()) onSessionChanged();
  };
  callbacks.refreshTools = [workspaceService, auth](DeveloperWorkspaceSnapshot snapshot) {
    return refreshTools(workspaceService, auth, std::move(snapshot));
  };
  callbacks.onSnapshotApplied = services_.onSnapshotApplied;
  notifier_ = std::make_shared<workspace::WorkspaceSnapshotNotifier>(std::move(callbacks));

  connections_.push_back(
      services_.auth->signalChanged().connect(sigc::mem_fun(*this, &MainScaffold::onSessionChanged)));
  // One handler serves two purposes: in the workspace it updates the pane, and behind another gate
  // refreshContentPane passes the signal to onSessionChanged, which looks whether the gate has
  // moved.
  connections_.push_back(notifier_->signalChanged().connect(sigc::mem_fun(*this, &MainScaffold::refreshContentPane)));
  if (services_.queue) {
    connections_.push_back(
        services_.queue->finishedTasks().connect(sigc::mem_fun(*this, &MainScaffold::onInstallTaskFinished)));
    connections_.push_back(
        services_.queue->userActionRequired().connect(sigc::mem_fun(*this, &MainScaffold::onInstallUserAction)));
  }
  presenter_ = std::make_shared<Presenter>(*this);
  if (services_.tray) services_.tray->setMainWindowPresenter(presenter_);
  // The scaffold is not in a window yet while it is being constructed, so there is no toplevel to
  // listen to. This signal comes when it is placed in one, and again if it moves to another.
  signal_hierarchy_changed().connect([this](Gtk::Widget*) { connectShortcuts(); });

  gate_ = currentGate();
  rebuildBody();
  show();
  scope_.spawn(startNotifier(notifier_));

  if (services_.deepLinks) {
    services_.deepLinks->setOpenProjectHandler([this, alive](const session::PlatformOpenProjectDeepLink& link) {
      if (alive.expired()) return;
      scope_.spawn(handleOpenProject(this, alive_, link));
    });
    deepLinkHandlerOwner = this;
    // A request that came before this window is handled once it has drawn.
    Glib::signal_idle().connect_once([this, alive] {
      if (!alive.expired()) handlePendingOpenProject();
    });
  }
}

MainScaffold::~MainScaffold() {
  // Goes first, so that whatever runs during the rest of the teardown already finds the token
  // expired. Callbacks and coroutines hold weak references to it; a strong one elsewhere would
  // make a dead window look alive.
  alive_.reset();
  for (auto& connection : connections_) connection.disconnect();
  // The timer and idle callbacks behind these connections use `this` without testing the token, so
  // they must be cut here.
  pulse_.disconnect();
  compactIdle_.disconnect();
  keyPress_.disconnect();
  presenter_->forget();
  // A link after this window is gone stays pending for the next one.
  if (services_.deepLinks && deepLinkHandlerOwner == this) {
    services_.deepLinks->setOpenProjectHandler({});
    deepLinkHandlerOwner = nullptr;
  }
  notifier_->dispose();
  // Loads already under way finish against a living notifier; it goes once they are done,
  // and not before the next loop turn, when the sections that follow it are gone too.
  lingeringNotifiers().spawn(outliveLoads(notifier_));
  // The body is empty because the capture does the work: GLib drops the callback after its one
  // run, and with it this reference to the notifier.
  Glib::signal_idle().connect_once([notifier = notifier_] {});
}

// The tests run from the least to the most that is known. A session that is still being restored
// is caught first, since it could otherwise pass for a signed-out one and send the user to the
// sign-in route.
MainScaffold::Gate MainScaffold::currentGate() const {
  const auto& auth = *services_.auth;
  if (!auth.isInitialized()) return Gate::restoring;
  if (!auth.isSignedIn()) return Gate::signedOut;
  if (notifier_->toolCheckRequired()) return Gate::toolCheck;
  return Gate::workspace;
}

void MainScaffold::onSessionChanged() {
  Gate gate = currentGate();
  // The session also signals changes that leave the gate alone, such as another organization or a
  // loading flag. Then the sidebar is brought up to date and the body, with its section, stays.
  if (gate == gate_) {
    if (gate == Gate::workspace) refreshSidebar();
    return;
  }
  const bool wasSignedIn = gate_ == Gate::toolCheck || gate_ == Gate::workspace;
  // Must come before rebuildBody, which builds for gate_. It also ends in refreshContentPane,
  // which would call back into this method if gate_ still held the old value.
  gate_ = gate;
  rebuildBody();
  // Runs just on the step into a signed-in state. From signed out to tool check a waiting link is
  // handled; from tool check to workspace it is not, so the same link is not started twice.
  if (!wasSignedIn && (gate == Gate::toolCheck || gate == Gate::workspace)) handlePendingOpenProject();
}

// Tears down the old body and builds the one for gate_, which the caller has already set. No
// widget pointer from before the call may be used after it.
void MainScaffold::rebuildBody() {
  if (paneChild_ != nullptr && pane_ != nullptr) {
    // In gtkmm 3, remove() leaves a managed widget alive and hands it back to the caller, so it
    // has to be deleted explicitly. The same pair of calls recurs wherever a child is replaced
    // here.
    pane_->remove(*paneChild_);
    delete paneChild_;
  }
  if (body_ != nullptr) {
    remove(*body_);
    delete body_;
    body_ = nullptr;
  }
  // These all pointed into the body just deleted. Null is also how the refresh methods tell that
  // there is no sidebar, header or pane, as in the gates other than the workspace.
  sidebar_ = nullptr;
  organizationButton_ = nullptr;
  organizationLabel_ = nullptr;
  sectionButtons_.clear();
  sidebarLabels_.clear();
  pageTitle_ = nullptr;
  reloadBar_ = nullptr;
  pane_ = nullptr;
  paneChild_ = nullptr;
  sectionContent_ = nullptr;
  sectionShown_.reset();
  pulse_.disconnect();

  switch (gate_) {
    case Gate::restoring:
    case Gate::signedOut: {
      auto* launch = Gtk::make_managed<LocalClientLaunchBody>(texts().localStartupPreparing());
      body_ = launch;
      if (gate_ == Gate::signedOut) {
        // Signed out: back to the start, after this frame.
        std::weak_ptr<bool> alive = alive_;
        Glib::signal_idle().connect_once([alive] {
          // Both conditions are read when the callback runs, not when it is queued: by then the
          // window may have gone or signOut may already have changed the route.
          if (alive.expired()) return;
          AppNavigator* navigator = rootNavigatorKey.currentState();
          if (navigator != nullptr && navigator->currentRoute() != AppRoutes::kAuth) {
            navigator->pushReplacementNamed(AppRoutes::kAuth);
          }
        });
      }
      break;
    }
    case Gate::toolCheck: {
      std::weak_ptr<bool> alive = alive_;
      // The steps run while the finished list stays on screen, and the window moves on when
      // both are over. They run to their end even when the window goes meanwhile.
      auto* view = Gtk::make_managed<dev_setup::ToolCheckView>(
          devSetupServices(),
          [this, alive](std::vector<tools::DeveloperToolStatus> statuses) {
            if (alive.expired()) return;
            // Steps already begun by the other callback are taken over, not run a second time. If
            // it was not called before, they start here with the statuses just handed in.
            if (!toolCheckSteps_.valid()) {
              toolCheckSteps_ = runtime::SharedTask(
                  completeToolCheckWithGit(services_.workspace, services_.auth, std::move(statuses)));
            }
            // The exchange empties the member, so a later tool check starts its own steps and does
            // not pick up the finished ones of this check.
            scope_.spawn(finishToolCheck(std::exchange(toolCheckSteps_, {}), alive, notifier_));
          },
          [this, alive](const std::vector<tools::DeveloperToolStatus>& statuses) {
            if (alive.expired()) return;
            // Starts the steps early and keeps them in the member, where the callback above finds
            // them. Nothing is reported to the notifier yet, so the check stays on screen.
            toolCheckSteps_ =
                runtime::SharedTask(completeToolCheckWithGit(services_.workspace, services_.auth, statuses));
          });
      body_ = view;
      break;
    }
    case Gate::workspace: {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
      row->pack_start(*buildSidebar(), Gtk::PACK_SHRINK);
      auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL);
      divider->get_style_context()->add_class("main-separator");
      row->pack_start(*divider, Gtk::PACK_SHRINK);
      auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      column->pack_start(*buildHeader(), Gtk::PACK_SHRINK);
      reloadBar_ = Gtk::make_managed<Gtk::ProgressBar>();
      reloadBar_->get_style_context()->add_class("reload-bar");
      reloadBar_->set_size_request(-1, 2);
      // Keeps the show_all() on the finished body from revealing the bar; its visibility is
      // decided by refreshContentPane alone.
      reloadBar_->set_no_show_all(true);
      setAccessibilityId(*reloadBar_, main_ids::kReloadBar);
      column->pack_start(*reloadBar_, Gtk::PACK_SHRINK);
      pane_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      pane_->set_vexpand(true);
      column->pack_start(*pane_, Gtk::PACK_EXPAND_WIDGET);
      row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
      body_ = row;
      break;
    }
  }
  pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);
  body_->show_all();
  if (gate_ == Gate::workspace) {
    // Has to follow show_all(), which makes all labels visible again. Called before it, the hidden
    // labels of a compact sidebar would come back. The refreshes then fill in the parts the
    // builders left empty.
    setCompact(compact_);
    refreshSidebar();
    refreshHeader();
    refreshContentPane();
  }
}

// Builds the frame of the sidebar but leaves the organization button empty and no section marked.
// refreshSidebar supplies both, so it has to run before the sidebar is of use.
Gtk::Widget* MainScaffold::buildSidebar() {
  sidebar_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  sidebar_->get_style_context()->add_class("main-sidebar");
  setAccessibilityId(*sidebar_, main_ids::kSidebar);

  organizationButton_ = Gtk::make_managed<Gtk::Button>();
  organizationButton_->set_relief(Gtk::RELIEF_NONE);
  organizationButton_->get_style_context()->add_class("sidebar-organization");
  organizationButton_->signal_clicked().connect([this] { showOrganizationSwitcher(); });
  sidebar_->pack_start(*organizationButton_, Gtk::PACK_SHRINK);

  auto* search = sidebarButton(texts().platformSidebarSearchHint() + "   Ctrl+K", "system-search-symbolic",
                               main_ids::kSearch, sidebarLabels_);
  search->signal_clicked().connect([this] { openSearch(); });
  sidebar_->pack_start(*search, Gtk::PACK_SHRINK);

  for (auto section : kDesktopSections) {
    auto* button =
        sidebarButton(sectionTitle(section), sectionIcon(section), sectionAccessibilityId(section), sidebarLabels_);
    button->signal_clicked().connect([this, section] { selectDesktopSection(section); });
    // Kept in pairs so that refreshSidebar can find the button of the current section and mark it.
    sectionButtons_.emplace_back(section, button);
    sidebar_->pack_start(*button, Gtk::PACK_SHRINK);
  }
  sidebar_->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  auto* more = sidebarButton(texts().localSidebarMoreSettings(), "preferences-other-symbolic", main_ids::kMoreSettings,
                             sidebarLabels_);
  more->signal_clicked().connect([this] {
    const std::string label = texts().localSidebarMoreSettings();
    try {
      openUrl(app::PlatformFrontendUrl::settingsUri(), label);
    } catch (const std::exception& error) {
      // A build without the front end's address has no page to open.
      runtime::AppLogger::info(std::string("[MainWindow] No settings page: ") + error.what());
      showNotice(texts().localSnackbarOpenFailed(label));
    }
  });
  sidebar_->pack_start(*more, Gtk::PACK_SHRINK);
  return sidebar_;
}

// The title label stays empty here; refreshHeader sets its text, on building and on each change of
// section.
Gtk::Widget* MainScaffold::buildHeader() {
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->get_style_context()->add_class("screen-app-bar");
  header->get_style_context()->add_class("main-header");
  pageTitle_ = Gtk::make_managed<Gtk::Label>();
  pageTitle_->set_xalign(0);
  pageTitle_->get_style_context()->add_class(styles::kScreenTitle);
  setAccessibilityId(*pageTitle_, main_ids::kPageTitle);
  header->pack_start(*pageTitle_, Gtk::PACK_EXPAND_WIDGET);

  header->pack_start(*Gtk::make_managed<dev_setup::DownloadsToolbarButton>(devSetupServices()), Gtk::PACK_SHRINK);

  auto* help = Gtk::make_managed<Gtk::Button>();
  help->set_relief(Gtk::RELIEF_NONE);
  help->set_image_from_icon_name("help-browser-symbolic", Gtk::ICON_SIZE_BUTTON);
  setIconButtonText(*help, texts().platformNavHelp());
  setAccessibilityId(*help, main_ids::kHelp);
  help->signal_clicked().connect([this] { openHelp(); });
  header->pack_start(*help, Gtk::PACK_SHRINK);
  return header;
}

void MainScaffold::refreshSidebar() {
  if (sidebar_ == nullptr) return;
  const auto organization = services_.auth->selectedOrganization();
  // The button's content is built anew each time, because the organization, its logo and the
  // compact layout can all have changed. A Gtk::Button holds one child, so the old one must be
  // taken out before the new row is added.
  if (auto* child = organizationButton_->get_child()) {
    organizationButton_->remove();
    delete child;
  }
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  if (organization) {
    // The stored logo address is resolved by the session service first, and OrganizationLogo
    // receives the result together with the shared HTTP client.
    const std::string logo = services_.auth->resolveBackendMediaUrl(organization->logoUrl);
    row->pack_start(*Gtk::make_managed<OrganizationLogo>(*organization, 32, logo, services_.http), Gtk::PACK_SHRINK);
    if (!compact_) {
      auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
      column->set_valign(Gtk::ALIGN_CENTER);
      auto* caption = Gtk::make_managed<Gtk::Label>(texts().platformSidebarActiveOrg());
      caption->set_xalign(0);
      caption->get_style_context()->add_class("sidebar-organization-caption");
      auto* name = Gtk::make_managed<Gtk::Label>(organization->name);
      name->set_xalign(0);
      name->set_ellipsize(Pango::ELLIPSIZE_END);
      name->get_style_context()->add_class("sidebar-organization-name");
      column->pack_start(*caption, Gtk::PACK_SHRINK);
      column->pack_start(*name, Gtk::PACK_SHRINK);
      row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
    }
    setAccessibilityId(*organizationButton_, main_ids::kOrganizationName);
    organizationButton_->set_tooltip_text(texts().platformTooltipSwitchOrg());
    // Read as the organization, not as the caption above its name.
    setAccessibleName(*organizationButton_, organization->name);
    // Locked while the session is loading, so a second switch cannot be started from here during
    // the first. The session's change signal leads back to this method, which then reads the flag
    // again.
    organizationButton_->set_sensitive(!services_.auth->isLoading());
  } else {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name("system-users-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
    row->pack_start(*image, Gtk::PACK_SHRINK);
    if (!compact_) {
      auto* label = Gtk::make_managed<Gtk::Label>(texts().platformSidebarNoOrgSelected());
      label->set_xalign(0);
      label->set_ellipsize(Pango::ELLIPSIZE_END);
      row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    }
    setAccessibilityId(*organizationButton_, main_ids::kNoOrganization);
    setIconButtonText(*organizationButton_, texts().platformSidebarNoOrgSelected());
    organizationButton_->set_sensitive(true);
  }
  organizationButton_->add(*row);
  row->show_all();
  // Goes through all sections and not just the new one, so the mark is also taken off the section
  // that was left.
  for (auto& [section, button] : sectionButtons_) {
    auto style = button->get_style_context();
    if (section == section_) {
      style->add_class("selected");
    } else {
      style->remove_class("selected");
    }
  }
}

void MainScaffold::refreshHeader() {
  if (pageTitle_ == nullptr) return;
  pageTitle_->set_text(sectionTitle(section_));
}

// Decides afresh what the pane shows from the notifier's state and the chosen section. It can be
// called at any time and as often as needed: section content already on screen is kept, while
// progress and failure views are built again.
void MainScaffold::refreshContentPane() {
  if (gate_ != Gate::workspace) {
    // If the gate has moved to the workspace, onSessionChanged rebuilds the body, and that calls
    // this method again with gate_ up to date. If not, there is no pane to fill.
    onSessionChanged();
    return;
  }
  if (pane_ == nullptr) return;
  const auto& n = *notifier_;
  // A quiet refresh does not count as reloading: it runs without the bar over an existing
  // snapshot. The wider `loading` below does include it.
  const bool reloading = n.isRefreshing() && !n.isQuiet();
  const bool hasSnapshot = n.snapshot().has_value();
  const bool loading = n.isInitialLoading() || n.isRefreshing();

  // Settings need no snapshot and appear at once. For the other sections a snapshot always wins,
  // even when a later load failed. Without one, failure requires that nothing is loading and an
  // error is recorded. Example: no snapshot, an error and a quiet retry running gives progress;
  // once the retry ends with an error, it gives failure.
  enum class Show { progress, failure, content } show;
  if (section_ == DesktopSection::settings) {
    show = Show::content;
  } else if (!hasSnapshot && (n.isInitialLoading() || reloading)) {
    show = Show::progress;
  } else if (hasSnapshot || loading || !n.lastError()) {
    show = hasSnapshot ? Show::content : Show::progress;
  } else {
    show = Show::failure;
  }

  // The thin bar across the top while a visible reload runs over a snapshot.
  if (reloadBar_ != nullptr) {
    const bool bar = reloading && hasSnapshot && show == Show::content;
    reloadBar_->set_visible(bar);
    // The signal that leads here can come several times during one reload; the test on the
    // connection keeps a single timer running and not one more for each call.
    if (bar && !pulse_.connected()) {
      pulse_ = Glib::signal_timeout().connect(
          [this] {
            // One step every 100 ms. Returning true keeps the timer going until it is
            // disconnected, either when the bar is hidden or when the body is rebuilt.
            if (reloadBar_ != nullptr) reloadBar_->pulse();
            return true;
          },
          100);
    } else if (!bar) {
      pulse_.disconnect();
    }
  }

  if (show == Show::content) {
    showSectionContent();
    return;
  }
  if (paneChild_ != nullptr) {
    pane_->remove(*paneChild_);
    delete paneChild_;
    paneChild_ = nullptr;
    sectionContent_ = nullptr;
    // Forgetting the shown section makes the next showSectionContent build it again, since its
    // widgets have just been deleted.
    sectionShown_.reset();
  }
  if (show == Show::progress) {
    auto* ring = Gtk::make_managed<ProgressRing>(28);
    ring->set_halign(Gtk::ALIGN_CENTER);
    ring->set_valign(Gtk::ALIGN_CENTER);
    ring->set_vexpand(true);
    setAccessibilityId(*ring, main_ids::kLoading);
    paneChild_ = ring;
  } else {
    auto* panel = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
    setAccessibilityId(*panel, main_ids::kLoadFailure);
    panel->set_halign(Gtk::ALIGN_CENTER);
    panel->set_valign(Gtk::ALIGN_CENTER);
    panel->set_vexpand(true);
    panel->get_style_context()->add_class(styles::kSurface);
    panel->get_style_context()->add_class(styles::kPaddedLarge);
    auto* title = Gtk::make_managed<Gtk::Label>(texts().localWorkspaceLoadFailedTitle());
    title->get_style_context()->add_class("dialog-title");
    auto* body = Gtk::make_managed<Gtk::Label>(texts().localWorkspaceLoadFailedBody());
    body->set_line_wrap(true);
    body->set_max_width_chars(60);
    panel->pack_start(*title, Gtk::PACK_SHRINK);
    panel->pack_start(*body, Gtk::PACK_SHRINK);
    const std::string error = runtime::describeException(n.lastError());
    // The panel then shows just the general text; a blank description would leave an empty,
    // selectable line.
    if (!runtime::trim(error).empty()) {
      auto* detail = Gtk::make_managed<Gtk::Label>(error);
      detail->set_selectable(true);
      detail->set_line_wrap(true);
      detail->set_max_width_chars(60);
      detail->get_style_context()->add_class(styles::kSecondary);
      setAccessibilityId(*detail, main_ids::kLoadFailureError);
      panel->pack_start(*detail, Gtk::PACK_SHRINK);
    }
    auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    actions->set_halign(Gtk::ALIGN_CENTER);
    auto* reload = Gtk::make_managed<Gtk::Button>(texts().localActionReload());
    reload->get_style_context()->add_class(styles::kFilledButton);
    setAccessibilityId(*reload, main_ids::kLoadFailureReload);
    reload->signal_clicked().connect([this] { restartWorkspaceSnapshot(); });
    auto* login = Gtk::make_managed<Gtk::Button>(texts().localActionGoToLogin());
    login->get_style_context()->add_class(styles::kOutlinedButton);
    setAccessibilityId(*login, main_ids::kLoadFailureLogin);
    login->signal_clicked().connect([this] { signOutFromSection(); });
    actions->pack_start(*reload, Gtk::PACK_SHRINK);
    actions->pack_start(*login, Gtk::PACK_SHRINK);
    panel->pack_start(*actions, Gtk::PACK_SHRINK);
    paneChild_ = panel;
  }
  pane_->pack_start(*paneChild_, Gtk::PACK_EXPAND_WIDGET);
  paneChild_->show_all();
}

void MainScaffold::showSectionContent() {
  // A section is built once while it is shown; it follows the notifier on its own.
  if (sectionShown_ == section_ && paneChild_ != nullptr) return;
  if (paneChild_ != nullptr) {
    pane_->remove(*paneChild_);
    delete paneChild_;
    paneChild_ = nullptr;
  }
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // With horizontal scrolling off, the content's minimum width becomes part of the pane's own, so
  // a section has to wrap or ellipsize to fit a narrow window. Vertically it may be as tall as it
  // likes.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // An empty std::function must not be called, hence the test; a builder may also return null for
  // a section it does not know. Both cases end at the placeholder.
  Gtk::Widget* content = sections_ ? sections_(section_, *this) : nullptr;
  if (content == nullptr) content = placeholderSection(section_);
  scroller->add(*content);
  sectionContent_ = content;
  sectionShown_ = section_;
  // The pane's child is the scroller, not the content. Deleting the scroller also takes the
  // managed content inside it, so sectionContent_ must not be deleted on its own.
  paneChild_ = scroller;
  pane_->pack_start(*paneChild_, Gtk::PACK_EXPAND_WIDGET);
  paneChild_->show_all();
}

void MainScaffold::setSection(DesktopSection section) {
  // Set first, as the three refreshes below read it. Behind another gate there is nothing to
  // refresh, but the choice is kept and applies once the workspace is built.
  section_ = section;
  sectionMemory() = section;
  refreshSidebar();
  refreshHeader();
  refreshContentPane();
}

void MainScaffold::selectDesktopSection(DesktopSection section) {
  // Compared with section_ before setSection changes it, so a click on the projects entry while
  // the projects are already shown does not ask the server again.
  if (section == DesktopSection::projects && section_ != DesktopSection::projects) {
    // Coming back to the projects: their list may have changed meanwhile.
    scope_.spawn(refreshProjectsThenReload(services_.auth, notifier_, alive_));
  }
  if (section == DesktopSection::devSetup) {
    activateDevSetupTab(std::nullopt);
    return;
  }
  setSection(section);
}

void MainScaffold::activateDevSetupTab(std::optional<std::string> projectId) {
  // The section follows the filter by itself; the sidebar and the search clear it.
  devSetupFilter_->set(std::move(projectId));
  setSection(DesktopSection::devSetup);
}

void MainScaffold::expandProject(const std::optional<std::string>& projectId) {
  if (projectId) expandedProjectIds_.insert(*projectId);
  // Counts requests, not changes. Asking for a project that is already in the set still raises the
  // revision and emits, so a view can react again. changeOrganization calls with no id to announce
  // that the set was cleared.
  ++expandedRevision_;
  expandedChanged_.emit();
}

void MainScaffold::restartWorkspaceSnapshot(bool quiet, bool refreshToolsOnly, bool reuseTools) {
  scope_.spawn(restartNotifier(notifier_, quiet, refreshToolsOnly, reuseTools));
}

// The task holds the session service and not the window, so nothing in it depends on the window
// once the session has changed.
runtime::Task<void> MainScaffold::logout() { return signOut(services_.auth); }

void MainScaffold::openUrl(const std::string& url, const std::string& label) {
  if (!services_.urlLauncher) return;
  scope_.spawn(openUrlOrNotify(services_.urlLauncher, url, texts().localSnackbarOpenFailed(label), alive_));
}

// Bundles the window's shared objects for the tool views. The tool check, the header's downloads
// button and the setup section all receive the same queue, notifier and filter, so a change made
// through one shows in the others.
dev_setup::DevSetupServices MainScaffold::devSetupServices() {
  dev_setup::DevSetupServices services;
  services.workspace = services_.workspace;
  services.queue = services_.queue;
  services.support = services_.support;
  services.urlLauncher = services_.urlLauncher;
  services.shell = services_.shell;
  services.notifier = notifier_;
  services.projectFilter = devSetupFilter_;
  auto auth = services_.auth;
  // A function and not a value: the identity is worked out at each call and follows the session
  // when the user or organization changes.
  services.currentUser = [auth] { return expectedGitIdentity(*auth); };
  std::weak_ptr<bool> alive = alive_;
  services.notify = [this, alive](std::string message, std::function<void()> open) {
    if (!alive.expired()) showNotice(message, std::move(open));
  };
  return services;
}

void MainScaffold::setCompact(bool compact) {
  // Stored even when there is no sidebar, so that rebuildBody can apply it as soon as it builds
  // one.
  compact_ = compact;
  if (sidebar_ == nullptr) return;
  sidebar_->set_size_request(compact ? kCompactSidebarWidth : kFullSidebarWidth, -1);
  for (auto* label : sidebarLabels_) label->set_visible(!compact);
  // Hiding labels is not enough for the organization button, whose compact form has a different
  // content, so it is built again.
  refreshSidebar();
}

void MainScaffold::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const bool compact = allocation.get_width() < kCompactBelowWidth;
  // One pending callback is enough, however many allocations a resize produces.
  if (compact == compact_ || compactIdle_.connected()) return;
  // Sizes change from the loop, not inside the allocation that noticed the width.
  compactIdle_ = Glib::signal_idle().connect([this] {
    // Measured again, because the width may have changed since the callback was queued. If the
    // window dipped below kCompactBelowWidth and came back before the loop got here, `now` equals
    // compact_ and nothing is rebuilt.
    const bool now = get_allocated_width() < kCompactBelowWidth;
    if (now != compact_) setCompact(now);
    return false;
  });
}

// Settings is the remaining case after the three tests. Its actions capture the window by
// reference, which holds because the section is a child of that window and is deleted with it.
Gtk::Widget* defaultSection(DesktopSection section, MainScaffold& window) {
  if (section == DesktopSection::projects) return buildProjectsSection(window);
  if (section == DesktopSection::remoteDevelopment) return buildRemoteDevelopmentSection(window);
  if (section == DesktopSection::devSetup) {
    return Gtk::make_managed<dev_setup::DevSetupSection>(window.devSetupServices());
  }
  SettingsContent::Actions actions;
  actions.signOut = [&window] { window.signOutFromSection(); };
  actions.showOrganizationSwitcher = [&window] { window.showOrganizationSwitcher(); };
  actions.restartSnapshot = [&window] { window.restartWorkspaceSnapshot(); };
  return Gtk::make_managed<SettingsContent>(std::move(actions));
}

void MainScaffold::signOutFromSection() { scope_.spawn(logout()); }

// ---- Organizations -----------------------------------------------------------------------------

void MainScaffold::selectOrganization(const std::string& organizationId) {
  // Adapts changeOrganization, which returns a bool, to a task without a result. The lambda has no
  // captures and takes its state as parameters: parameters are copied into the coroutine frame,
  // whereas captures would vanish with the temporary lambda at the first suspension.
  scope_.spawn([](MainScaffold* self, std::weak_ptr<bool> alive, std::string id) -> runtime::Task<void> {
    co_await changeOrganization(self, std::move(alive), std::move(id));
  }(this, alive_, organizationId));
}

// Returns true once the session has taken the new organization, even if the window has gone by
// then, and false after the old selection was restored. Static with an explicit `self`, which may
// be used only after `alive` has been tested following each wait.
runtime::Task<bool> MainScaffold::changeOrganization(MainScaffold* self, std::weak_ptr<bool> alive, std::string id) {
  auto auth = self->services_.auth;
  auto notifier = self->notifier_;
  // Both are needed to go back: the id alone would restore the selection but not the list of
  // projects belonging to it.
  const auto previous = auth->selectedOrganizationId();
  auto previousProjects = auth->projects();
  bool failed = false;
  try {
    std::string wanted = id;
    co_await auth->selectOrganization(std::move(wanted));
  } catch (...) {
    failed = true;
    logStepFailure("Organization switch");
  }
  if (failed) {
    // Never leave the new organization selected over the old one's projects.
    auth->restoreOrganizationSelection(previous, std::move(previousProjects));
    if (!alive.expired()) self->showNotice(texts().localSettingsOrganizationSwitchFailed());
    co_return false;
  }
  if (alive.expired()) co_return true;
  self->expandedProjectIds_.clear();
  // Adds no project; it raises the revision and signals, so views drop the expansions cleared in
  // the line above.
  self->expandProject(std::nullopt);
  // A filter on a project that the new organization also has is kept. Otherwise it is cleared, as
  // the section would be narrowed to a project that is no longer in the list.
  if (const auto& filter = self->devSetupFilter_->value(); filter && !auth->projectById(*filter)) {
    self->devSetupFilter_->set(std::nullopt);
  }
  // The snapshot follows the session's organization; loads are ordered, so a quick A, B, C
  // ends on C. The settings do not depend on it and need not wait.
  if (self->section_ == DesktopSection::settings) {
    self->restartWorkspaceSnapshot(true, false, true);
  } else {
    // Awaited, so a caller such as handleOpenProject continues after the new organization's
    // reload. The local `notifier` copy keeps the object alive through the wait, even if `self`
    // goes.
    co_await notifier->restart(true, false, true);
  }
  co_return true;
}

void MainScaffold::showOrganizationSwitcher() {
  // The flag is raised before the coroutine is spawned, so a double click cannot open two dialogs.
  if (switcherOpen_) return;
  switcherOpen_ = true;
  scope_.spawn(runOrganizationSwitcher(this, alive_));
}

runtime::Task<void> MainScaffold::runOrganizationSwitcher(MainScaffold* self, std::weak_ptr<bool> alive) {
  auto auth = self->services_.auth;
  auto http = self->services_.http;
  auto chosen = co_await chooseOrganization(*self, auth, std::move(http));
  if (alive.expired()) co_return;
  // Lowered as soon as the dialog is answered and before the switch, which can take a while; a
  // failed switch therefore does not block the dialog either.
  self->switcherOpen_ = false;
  // Nothing to do when the dialog was dismissed or the current organization was picked again.
  if (!chosen || chosen == auth->selectedOrganizationId()) co_return;
  std::string id = *chosen;
  co_await changeOrganization(self, std::move(alive), std::move(id));
}

// ---- Search ------------------------------------------------------------------------------------

void MainScaffold::openSearch() {
  // The keyboard shortcut can arrive at any moment, so this repeats the gate test for every way in
  // and ignores a second request while the dialog is open.
  if (searchOpen_ || gate_ != Gate::workspace) return;
  searchOpen_ = true;
  scope_.spawn(runSearch(this, alive_));
}

runtime::Task<void> MainScaffold::runSearch(MainScaffold* self, std::weak_ptr<bool> alive) {
  auto auth = self->services_.auth;
  SearchDialog::Options options;
  std::vector<workspace::WorkspaceProject> projects;
  // Before the first load there is no snapshot and this list stays empty; the session's projects
  // and organizations still give the search something to find.
  if (self->notifier_->snapshot()) projects = self->notifier_->snapshot()->projects;
  options.targets = buildSearchTargets(texts(), projects, auth->projects(), auth->organizations());
  options.resolveLogoUrl = [auth](const std::optional<std::string>& url) { return auth->resolveBackendMediaUrl(url); };
  options.http = self->services_.http;
  options.language = l10n::systemLanguage();
  auto choice = co_await showSearchDialog(*self, std::move(options));
  if (alive.expired()) co_return;
  // Cleared before the choice is acted on, since a target in another organization waits for the
  // switch and the search should be available meanwhile.
  self->searchOpen_ = false;
  if (!choice) co_return;
  SearchTarget target = std::move(*choice);
  co_await handleSearchTarget(self, std::move(alive), std::move(target));
}

runtime::Task<void> MainScaffold::handleSearchTarget(MainScaffold* self, std::weak_ptr<bool> alive,
                                                     SearchTarget target) {
  if (target.isDocs) {
    self->openDocs();
    co_return;
  }
  // Records whether changeOrganization has already reloaded the snapshot. If it did, the refresh
  // further down would only repeat that work.
  bool switched = false;
  if (target.organizationId) {
    std::string id = *target.organizationId;
    switched = co_await changeOrganization(self, alive, std::move(id));
    if (alive.expired()) co_return;
  }
  switch (target.section) {
    case DesktopSection::projects:
    case DesktopSection::remoteDevelopment:
      if (!switched) {
        auto auth = self->services_.auth;
        auto notifier = self->notifier_;
        // The last argument is `always`: the reload runs even if the project list turns out
        // unchanged. It is spawned and not awaited, so the section appears at once and fills in
        // later.
        self->scope_.spawn(refreshProjectsThenReload(std::move(auth), std::move(notifier), alive, true));
      }
      if (target.section == DesktopSection::projects) self->expandProject(target.projectId);
      self->setSection(target.section);
      break;
    case DesktopSection::devSetup:
      // The expansion is recorded before the section changes, so a section built by the next call
      // already finds it.
      self->expandProject(target.projectId);
      self->activateDevSetupTab(std::nullopt);
      break;
    case DesktopSection::settings:
      self->expandProject(target.projectId);
      self->setSection(DesktopSection::settings);
      break;
  }
}

void MainScaffold::connectShortcuts() {
  // The scaffold may have moved to another toplevel. Without this, the old window would keep
  // calling the handler, and a repeated signal would connect it twice to the same one.
  keyPress_.disconnect();
  auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (toplevel == nullptr || !toplevel->get_is_toplevel()) return;
  // Before the focused widget, so the shortcut works from a text field too.
  keyPress_ = toplevel->signal_key_press_event().connect(sigc::mem_fun(*this, &MainScaffold::onKeyPress), false);
}

bool MainScaffold::onKeyPress(GdkEventKey* event) {
  // The mask drops states such as Caps Lock and Num Lock, which would otherwise spoil the exact
  // comparisons below. With Caps Lock on, the key arrives as K, so both key values are accepted.
  const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool k = event->keyval == GDK_KEY_k || event->keyval == GDK_KEY_K;
  if (!k || gate_ != Gate::workspace) return false;
  // Equality and not a bit test: Ctrl+K opens the search, while Ctrl+Shift+K carries a second
  // modifier and is left for the focused widget.
  if (modifiers == GDK_CONTROL_MASK || modifiers == GDK_META_MASK || modifiers == GDK_SUPER_MASK) {
    openSearch();
    // Consumes the key even when the search is already open, so a focused text field does not act
    // on it as well.
    return true;
  }
  return false;
}

// ---- Pages in the browser ----------------------------------------------------------------------

namespace {

// The first preferred locale of the environment, or "de" when it names none, so the page address
// always gets a language.
std::string currentLocale() {
  const auto locales = app::preferredLocalesFromEnvironment();
  return locales.empty() ? std::string("de") : locales.front();
}

}  // namespace

void MainScaffold::openHelp() {
  const auto& l10n = texts();
  std::string url;
  // Building the address throws when there is none to give. The user then gets a notice, and no
  // confirmation dialog appears for a page that could not be opened.
  try {
    url = app::platformSupportUrl(currentLocale());
  } catch (const std::exception& error) {
    runtime::AppLogger::info(std::string("[MainWindow] No help page: ") + error.what());
    showNotice(l10n.localSnackbarOpenFailed(l10n.localHelpPageLabel()));
    return;
  }
  // The order is body, label, title, address. All four are strings, so a mix-up would compile and
  // show the wrong texts.
  openBrowserPage(l10n.localHelpOpenBody(), l10n.localHelpPageLabel(), l10n.localHelpOpenTitle(), url);
}

void MainScaffold::openDocs() {
  const auto& l10n = texts();
  std::string url;
  try {
    url = app::platformDocsUrl(currentLocale());
  } catch (const std::exception& error) {
    runtime::AppLogger::info(std::string("[MainWindow] No documentation page: ") + error.what());
    showNotice(l10n.localSnackbarOpenFailed(l10n.localDocsPageLabel()));
    return;
  }
  openBrowserPage(l10n.localDocsOpenBody(), l10n.localDocsPageLabel(), l10n.localDocsOpenTitle(), url);
}

// ---- Open-project links ------------------------------------------------------------------------

void MainScaffold::handlePendingOpenProject() {
  // A request that arrives before sign-in is left pending; onSessionChanged calls this again once
  // the session is signed in.
  if (!services_.deepLinks || !services_.auth->isSignedIn()) return;
  const auto& pending = services_.deepLinks->pendingOpenProject();
  if (!pending) return;
  // The coroutine takes the link by value. It therefore does not depend on the service's pending
  // entry, which it clears at its end.
  scope_.spawn(handleOpenProject(this, alive_, *pending));
}

runtime::Task<void> MainScaffold::handleOpenProject(MainScaffold* self, std::weak_ptr<bool> alive,
                                                    session::PlatformOpenProjectDeepLink link) {
  // The window is raised before the sign-in test, so a link also brings up a signed-out
  // application. With a tray service the request goes through it, otherwise straight to the
  // presenter.
  if (self->services_.tray) {
    self->services_.tray->showMainWindow();
  } else {
    self->presenter_->present();
  }
  auto auth = self->services_.auth;
  // Before sign-in the request waits for the window that comes after it.
  if (!auth->isSignedIn()) co_return;
  const std::string slug = runtime::trim(link.organizationSlug.value_or(""));
  // A link without an organization, or with just blanks, is opened in the one currently selected.
  if (!slug.empty()) {
    std::optional<std::string> organizationId;
    for (const auto& organization : auth->organizations()) {
      if (organization.slug == slug) organizationId = organization.id;
    }
    // Switching is skipped when the right organization is already selected, as it would clear the
    // expansions and reload for nothing.
    if (organizationId && organizationId != auth->selectedOrganizationId()) {
      std::string id = *organizationId;
      // Awaited, so the switch does not clear the expansion made below.
      co_await changeOrganization(self, alive, std::move(id));
      if (alive.expired()) co_return;
    }
  }
  self->expandProject(link.projectId);
  self->activateDevSetupTab(link.projectId);
  // Consumed last: if the window goes during the switch, or the user is not signed in, the
  // coroutine has returned earlier and the link is still pending for the next window.
  if (self->services_.deepLinks) self->services_.deepLinks->consumePendingOpenProject();
}

// ---- Installation tasks ------------------------------------------------------------------------

namespace {

// Puts the statuses a refresh changed into the current snapshot, so two refreshes that end
// together both land and a reload in between is not undone.
DeveloperWorkspaceSnapshot mergeRefreshedTools(DeveloperWorkspaceSnapshot current,
                                               const DeveloperWorkspaceSnapshot& base,
                                               const DeveloperWorkspaceSnapshot& refreshed) {
  // A three-way merge. Example: base has A1 and B1, this refresh returns A2 and B1, and another
  // refresh has meanwhile put B2 into `current`. A differs from the base and is replaced by A2; B
  // equals the base and is skipped, so B2 survives and the result is A2 and B2.
  for (const auto& fresh : refreshed.tools) {
    const auto* before = base.toolByExecutable(fresh.executable);
    // A tool missing from the base counts as changed, so it is taken over; if `current` does not
    // have it either, it is appended below.
    if (before != nullptr && *before == fresh) continue;
    bool replaced = false;
    for (auto& tool : current.tools) {
      if (tool.executable == fresh.executable) {
        tool = fresh;
        replaced = true;
      }
    }
    if (!replaced) current.tools.push_back(fresh);
  }
  // The projects are treated as one unit: the refreshed list is taken only if nobody has changed
  // it since the base was copied. Otherwise the newer list stays.
  if (current.projects == base.projects) current.projects = refreshed.projects;
  return current;
}

runtime::Task<void> refreshAfterInstall(std::shared_ptr<workspace::DeveloperWorkspaceService> workspace,
                                        std::shared_ptr<session::AuthSessionService> auth,
                                        std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier,
                                        std::string toolKey, bool succeeded) {
  // Without a snapshot there is nothing to merge into.
  if (!notifier->snapshot()) co_return;
  // A copy, not a reference: the notifier may put another snapshot in place during the wait, and
  // the merge needs the exact state this refresh started from. The call below consumes a further
  // copy for the same reason.
  DeveloperWorkspaceSnapshot base = *notifier->snapshot();
  std::optional<DeveloperWorkspaceSnapshot> refreshed;
  try {
    auto from = base;
    std::optional<tools::GitIdentity> identity = expectedGitIdentity(*auth);
    refreshed = co_await workspace->refreshAfterInstallTask(std::move(from), std::move(toolKey), succeeded,
                                                            std::move(identity));
  } catch (...) {
    logStepFailure("Tool refresh after an installation");
  }
  // This coroutine knows the notifier and not the window, so a disposed notifier takes the place
  // of the token here.
  if (!refreshed || notifier->isDisposed()) co_return;
  const DeveloperWorkspaceSnapshot fresh = std::move(*refreshed);
  notifier->updateSnapshot(
      [&](DeveloperWorkspaceSnapshot current) { return mergeRefreshedTools(std::move(current), base, fresh); });
}

}  // namespace

void MainScaffold::onInstallTaskFinished(const std::shared_ptr<tools::ToolInstallTask>& task) {
  // The handled mark sits on the task itself, so the task is refreshed and announced once, even if
  // its end is signalled repeatedly or to several windows. Cancelled tasks get neither a refresh
  // nor a notice.
  if (!task || task->status() == tools::ToolInstallTaskStatus::cancelled || task->finishHandled()) return;
  task->setFinishHandled(true);
  const bool succeeded = task->status() == tools::ToolInstallTaskStatus::success;
  scope_.spawn(refreshAfterInstall(services_.workspace, services_.auth, notifier_, task->tool().executable, succeeded));

  const auto& l10n = texts();
  const bool start = l10n::LocalClientMessages::toolIsStartAction(l10n, task->tool());
  std::string message;
  if (task->action() == tools::ToolTaskAction::remove) {
    // The task's name says "… deinstallieren"; the notice names the tool.
    message = succeeded ? l10n.localInstallQueueFinishedRemoved(task->tool().name)
                        : l10n.localInstallQueueFinishedRemoveFailure(task->tool().name);
  } else if (succeeded) {
    message = start ? l10n.localInstallQueueFinishedSuccessStart(task->name())
                    : l10n.localInstallQueueFinishedSuccess(task->name());
  } else {
    message = start ? l10n.localInstallQueueFinishedFailureStart(task->name())
                    : l10n.localInstallQueueFinishedFailure(task->name());
  }
  if (auto* area = rootScaffoldMessengerKey.currentState()) area->hideCurrent();
  std::weak_ptr<bool> alive = alive_;
  auto queue = services_.queue;
  // The notice can stay on screen longer than the task exists. Both callbacks lock this pointer
  // and do nothing once the task has gone.
  std::weak_ptr<tools::ToolInstallTask> weakTask = task;
  showPlatformBottomNotification(
      message,
      [this, alive, weakTask] {
        auto finished = weakTask.lock();
        if (alive.expired() || !finished) return;
        dev_setup::openInstallTaskDetails(this, devSetupServices(), finished);
      },
      [queue, weakTask] {
        // Works on the queue alone, through its own shared pointer, so unlike the callback before
        // it this one needs no living window.
        if (auto finished = weakTask.lock(); finished && queue) queue->remove(finished);
      });
}

void MainScaffold::onInstallUserAction(const std::shared_ptr<tools::ToolInstallTask>& task) {
  if (!task || task->pendingUserAction() != "docker-desktop-confirm" || dockerConfirmShowing_) return;
  // Raised now and not when the dialog opens: a second request arriving before the idle callback
  // runs is then ignored, where it would otherwise open a second dialog.
  dockerConfirmShowing_ = true;
  std::weak_ptr<bool> alive = alive_;
  // After this frame, as the request comes from inside the queue's own update.
  Glib::signal_idle().connect_once([this, alive] {
    if (alive.expired()) return;
    auto* dialog = dev_setup::showDockerDesktopConfirmation(this, texts());
    if (dialog == nullptr) {
      // With no dialog there is no hide signal to lower the flag, so it is lowered here. Left up,
      // it would suppress the later requests of this window.
      dockerConfirmShowing_ = false;
      return;
    }
    dialog->signal_hide().connect([this, alive] {
      if (!alive.expired()) dockerConfirmShowing_ = false;
    });
  });
}

void MainScaffold::showNotice(const std::string& message, std::function<void()> open) {
  // A notice with something to open needs the variant that offers an action; an empty function
  // selects the plain one.
  if (open) {
    showPlatformBottomNotification(message, std::move(open));
  } else {
    showPlatformNotice(message);
  }
}

void MainScaffold::openBrowserPage(const std::string& body, const std::string& label, const std::string& title,
                                   const std::string& url) {
  std::weak_ptr<bool> alive = alive_;
  dev_setup::showConfirmation(this, main_ids::kBrowserPageConfirm, "web-browser-symbolic", title, body,
                              texts().platformActionCancel(), texts().localActionOpen(),
                              [this, alive, url, label](bool confirmed) {
                                if (confirmed && !alive.expired()) openUrl(url, label);
                              });
}

// Both widgets are managed, so each belongs to the container it is put into. The caller receives
// the outer one and has to add it to a container as well.
Gtk::Widget* buildMainScaffold() {
  auto* scaffold = Gtk::make_managed<MainScaffold>(MainScaffoldServices::fromRegistry(), defaultSection);
  return Gtk::make_managed<ScreenBackground>(*scaffold);
}

}  // namespace lumora::ui
