#include "ui/main_window/main_scaffold.h"

#include <glibmm/main.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>

#include <utility>

#include "app/native_platform_shell.h"
#include "app/platform_links.h"
#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "l10n/app_localizations.h"
#include "runtime/app_logger.h"
#include "runtime/text.h"
#include "session/auth_session_service.h"
#include "tools/support_debug_service.h"
#include "tools/tool_install_queue_service.h"
#include "ui/accessibility.h"
#include "ui/app_navigator.h"
#include "ui/app_routes.h"
#include "ui/app_theme.h"
#include "ui/bottom_notification.h"
#include "ui/dev_setup/dev_setup_section.h"
#include "ui/dev_setup/tool_check_view.h"
#include "ui/global_keys.h"
#include "ui/progress_ring.h"
#include "ui/screen_background.h"
#include "ui/settings/settings_content.h"
#include "ui/startup/launch_widgets.h"
#include "ui/startup/startup_sequence.h"
#include "ui/widgets/url_opening.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui {

namespace {

using workspace::DeveloperWorkspaceSnapshot;

DesktopSection& sectionMemory() {
  static DesktopSection section = DesktopSection::projects;
  return section;
}

const l10n::AppLocalizations& texts() { return l10n::AppLocalizations::of(l10n::systemLanguage()); }

std::string sectionTitle(DesktopSection section) {
  switch (section) {
    case DesktopSection::projects:
      return texts().localTabProjects();
    case DesktopSection::remoteDevelopment:
      return texts().localSectionRemoteDevelopment();
    case DesktopSection::devSetup:
      return texts().localTabDevSetup();
    case DesktopSection::settings:
      return texts().localTabSettings();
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

runtime::Task<bool> hasPersisted(std::shared_ptr<workspace::DeveloperWorkspaceService> workspace) {
  co_return co_await workspace->hasPersistedToolStatuses();
}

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

void logStepFailure(const std::string& what) {
  runtime::AppLogger::error("[MainWindow] " + what + " failed", std::current_exception(), runtime::currentStackTrace());
}

// After the tool check: the cv CLI and Git, each on its own, and the check always completes
// with the statuses at hand, so the window never stays on the check.
runtime::Task<std::vector<tools::DeveloperToolStatus>> completeToolCheckWithGit(
    std::shared_ptr<workspace::DeveloperWorkspaceService> workspace, std::shared_ptr<session::AuthSessionService> auth,
    std::vector<tools::DeveloperToolStatus> statuses) {
  try {
    auto current = statuses;
    statuses = co_await workspace->autoInstallCvCliIfNeeded(std::move(current));
  } catch (...) {
    logStepFailure("cv CLI auto-install");
  }
  const auto identity = expectedGitIdentity(*auth);
  if (identity.isConfigured()) {
    try {
      auto email = identity.email;
      auto label = identity.email;
      auto name = identity.name;
      auto current = statuses;
      statuses = co_await workspace->autoConfigureGitIfNeeded(std::move(email), std::move(label), std::move(name),
                                                              std::move(current));
    } catch (...) {
      logStepFailure("Git auto-configuration");
    }
  }
  co_return statuses;
}

// The check's statuses go through the cv CLI and Git steps, then complete the notifier's
// tool check whatever those steps did.
runtime::Task<void> finishToolCheck(std::shared_ptr<workspace::DeveloperWorkspaceService> workspace,
                                    std::shared_ptr<session::AuthSessionService> auth, std::weak_ptr<bool> alive,
                                    std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier,
                                    std::vector<tools::DeveloperToolStatus> statuses) {
  statuses = co_await completeToolCheckWithGit(workspace, auth, std::move(statuses));
  if (alive.expired()) co_return;
  notifier->completeToolCheck(std::move(statuses));
}

runtime::Task<void> signOut(std::shared_ptr<session::AuthSessionService> auth) {
  co_await auth->logout();
  // The window may have left already on the session's change.
  AppNavigator* navigator = rootNavigatorKey.currentState();
  if (navigator != nullptr && navigator->currentRoute() != AppRoutes::kAuth) {
    navigator->pushReplacementNamed(AppRoutes::kAuth);
  }
}

runtime::Task<void> refreshProjectsThenReload(std::shared_ptr<session::AuthSessionService> auth,
                                              std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier,
                                              std::weak_ptr<bool> alive) {
  bool changed = true;
  try {
    changed = co_await auth->refreshProjectsForSelectedOrganization();
  } catch (...) {
    changed = true;  // a failed refresh reloads too
  }
  if (alive.expired()) co_return;
  if (changed || !notifier->snapshot()) co_await notifier->restart(true, false, true);
}

runtime::TaskScope& lingeringNotifiers() {
  static runtime::TaskScope scope;
  return scope;
}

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
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  labels.push_back(label);
  row->pack_start(*image, Gtk::PACK_SHRINK);
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  button->add(*row);
  button->set_tooltip_text(text);
  return button;
}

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
  return services;
}

MainScaffold::MainScaffold(MainScaffoldServices services, SectionBuilder sections)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      services_(std::move(services)),
      sections_(std::move(sections)),
      section_(sectionMemory()) {
  setAccessibilityId(*this, main_ids::kScaffold);
  set_hexpand(true);
  set_vexpand(true);

  workspace::WorkspaceSnapshotNotifier::Callbacks callbacks;
  auto workspaceService = services_.workspace;
  auto auth = services_.auth;
  callbacks.hasPersistedToolStatuses = [workspaceService] { return hasPersisted(workspaceService); };
  callbacks.loadFull = [workspaceService, auth] { return loadSnapshot(workspaceService, auth, std::nullopt); };
  callbacks.loadReusingTools = [workspaceService, auth](DeveloperWorkspaceSnapshot reuse) {
    return loadSnapshot(workspaceService, auth, std::move(reuse));
  };
  std::weak_ptr<bool> alive = alive_;
  callbacks.onToolCheckRequiredChanged = [this, alive] {
    if (!alive.expired()) onSessionChanged();
  };
  callbacks.refreshTools = [workspaceService, auth](DeveloperWorkspaceSnapshot snapshot) {
    return refreshTools(workspaceService, auth, std::move(snapshot));
  };
  notifier_ = std::make_shared<workspace::WorkspaceSnapshotNotifier>(std::move(callbacks));

  connections_.push_back(
      services_.auth->signalChanged().connect(sigc::mem_fun(*this, &MainScaffold::onSessionChanged)));
  connections_.push_back(notifier_->signalChanged().connect(sigc::mem_fun(*this, &MainScaffold::refreshContentPane)));
  if (services_.queue) {
    connections_.push_back(
        services_.queue->signalChanged().connect(sigc::mem_fun(*this, &MainScaffold::refreshHeader)));
  }

  gate_ = currentGate();
  rebuildBody();
  show();
  scope_.spawn(startNotifier(notifier_));
}

MainScaffold::~MainScaffold() {
  alive_.reset();
  for (auto& connection : connections_) connection.disconnect();
  pulse_.disconnect();
  compactIdle_.disconnect();
  // The sections go first, while the notifier they follow still exists.
  if (paneChild_ != nullptr && pane_ != nullptr) {
    pane_->remove(*paneChild_);
    delete paneChild_;
  }
  if (body_ != nullptr) {
    remove(*body_);
    delete body_;
  }
  notifier_->dispose();
  // Loads already under way finish against a living notifier; it goes once they are done.
  lingeringNotifiers().spawn(outliveLoads(notifier_));
}

MainScaffold::Gate MainScaffold::currentGate() const {
  const auto& auth = *services_.auth;
  if (!auth.isInitialized()) return Gate::restoring;
  if (!auth.isSignedIn()) return Gate::signedOut;
  if (notifier_->toolCheckRequired()) return Gate::toolCheck;
  return Gate::workspace;
}

void MainScaffold::onSessionChanged() {
  Gate gate = currentGate();
  if (gate == gate_) {
    if (gate == Gate::workspace) refreshSidebar();
    return;
  }
  gate_ = gate;
  rebuildBody();
}

void MainScaffold::rebuildBody() {
  if (paneChild_ != nullptr && pane_ != nullptr) {
    pane_->remove(*paneChild_);
    delete paneChild_;
  }
  if (body_ != nullptr) {
    remove(*body_);
    delete body_;
    body_ = nullptr;
  }
  sidebar_ = nullptr;
  organizationButton_ = nullptr;
  organizationLabel_ = nullptr;
  sectionButtons_.clear();
  sidebarLabels_.clear();
  pageTitle_ = nullptr;
  downloads_ = nullptr;
  reloadBar_ = nullptr;
  pane_ = nullptr;
  paneChild_ = nullptr;
  sectionContent_ = nullptr;
  sectionShown_.reset();
  pulse_.disconnect();

  switch (gate_) {
    case Gate::restoring:
    case Gate::signedOut: {
      auto* launch = new LocalClientLaunchBody(texts().localStartupPreparing());
      body_ = launch;
      if (gate_ == Gate::signedOut) {
        // Signed out: back to the start, after this frame.
        std::weak_ptr<bool> alive = alive_;
        Glib::signal_idle().connect_once([alive] {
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
      auto* view = new dev_setup::ToolCheckView(
          devSetupServices(), [this, alive](std::vector<tools::DeveloperToolStatus> statuses) {
            if (alive.expired()) return;
            scope_.spawn(finishToolCheck(services_.workspace, services_.auth, alive, notifier_, std::move(statuses)));
          });
      body_ = view;
      view->start();
      break;
    }
    case Gate::workspace: {
      auto* row = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL);
      row->pack_start(*buildSidebar(), Gtk::PACK_SHRINK);
      row->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL), Gtk::PACK_SHRINK);
      auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      column->pack_start(*buildHeader(), Gtk::PACK_SHRINK);
      reloadBar_ = Gtk::make_managed<Gtk::ProgressBar>();
      reloadBar_->get_style_context()->add_class("reload-bar");
      reloadBar_->set_size_request(-1, 2);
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
    setCompact(compact_);
    refreshSidebar();
    refreshHeader();
    refreshContentPane();
  }
}

Gtk::Widget* MainScaffold::buildSidebar() {
  sidebar_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  sidebar_->get_style_context()->add_class("sidebar");
  setAccessibilityId(*sidebar_, main_ids::kSidebar);
  sidebar_->set_margin_top(12);
  sidebar_->set_margin_bottom(12);

  organizationButton_ = Gtk::make_managed<Gtk::Button>();
  organizationButton_->set_relief(Gtk::RELIEF_NONE);
  organizationButton_->get_style_context()->add_class("sidebar-organization");
  organizationLabel_ = Gtk::make_managed<Gtk::Label>();
  organizationLabel_->set_xalign(0);
  organizationLabel_->set_ellipsize(Pango::ELLIPSIZE_END);
  organizationButton_->add(*organizationLabel_);
  sidebar_->pack_start(*organizationButton_, Gtk::PACK_SHRINK);

  auto* search = sidebarButton(texts().platformSidebarSearchHint() + "   Ctrl+K", "system-search-symbolic",
                               main_ids::kSearch, sidebarLabels_);
  sidebar_->pack_start(*search, Gtk::PACK_SHRINK);

  for (auto section : {DesktopSection::projects, DesktopSection::remoteDevelopment, DesktopSection::devSetup,
                       DesktopSection::settings}) {
    auto* button =
        sidebarButton(sectionTitle(section), sectionIcon(section), sectionAccessibilityId(section), sidebarLabels_);
    button->signal_clicked().connect([this, section] { selectDesktopSection(section); });
    sectionButtons_.emplace_back(section, button);
    sidebar_->pack_start(*button, Gtk::PACK_SHRINK);
  }
  sidebar_->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  auto* more = sidebarButton(texts().localSidebarMoreSettings(), "preferences-other-symbolic", main_ids::kMoreSettings,
                             sidebarLabels_);
  more->signal_clicked().connect(
      [this] { openUrl(app::PlatformFrontendUrl::settingsUri(), texts().localSidebarMoreSettings()); });
  sidebar_->pack_start(*more, Gtk::PACK_SHRINK);
  return sidebar_;
}

Gtk::Widget* MainScaffold::buildHeader() {
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->get_style_context()->add_class("screen-app-bar");
  pageTitle_ = Gtk::make_managed<Gtk::Label>();
  pageTitle_->set_xalign(0);
  pageTitle_->get_style_context()->add_class(styles::kScreenTitle);
  setAccessibilityId(*pageTitle_, main_ids::kPageTitle);
  header->pack_start(*pageTitle_, Gtk::PACK_EXPAND_WIDGET);

  downloads_ = Gtk::make_managed<Gtk::Button>();
  downloads_->set_relief(Gtk::RELIEF_NONE);
  downloads_->set_tooltip_text(texts().localInstallQueueTooltip());
  setAccessibilityId(*downloads_, main_ids::kDownloads);
  header->pack_start(*downloads_, Gtk::PACK_SHRINK);

  auto* help = Gtk::make_managed<Gtk::Button>();
  help->set_relief(Gtk::RELIEF_NONE);
  help->set_image_from_icon_name("help-browser-symbolic", Gtk::ICON_SIZE_BUTTON);
  help->set_tooltip_text(texts().platformNavHelp());
  setAccessibilityId(*help, main_ids::kHelp);
  header->pack_start(*help, Gtk::PACK_SHRINK);
  return header;
}

void MainScaffold::refreshSidebar() {
  if (sidebar_ == nullptr) return;
  const auto organization = services_.auth->selectedOrganization();
  if (organization) {
    organizationLabel_->set_text(compact_ ? organization->name.substr(0, 2) : organization->name);
    setAccessibilityId(*organizationButton_, main_ids::kOrganizationName);
    organizationButton_->set_tooltip_text(texts().platformTooltipSwitchOrg());
    organizationButton_->set_sensitive(!services_.auth->isLoading());
  } else {
    organizationLabel_->set_text(texts().platformSidebarNoOrgSelected());
    setAccessibilityId(*organizationButton_, main_ids::kNoOrganization);
    organizationButton_->set_sensitive(true);
  }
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
  if (downloads_ != nullptr) {
    const std::size_t active = services_.queue ? services_.queue->activeCount() : 0;
    const bool failed = services_.queue && services_.queue->hasFailedTasks();
    std::string label = "⇩";
    if (active > 0) label += " " + std::to_string(active);
    if (failed) label += " !";
    downloads_->set_label(label);
  }
}

void MainScaffold::refreshContentPane() {
  if (gate_ != Gate::workspace) {
    onSessionChanged();
    return;
  }
  if (pane_ == nullptr) return;
  const auto& n = *notifier_;
  const bool reloading = n.isRefreshing() && !n.isQuiet();
  const bool hasSnapshot = n.snapshot().has_value();
  const bool loading = n.isInitialLoading() || n.isRefreshing();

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
    if (bar && !pulse_.connected()) {
      pulse_ = Glib::signal_timeout().connect(
          [this] {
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
    sectionShown_.reset();
  }
  if (show == Show::progress) {
    auto* ring = new ProgressRing(28);
    ring->set_halign(Gtk::ALIGN_CENTER);
    ring->set_valign(Gtk::ALIGN_CENTER);
    ring->set_vexpand(true);
    setAccessibilityId(*ring, main_ids::kLoading);
    paneChild_ = ring;
  } else {
    auto* panel = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12);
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
  auto* scroller = new Gtk::ScrolledWindow();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  Gtk::Widget* content = sections_ ? sections_(section_, *this) : nullptr;
  if (content == nullptr) content = placeholderSection(section_);
  scroller->add(*content);
  sectionContent_ = content;
  sectionShown_ = section_;
  paneChild_ = scroller;
  pane_->pack_start(*paneChild_, Gtk::PACK_EXPAND_WIDGET);
  paneChild_->show_all();
}

void MainScaffold::selectDesktopSection(DesktopSection section) {
  if (section == DesktopSection::projects && section_ != DesktopSection::projects) {
    // Coming back to the projects: their list may have changed meanwhile.
    scope_.spawn(refreshProjectsThenReload(services_.auth, notifier_, alive_));
  }
  if (section == DesktopSection::devSetup) devSetupFilter_.reset();
  section_ = section;
  sectionMemory() = section;
  refreshSidebar();
  refreshHeader();
  refreshContentPane();
}

void MainScaffold::activateDevSetupTab(std::optional<std::string> projectId) {
  devSetupFilter_ = std::move(projectId);
  section_ = DesktopSection::devSetup;
  sectionMemory() = section_;
  sectionShown_.reset();
  refreshSidebar();
  refreshHeader();
  refreshContentPane();
}

void MainScaffold::restartWorkspaceSnapshot(bool quiet, bool refreshToolsOnly, bool reuseTools) {
  scope_.spawn(restartNotifier(notifier_, quiet, refreshToolsOnly, reuseTools));
}

runtime::Task<void> MainScaffold::logout() { return signOut(services_.auth); }

void MainScaffold::openUrl(const std::string& url, const std::string& label) {
  if (!services_.urlLauncher) return;
  scope_.spawn(openUrlOrNotify(services_.urlLauncher, url, texts().localSnackbarOpenFailed(label), alive_));
}

dev_setup::DevSetupServices MainScaffold::devSetupServices() {
  dev_setup::DevSetupServices services;
  services.workspace = services_.workspace;
  services.queue = services_.queue;
  services.support = services_.support;
  services.urlLauncher = services_.urlLauncher;
  services.shell = services_.shell;
  services.notifier = notifier_.get();
  auto auth = services_.auth;
  services.currentUser = [auth] { return expectedGitIdentity(*auth); };
  return services;
}

void MainScaffold::setCompact(bool compact) {
  compact_ = compact;
  if (sidebar_ == nullptr) return;
  sidebar_->set_size_request(compact ? kCompactSidebarWidth : kFullSidebarWidth, -1);
  for (auto* label : sidebarLabels_) label->set_visible(!compact);
  refreshSidebar();
}

void MainScaffold::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const bool compact = allocation.get_width() < kCompactBelowWidth;
  if (compact == compact_ || compactIdle_.connected()) return;
  // Sizes change from the loop, not inside the allocation that noticed the width.
  compactIdle_ = Glib::signal_idle().connect([this] {
    const bool now = get_allocated_width() < kCompactBelowWidth;
    if (now != compact_) setCompact(now);
    return false;
  });
}

Gtk::Widget* defaultSection(DesktopSection section, MainScaffold& window) {
  if (section == DesktopSection::devSetup) {
    auto* content = Gtk::make_managed<dev_setup::DevSetupSection>(window.devSetupServices());
    content->setProjectFilter(window.devSetupProjectFilter());
    return content;
  }
  if (section != DesktopSection::settings) return nullptr;
  SettingsContent::Actions actions;
  actions.signOut = [&window] { window.signOutFromSection(); };
  actions.restartSnapshot = [&window] { window.restartWorkspaceSnapshot(); };
  return Gtk::make_managed<SettingsContent>(std::move(actions));
}

void MainScaffold::signOutFromSection() { scope_.spawn(logout()); }

Gtk::Widget* buildMainScaffold() {
  auto* scaffold = Gtk::make_managed<MainScaffold>(MainScaffoldServices::fromRegistry(), defaultSection);
  return Gtk::make_managed<ScreenBackground>(*scaffold);
}

}  // namespace lumora::ui
