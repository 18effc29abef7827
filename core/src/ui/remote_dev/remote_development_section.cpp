/*
 * Draws the remote-development page and passes the user's clicks on to the switch, the services
 * and the window's callbacks. The page is not patched piece by piece: a change signal queues one
 * rebuild, which empties the content box and builds the view that fits the snapshot, the agent and
 * the switch. Tunnel health figures and the width-dependent layout are the exceptions and are
 * applied to the widgets in place. Widget pointers kept as members are therefore valid only until
 * the next rebuild. Slow answers arrive through callbacks tied to the section's lifetime, and the
 * loading dialog is brought in line with the switch after each change.
 */
#include "ui/remote_dev/remote_development_section.h"

#include <glibmm/main.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/flowboxchild.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <utility>

#include "app/platform_links.h"
#include "app/workspace_context_service.h"
#include "l10n/language.h"
#include "remote/code_server_controller.h"
#include "remote/developer_computer_service.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "remote/workspace_agent_service.h"
#include "runtime/app_logger.h"
#include "session/auth_session_service.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/main_window/main_scaffold.h"
#include "ui/projects/project_actions.h"
#include "ui/remote_dev/remote_development_rules.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui {

namespace remote_dev {

namespace {

using dev_setup::clearBox;
using dev_setup::makeLabel;
using remote::RemoteDevelopmentNetworkAccess;
namespace ids = section_ids;

// The shared developer-setup styles go in first, since this page also uses its labels and icon
// buttons. The static flag is shared by all sections, so building another one does not add the
// sheet again.
void ensureStyles() {
  dev_setup::ensureDevSetupStyles();
  static bool installed = false;
  installStyleSheetOnce(installed, R"css(
.remote-dev-card { background-color: @lumora_surface; border: 1px solid @lumora_border; border-radius: 12px; padding: 16px; }
.remote-dev-hero { padding: 32px; }
.remote-dev-title { font-size: 18px; font-weight: 700; }
.remote-dev-name { font-weight: 700; }
.remote-dev-accent { color: @lumora_accent; }
.remote-dev-caption { font-weight: 600; color: @lumora_textSecondary; }
.remote-dev-mono { font-family: monospace; font-size: 12px; }
.remote-dev-health { background-color: @lumora_panel; border-radius: 8px; padding: 10px 12px; }
button.remote-dev-option { background-image: none; background-color: @lumora_surface; border: 1px solid @lumora_border; border-radius: 8px; padding: 10px 12px; box-shadow: none; text-shadow: none; }
button.remote-dev-option:hover { background-image: image(alpha(@lumora_textPrimary, 0.04)); }
button.remote-dev-option-selected, .remote-dev-option-selected { background-color: @lumora_primarySoft; border: 1px solid @lumora_primary; border-radius: 8px; padding: 10px 12px; }
button.remote-dev-option:disabled label { color: @lumora_textMuted; }
button.remote-dev-danger { background-image: none; background-color: @lumora_surface; border: 1px solid alpha(@lumora_danger, 0.55); border-radius: 6px; box-shadow: none; text-shadow: none; }
button.remote-dev-danger label, button.remote-dev-danger image { color: @lumora_danger; }
button.remote-dev-danger:hover { background-image: image(alpha(@lumora_danger, 0.08)); }
button.remote-dev-danger:disabled label, button.remote-dev-danger:disabled image { color: alpha(@lumora_danger, 0.45); }
button.outlined:disabled label, button.outlined:disabled image { color: @lumora_textMuted; }
.remote-dev-card button.flat image { color: @lumora_textSecondary; }
.remote-dev-card button.flat:disabled image { color: alpha(@lumora_textMuted, 0.45); }
)css",
                        2);
}

Gtk::Image* makeIcon(const char* name, int size, const char* styleClass = nullptr) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name, Gtk::ICON_SIZE_DIALOG);
  // The pixel size overrides the named icon size above, which is there because the call requires
  // one.
  image->set_pixel_size(size);
  if (styleClass != nullptr) image->get_style_context()->add_class(styleClass);
  return image;
}

Gtk::Button* makeButton(const std::string& label, const char* iconName, const char* styleClass) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  if (iconName != nullptr) {
    button->set_image_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
    // GTK may hide images in buttons that also have a label, depending on the desktop's settings;
    // this keeps the icon visible.
    button->set_always_show_image(true);
  }
  if (styleClass != nullptr) button->get_style_context()->add_class(styleClass);
  return button;
}

// Cloud leaves the switch and takes the final return, so every path gives a value. With no default
// label, a compiler that checks switches can point out an access value added later. The two
// functions below are built the same way.
const char* networkIcon(RemoteDevelopmentNetworkAccess access) {
  switch (access) {
    case RemoteDevelopmentNetworkAccess::localhost:
      return "computer-symbolic";
    case RemoteDevelopmentNetworkAccess::allInterfaces:
      return "network-wired-symbolic";
    case RemoteDevelopmentNetworkAccess::cloud:
      break;
  }
  return "weather-overcast-symbolic";
}

const char* networkId(RemoteDevelopmentNetworkAccess access) {
  switch (access) {
    case RemoteDevelopmentNetworkAccess::localhost:
      return ids::kNetworkLocalhost;
    case RemoteDevelopmentNetworkAccess::allInterfaces:
      return ids::kNetworkAllInterfaces;
    case RemoteDevelopmentNetworkAccess::cloud:
      break;
  }
  return ids::kNetworkCloud;
}

// The first text is the option's title, the second its hint.
std::pair<std::string, std::string> networkTexts(const l10n::AppLocalizations& texts,
                                                 RemoteDevelopmentNetworkAccess access) {
  switch (access) {
    case RemoteDevelopmentNetworkAccess::localhost:
      return {texts.localRemoteDevelopmentNetworkLocalhost(), texts.localRemoteDevelopmentNetworkLocalhostHint()};
    case RemoteDevelopmentNetworkAccess::allInterfaces:
      return {texts.localRemoteDevelopmentNetworkAllInterfaces(),
              texts.localRemoteDevelopmentNetworkAllInterfacesHint()};
    case RemoteDevelopmentNetworkAccess::cloud:
      break;
  }
  return {texts.localRemoteDevelopmentNetworkCloud(), texts.localRemoteDevelopmentNetworkCloudHint()};
}

// Follows the system language even when the section was given other texts.
std::string overviewLanguage() { return std::string(l10n::languageCode(l10n::systemLanguage())); }

}  // namespace

// Hands the switch's questions to the section while it lives.
class RemoteDevelopmentSection::Presenter : public RemoteDevelopmentPresenter {
 public:
  // The pointer does not own the section. The switch is handed this presenter through a shared
  // pointer and may go on with an operation after the section is gone, so each method tests the
  // pointer that detach() clears.
  explicit Presenter(RemoteDevelopmentSection* section) : section_(section) {}
  void detach() { section_ = nullptr; }

  void showOrganizationRequired() override {
    if (section_ != nullptr) remote_dev::showOrganizationRequired(section_, section_->texts_);
  }
  void showMissingPrerequisites(std::vector<tools::DeveloperToolStatus> missing) override {
    // No project means that remote development as a whole cannot start; showMissing picks its
    // callback by that.
    if (section_ != nullptr) section_->showMissing(std::nullopt, std::move(missing));
  }
  void showMissingProjectTools(workspace::WorkspaceProject project,
                               std::vector<tools::DeveloperToolStatus> missing) override {
    if (section_ != nullptr) section_->showMissing(std::move(project), std::move(missing));
  }
  void showMessage(std::string message) override {
    if (section_ != nullptr && section_->actions_.notify) section_->actions_.notify(message);
  }
  void refreshSnapshot() override {
    if (section_ != nullptr && section_->actions_.refreshSnapshot) section_->actions_.refreshSnapshot();
  }

 private:
  RemoteDevelopmentSection* section_;
};

// Without given texts the system language decides. The switch is made from the services_ member,
// because the parameter has already been moved from by then.
RemoteDevelopmentSection::RemoteDevelopmentSection(RemoteDevelopmentServices services, RemoteDevelopmentActions actions,
                                                   workspace::WorkspaceSnapshotNotifier* notifier,
                                                   const l10n::AppLocalizations* texts)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      services_(std::move(services)),
      actions_(std::move(actions)),
      notifier_(notifier),
      texts_(texts != nullptr ? *texts : l10n::AppLocalizations::of(l10n::systemLanguage())),
      switch_(RemoteDevelopmentSwitch::forServices(services_)),
      presenter_(std::make_shared<Presenter>(this)) {
  ensureStyles();
  setAccessibilityId(*this, ids::kSection);
  // The switch gets its presenter before anything can be clicked, so a question it raises has
  // somewhere to go.
  switch_->setPresenter(presenter_);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_hexpand(true);
  scroller_.set_vexpand(true);
  content_.set_margin_start(24);
  content_.set_margin_end(24);
  content_.set_margin_top(16);
  content_.set_margin_bottom(24);
  scroller_.add(content_);
  pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  // The scroller's width is the page's width, margins of the content included; onWidth subtracts
  // those.
  scroller_.signal_size_allocate().connect([this](Gtk::Allocation& allocation) { onWidth(allocation.get_width()); });

  auto redraw = [this] { scheduleRebuild(); };
  // The connections are kept so that the destructor can cut them: the handlers hold a bare pointer
  // to the section, while the services can live longer.
  connections_.push_back(switch_->signalChanged().connect([this] {
    // The dialog follows at once, so a cancel is possible from the first moment.
    syncLoadingDialog();
    scheduleRebuild();
  }));
  connections_.push_back(services_.controller->signalChanged().connect(redraw));
  connections_.push_back(services_.settings->signalChanged().connect([this] {
    // The cached link was made under the earlier settings. Dropping it makes the next control card
    // ask for a new one if the local network is still chosen.
    accessUrl_.reset();
    scheduleRebuild();
  }));
  // The tunnel is optional. A change of its connection state can alter the card's title and
  // buttons and so needs a rebuild, while new health figures only rewrite the labels that are
  // already there.
  if (services_.tunnel) {
    connections_.push_back(services_.tunnel->signalChanged().connect(redraw));
    connections_.push_back(services_.tunnel->signalHealthChanged().connect([this] { updateTunnelHealth(); }));
  }
  if (notifier_ != nullptr) connections_.push_back(notifier_->signalChanged().connect(redraw));

  // The runtime mode, once: a hosted workspace is always in the cloud and never registers.
  if (services_.context) {
    dev_setup::runAsync<app::WorkspaceContext>(scope_, alive_, services_.context->load(),
                                               [this](app::WorkspaceContext context) {
                                                 workspaceMode_ = context.isWorkspace();
                                                 scheduleRebuild();
                                               });
  }
  // Called directly instead of being queued, so the section has content as soon as it is
  // constructed.
  rebuild();
  show_all();
}

// Everything that could still call back into the section is cut off first: the presenter, the
// signal connections and the two idle callbacks. The dialog is closed last, while the members
// still exist, because its hide handler reads and clears loading_.
RemoteDevelopmentSection::~RemoteDevelopmentSection() {
  presenter_->detach();
  for (auto& connection : connections_) connection.disconnect();
  pendingRebuild_.disconnect();
  pendingLayout_.disconnect();
  // The operation goes on without its dialog; a section built later shows it again.
  if (loading_ != nullptr) loading_->close();
}

// This copy is used while there is no notifier or the notifier has no snapshot yet.
void RemoteDevelopmentSection::setSnapshot(workspace::DeveloperWorkspaceSnapshot snapshot) {
  ownSnapshot_ = std::move(snapshot);
  scheduleRebuild();
}

// The notifier's snapshot wins over the one set by hand. Both may be empty, so callers test the
// result before they read it.
const std::optional<workspace::DeveloperWorkspaceSnapshot>& RemoteDevelopmentSection::snapshot() const {
  if (notifier_ != nullptr && notifier_->snapshot()) return notifier_->snapshot();
  return ownSnapshot_;
}

// Several signals in a row lead to one rebuild: while one is queued, further requests are dropped,
// and the queued one reads the state at the time it runs.
void RemoteDevelopmentSection::scheduleRebuild() {
  if (pendingRebuild_.connected()) return;
  // From the loop: never inside the click of a button the rebuild replaces.
  pendingRebuild_ = Glib::signal_idle().connect([this] {
    rebuild();
    return false;
  });
}

void RemoteDevelopmentSection::rebuild() {
  // A direct call makes a queued rebuild pointless, so that one is dropped.
  pendingRebuild_.disconnect();
  clearBox(content_);
  // These point into the content that was just cleared. They must be null before anything else
  // runs, since applyLayout and updateTunnelHealth take a non-null pointer as a widget they may
  // write to. Only the view that creates such a widget sets its pointer again.
  grid_ = nullptr;
  controlRow_ = nullptr;
  controlButtons_ = nullptr;
  healthSince_ = healthReconnects_ = healthLastClose_ = healthRoundTrip_ = nullptr;

  const auto& current = snapshot();
  const bool serverRunning = services_.agent->isRunning();
  // The agent keeps its own view of the workspace. Because a new snapshot leads to a rebuild, this
  // is where a running agent gets it.
  if (serverRunning && current) services_.agent->updateLocalSnapshot(*current);

  // The order matters: the views below read the snapshot, so its absence is handled first, and an
  // empty project list comes before the question whether the switch is on.
  if (!current) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_size_request(32, 32);
    spinner->set_halign(Gtk::ALIGN_CENTER);
    spinner->set_valign(Gtk::ALIGN_CENTER);
    spinner->set_vexpand(true);
    spinner->start();
    setAccessibilityId(*spinner, ids::kLoading);
    content_.pack_start(*spinner, Gtk::PACK_EXPAND_WIDGET);
  } else if (current->projects.empty()) {
    content_.pack_start(*buildEmptyView(), Gtk::PACK_EXPAND_WIDGET);
  } else if (!shownAsEnabled(serverRunning, switch_->busy(), switch_->pendingEnable())) {
    content_.pack_start(*buildSwitchedOffView(), Gtk::PACK_EXPAND_WIDGET);
  } else {
    content_.pack_start(*buildControlCard(), Gtk::PACK_SHRINK);
    content_.pack_start(*buildProjectGrid(), Gtk::PACK_SHRINK);
  }
  // New GTK widgets start hidden, so the fresh content has to be shown.
  content_.show_all();
  // The new grid and control row start with default settings. The width has not changed, so
  // onWidth would not bring them to the current column count and orientation.
  applyLayout();
  // Covers changes that did not come through the switch's own signal, and an operation already
  // under way when a new section is built.
  syncLoadingDialog();
}

// ---- Views ------------------------------------------------------------------------------------

Gtk::Widget* RemoteDevelopmentSection::buildEmptyView() {
  auto* panel = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  setAccessibilityId(*panel, ids::kEmpty);
  panel->set_halign(Gtk::ALIGN_CENTER);
  panel->set_valign(Gtk::ALIGN_CENTER);
  panel->set_vexpand(true);
  // The 48 are the content's two side margins of 24. The result stays between 280 and 520: a width
  // of 1200 gives 520, 400 gives 352, and 300 would give 252 and is raised to 280. It is a minimum
  // size, worked out when the view is built.
  panel->set_size_request(std::min(520, std::max(width_ - 48, 280)), -1);
  panel->get_style_context()->add_class("remote-dev-card");
  panel->get_style_context()->add_class("remote-dev-hero");
  panel->pack_start(*makeIcon("computer-symbolic", 48, "remote-dev-accent"), Gtk::PACK_SHRINK);
  auto* title = makeLabel(texts_.localEmptyNoProjectsTitle(), "remote-dev-title");
  title->set_xalign(0.5);
  title->set_justify(Gtk::JUSTIFY_CENTER);
  panel->pack_start(*title, Gtk::PACK_SHRINK);
  auto* body = makeLabel(texts_.localEmptyRemoteDevelopmentNoProjectsBody(), styles::kSecondary);
  body->set_xalign(0.5);
  body->set_justify(Gtk::JUSTIFY_CENTER);
  body->set_max_width_chars(52);
  panel->pack_start(*body, Gtk::PACK_SHRINK);
  auto* create = makeButton(texts_.localEmptyNoProjectsCta(), "list-add-symbolic", styles::kFilledButton);
  setAccessibilityId(*create, ids::kCreateProject);
  create->set_halign(Gtk::ALIGN_CENTER);
  // The window's own way of creating a project comes first; without it the platform's page is
  // opened, and with neither callback the click does nothing.
  create->signal_clicked().connect([this] {
    if (actions_.createProject) {
      actions_.createProject();
    } else if (actions_.openUrl) {
      actions_.openUrl(app::PlatformFrontendUrl::projectsCreateUri(), texts_.localEmptyNoProjectsCta());
    }
  });
  panel->pack_start(*create, Gtk::PACK_SHRINK);
  return panel;
}

// This view also stays up while switching on is in progress, which is why its button and the
// network options look at busy().
Gtk::Widget* RemoteDevelopmentSection::buildSwitchedOffView() {
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  setAccessibilityId(*card, ids::kDisabledCard);
  card->set_halign(Gtk::ALIGN_CENTER);
  card->set_valign(Gtk::ALIGN_CENTER);
  card->set_vexpand(true);
  card->set_size_request(std::min(560, std::max(width_ - 48, 280)), -1);
  card->get_style_context()->add_class("remote-dev-card");
  card->get_style_context()->add_class("remote-dev-hero");
  card->pack_start(*makeIcon("computer-symbolic", 48, "remote-dev-accent"), Gtk::PACK_SHRINK);
  auto* title = makeLabel(texts_.localRemoteDevelopmentDisabledTitle(), "remote-dev-title");
  title->set_xalign(0.5);
  title->set_justify(Gtk::JUSTIFY_CENTER);
  card->pack_start(*title, Gtk::PACK_SHRINK);
  auto* body = makeLabel(texts_.localRemoteDevelopmentInactiveBody(), styles::kSecondary);
  body->set_xalign(0.5);
  body->set_justify(Gtk::JUSTIFY_CENTER);
  body->set_max_width_chars(56);
  card->pack_start(*body, Gtk::PACK_SHRINK);
  // A hosted workspace has no network access to choose, so the selector is left out once that mode
  // is known.
  if (!workspaceMode_) card->pack_start(*buildNetworkSelector(), Gtk::PACK_SHRINK);
  auto* start =
      makeButton(texts_.localRemoteDevelopmentStart(), "media-playback-start-symbolic", styles::kFilledButton);
  // The control card's off button carries the same identifier. Only one of the two views is built
  // at a time, so within the page it stays unique.
  setAccessibilityId(*start, ids::kActivate);
  start->set_sensitive(!switch_->busy());
  start->set_margin_top(8);
  start->signal_clicked().connect([this] { switchOn(); });
  card->pack_start(*start, Gtk::PACK_SHRINK);
  return card;
}

// Shows either all three options as buttons or, when the access is locked, just the current one
// with a lock and a hint. In the switched-off view it is a code-server still running that locks
// it.
Gtk::Widget* RemoteDevelopmentSection::buildNetworkSelector() {
  const auto access = services_.settings->networkAccess();
  const bool shownEnabled = shownAsEnabled(services_.agent->isRunning(), switch_->busy(), switch_->pendingEnable());
  const bool changeable =
      networkAccessChangeable(shownEnabled, anyCodeServerRunning(services_.controller->listInstances()));
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  setAccessibilityId(*box, ids::kNetworkSelector);
  box->set_margin_top(8);
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  head->pack_start(*makeLabel(texts_.localRemoteDevelopmentNetworkAccessLabel(), "remote-dev-caption", false),
                   Gtk::PACK_SHRINK);
  if (!changeable) {
    auto* lock = makeIcon("system-lock-screen-symbolic", 14, styles::kSecondary);
    setAccessibilityId(*lock, ids::kNetworkLock);
    head->pack_start(*lock, Gtk::PACK_SHRINK);
  }
  box->pack_start(*head, Gtk::PACK_SHRINK);

  // The lambda captures by reference and is used only inside this method. The click handler it
  // installs lives longer and therefore copies the option's value.
  auto option = [&](RemoteDevelopmentNetworkAccess value, bool clickable) -> Gtk::Widget* {
    const auto texts = networkTexts(texts_, value);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    row->pack_start(*makeIcon(networkIcon(value), 20, value == access ? "remote-dev-accent" : styles::kSecondary),
                    Gtk::PACK_SHRINK);
    auto* words = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    words->pack_start(*makeLabel(texts.first, "remote-dev-name"), Gtk::PACK_SHRINK);
    words->pack_start(*makeLabel(texts.second, styles::kSecondary), Gtk::PACK_SHRINK);
    row->pack_start(*words, Gtk::PACK_EXPAND_WIDGET);
    if (value == access) row->pack_end(*makeIcon("object-select-symbolic", 16, "remote-dev-accent"), Gtk::PACK_SHRINK);
    // A locked option is a plain box with the look of the selected one, so it takes neither clicks
    // nor keyboard focus.
    if (!clickable) {
      auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      frame->get_style_context()->add_class("remote-dev-option-selected");
      frame->pack_start(*row, Gtk::PACK_SHRINK);
      setAccessibilityId(*frame, networkId(value));
      return frame;
    }
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->add(*row);
    button->get_style_context()->add_class("remote-dev-option");
    if (value == access) button->get_style_context()->add_class("remote-dev-option-selected");
    setAccessibilityId(*button, networkId(value));
    // The access must not change under an operation that is already running with it.
    button->set_sensitive(!switch_->busy());
    button->signal_clicked().connect([this, value] {
      // Asking about the local network waits for the switch itself.
      switch_->changeNetworkAccess(value, snapshot());
    });
    return button;
  };

  if (!changeable) {
    box->pack_start(*option(access, false), Gtk::PACK_SHRINK);
    auto* hint = makeLabel(texts_.localRemoteDevelopmentNetworkAccessLockedHint(), styles::kSecondary);
    setAccessibilityId(*hint, ids::kNetworkLockedHint);
    box->pack_start(*hint, Gtk::PACK_SHRINK);
  } else {
    // Listed from the narrowest reach to the widest choice in a fixed order, whichever is
    // selected.
    for (auto value : {RemoteDevelopmentNetworkAccess::localhost, RemoteDevelopmentNetworkAccess::allInterfaces,
                       RemoteDevelopmentNetworkAccess::cloud}) {
      box->pack_start(*option(value, true), Gtk::PACK_SHRINK);
    }
  }
  return box;
}

// A missing tunnel service counts as disconnected. With cloud access the card then says connecting
// and the overview stays closed; with the other two kinds of access the tunnel state has no
// effect.
Gtk::Widget* RemoteDevelopmentSection::buildControlCard() {
  const auto access = services_.settings->networkAccess();
  const auto tunnelState = services_.tunnel ? services_.tunnel->connectionState()
                                            : remote::RemoteDevelopmentTunnelConnectionState::disconnected;
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  setAccessibilityId(*card, ids::kControlCard);
  card->get_style_context()->add_class("remote-dev-card");

  controlRow_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  auto* status = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  // The starting values describe the active state; the switch below replaces all four for the
  // other two. The tint is the name of a style class, not a color.
  const char* iconName = "emblem-ok-symbolic";
  const char* tint = "success";
  std::string title = texts_.localRemoteDevelopmentActiveTitle();
  std::string subtitle = services_.settings->serverDomainLabel();
  switch (controlStatus(access, tunnelState)) {
    case ControlStatus::connecting:
      iconName = "network-transmit-receive-symbolic";
      tint = "remote-dev-accent";
      title = texts_.localRemoteDevelopmentConnectingTitle();
      subtitle = texts_.localRemoteDevelopmentConnectingSubtitle();
      break;
    case ControlStatus::reconnecting:
      iconName = "network-error-symbolic";
      tint = "danger";
      title = texts_.localRemoteDevelopmentReconnectingTitle();
      subtitle = texts_.localRemoteDevelopmentReconnectingSubtitle();
      break;
    case ControlStatus::active:
      break;
  }
  auto* icon = makeIcon(iconName, 32, tint);
  icon->set_valign(Gtk::ALIGN_CENTER);
  status->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* words = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  words->set_valign(Gtk::ALIGN_CENTER);
  auto* titleLabel = makeLabel(title, "remote-dev-title");
  setAccessibilityId(*titleLabel, ids::kStatusTitle);
  words->pack_start(*titleLabel, Gtk::PACK_SHRINK);
  auto* subtitleLabel = makeLabel(subtitle, styles::kSecondary);
  setAccessibilityId(*subtitleLabel, ids::kStatusSubtitle);
  words->pack_start(*subtitleLabel, Gtk::PACK_SHRINK);
  status->pack_start(*words, Gtk::PACK_EXPAND_WIDGET);
  controlRow_->pack_start(*status, Gtk::PACK_EXPAND_WIDGET);

  controlButtons_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  controlButtons_->set_valign(Gtk::ALIGN_CENTER);
  auto* open = makeButton(texts_.localRemoteDevelopmentOpenOverview(), "web-browser-symbolic", styles::kOutlinedButton);
  setAccessibilityId(*open, ids::kOpenOverview);
  // In the cloud the overview is reached through the tunnel, so the button waits for it. A change
  // of the tunnel state rebuilds the card and with it this setting.
  open->set_sensitive(tunnelUsable(access, tunnelState));
  open->signal_clicked().connect([this] { openOverview(); });
  controlButtons_->pack_start(*open, Gtk::PACK_SHRINK);
  auto* disable =
      makeButton(texts_.localRemoteDevelopmentDeactivate(), "system-shutdown-symbolic", "remote-dev-danger");
  setAccessibilityId(*disable, ids::kActivate);
  // The card stays visible while switching off is in progress, so a second click has to be kept
  // out here.
  disable->set_sensitive(!switch_->busy());
  disable->signal_clicked().connect([this] { switch_->switchOff(); });
  controlButtons_->pack_start(*disable, Gtk::PACK_SHRINK);
  controlRow_->pack_end(*controlButtons_, Gtk::PACK_SHRINK);
  card->pack_start(*controlRow_, Gtk::PACK_SHRINK);

  // The lower part depends on the access: tunnel figures for the cloud, the link with its key for
  // the local network, and nothing for access from this computer alone.
  if (access == RemoteDevelopmentNetworkAccess::cloud && services_.tunnel) {
    card->pack_start(*buildTunnelHealth(), Gtk::PACK_SHRINK);
  } else if (access == RemoteDevelopmentNetworkAccess::allInterfaces) {
    card->pack_start(*buildAccessLink(), Gtk::PACK_SHRINK);
  }
  return card;
}

Gtk::Widget* RemoteDevelopmentSection::buildTunnelHealth() {
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  setAccessibilityId(*grid, ids::kTunnelHealth);
  grid->get_style_context()->add_class("remote-dev-health");
  grid->set_column_spacing(16);
  grid->set_row_spacing(4);
  // Adds a caption and an empty value label and returns the latter, so that later health signals
  // can fill it without a rebuild.
  auto row = [&](int index, const std::string& caption, const char* id) {
    auto* name = makeLabel(caption, styles::kSecondary, false);
    grid->attach(*name, 0, index);
    auto* value = makeLabel("", "remote-dev-mono");
    value->set_hexpand(true);
    value->set_selectable(true);
    setAccessibilityId(*value, id);
    grid->attach(*value, 1, index);
    return value;
  };
  healthSince_ = row(0, texts_.localRemoteDevelopmentTunnelConnectedSince(), ids::kTunnelConnectedSince);
  healthReconnects_ = row(1, texts_.localRemoteDevelopmentTunnelReconnects(), ids::kTunnelReconnects);
  healthLastClose_ = row(2, texts_.localRemoteDevelopmentTunnelLastClose(), ids::kTunnelLastClose);
  healthRoundTrip_ = row(3, texts_.localRemoteDevelopmentTunnelRoundTrip(), ids::kTunnelRoundTrip);
  // Fills the labels at once; otherwise they would stay blank until the next health signal.
  updateTunnelHealth();
  return grid;
}

void RemoteDevelopmentSection::updateTunnelHealth() {
  // The health signal can arrive while another view is shown. The four labels are set and cleared
  // together, so testing one is enough.
  if (!services_.tunnel || healthSince_ == nullptr) return;
  const auto health = services_.tunnel->health();
  const bool connected = health.state == remote::RemoteDevelopmentTunnelConnectionState::connected;
  // The last connection time may remain after the tunnel has dropped. It is shown only while
  // connected, otherwise the row gets the sign for unknown.
  healthSince_->set_text(formatConnectedSince(connected ? health.lastConnectedAt : std::nullopt));
  healthReconnects_->set_text(std::to_string(health.reconnectCount));
  healthLastClose_->set_text(formatCloseReason(health.lastCloseReason));
  healthRoundTrip_->set_text(formatRoundTrip(health.lastPingRoundTrip));
}

// Without a cached link the row shows an ellipsis and a disabled copy button and starts the
// request itself. The answer queues a rebuild, which comes back here with the link present and so
// asks no more.
Gtk::Widget* RemoteDevelopmentSection::buildAccessLink() {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  row->get_style_context()->add_class("remote-dev-health");
  auto* words = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  words->pack_start(*makeLabel(texts_.localRemoteDevelopmentAccessLink(), styles::kSecondary, false), Gtk::PACK_SHRINK);
  // The key lets any device of the network in: shown masked, copied whole.
  auto* link = makeLabel(accessUrl_ ? maskAccessKey(*accessUrl_) : "…", "remote-dev-mono");
  setAccessibilityId(*link, ids::kAccessLink);
  words->pack_start(*link, Gtk::PACK_SHRINK);
  row->pack_start(*words, Gtk::PACK_EXPAND_WIDGET);
  auto* copy = makeButton(texts_.localRemoteDevelopmentCopyLink(), "edit-copy-symbolic", styles::kOutlinedButton);
  setAccessibilityId(*copy, ids::kCopyLink);
  copy->set_valign(Gtk::ALIGN_CENTER);
  copy->set_sensitive(accessUrl_.has_value());
  copy->signal_clicked().connect([this] { copyAccessLink(); });
  row->pack_end(*copy, Gtk::PACK_SHRINK);
  if (!accessUrl_) loadAccessUrl();
  return row;
}

void RemoteDevelopmentSection::loadAccessUrl() {
  // Rebuilds can happen while the answer is pending, and each would start another request without
  // this flag.
  if (accessUrlLoading_) return;
  accessUrlLoading_ = true;
  dev_setup::runAsync<std::string>(
      scope_, alive_, services_.agent->browserOverviewUrl(),
      [this](std::string url) {
        accessUrlLoading_ = false;
        // The access may have been changed while the request ran. A link that arrives then is
        // dropped, so the cache holds one only for the local network.
        if (services_.settings->networkAccess() != RemoteDevelopmentNetworkAccess::allInterfaces) return;
        accessUrl_ = std::move(url);
        scheduleRebuild();
      },
      [this](std::exception_ptr error) {
        // Clearing the flag lets a later rebuild try again. No rebuild is queued from here,
        // because that would start the next request at once and repeat for as long as it fails.
        accessUrlLoading_ = false;
        runtime::AppLogger::error("[RemoteDevelopment] access link unavailable", error);
      });
}

// The clipboard gets the full link with its key, while the notice names only what was copied.
void RemoteDevelopmentSection::copyAccessLink() {
  if (!accessUrl_) return;
  Gtk::Clipboard::get()->set_text(*accessUrl_);
  if (actions_.notify) actions_.notify(texts_.localSnackbarCopied(texts_.localRemoteDevelopmentAccessLink()));
}

// Reads the snapshot without testing it, so it may be called only where one is known to exist;
// rebuild has checked that before.
Gtk::Widget* RemoteDevelopmentSection::buildProjectGrid() {
  grid_ = Gtk::make_managed<Gtk::FlowBox>();
  setAccessibilityId(*grid_, ids::kProjectGrid);
  grid_->set_selection_mode(Gtk::SELECTION_NONE);
  // Equal cell sizes give the cards of a row the same height, which the buttons at their foot rely
  // on to line up.
  grid_->set_homogeneous(true);
  grid_->set_column_spacing(12);
  grid_->set_row_spacing(12);
  grid_->set_valign(Gtk::ALIGN_START);
  for (const auto& project : snapshot()->projects) {
    auto* card = buildProjectCard(project);
    grid_->add(*card);
    // The flow box's own child would take the focus of every card.
    if (auto* child = dynamic_cast<Gtk::FlowBoxChild*>(card->get_parent())) child->set_can_focus(false);
  }
  return grid_;
}

// Builds one card from the project, its code-server instance and the switch's record of busy
// projects. Nothing here is updated later; a change in any of them leads to a new card.
Gtk::Widget* RemoteDevelopmentSection::buildProjectCard(const workspace::WorkspaceProject& project) {
  // The card's identifier is also the stem for its parts, which add endings such as "-open" or
  // "-start", so they differ from project to project.
  const std::string id = std::string(ids::kProjectPrefix) + project.id;
  const auto instance = services_.controller->findInstance(project.id, project.slug);
  const bool running = instance && instance->running();
  const bool needsClone = remote::projectNeedsClone(project);
  const bool busy = switch_->projectBusy(project.id);

  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  setAccessibilityId(*card, id);
  card->get_style_context()->add_class("remote-dev-card");

  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  head->pack_start(*makeIcon("folder-symbolic", 28, running ? "success" : "remote-dev-accent"), Gtk::PACK_SHRINK);
  auto* name = makeLabel(project.name.empty() ? project.slug : project.name, "remote-dev-name", false);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  name->set_valign(Gtk::ALIGN_CENTER);
  head->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  auto* open = dev_setup::makeIconButton("web-browser-symbolic", texts_.localActionOpen());
  setAccessibilityId(*open, id + "-open");
  // A project without an instance has no address. The button needs a running instance as well,
  // because a stopped one may still carry its URL.
  const std::string url = instance ? instance->url : "";
  open->set_sensitive(running && !url.empty());
  // The handlers on this card copy the project, since the snapshot it comes from can be replaced
  // while the card is still on screen.
  open->signal_clicked().connect([this, project, url] { openProject(project, url); });
  head->pack_end(*open, Gtk::PACK_SHRINK);
  card->pack_start(*head, Gtk::PACK_SHRINK);

  // The note takes the description's place. A running project does not show it, in line with its
  // button, which then offers to stop.
  if (needsClone && !running) {
    auto* note = makeLabel(texts_.localRemoteProjectNotCloned(), "warning");
    setAccessibilityId(*note, id + "-not-cloned");
    card->pack_start(*note, Gtk::PACK_SHRINK);
  } else if (project.description.find_first_not_of(" \t\n") != std::string::npos) {
    auto* description = makeLabel(project.description, styles::kSecondary);
    // GTK applies the line limit only to a label that also ellipsizes, so this and the next call
    // belong together.
    description->set_lines(2);
    description->set_ellipsize(Pango::ELLIPSIZE_END);
    card->pack_start(*description, Gtk::PACK_SHRINK);
  }

  auto* bottom = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  Gtk::Button* action = nullptr;
  // Each case sets the button, and the code after the switch uses it without a test. A new
  // ProjectAction value therefore needs its own case here.
  switch (projectAction(needsClone, running)) {
    case ProjectAction::clone:
      action = makeButton(texts_.localActionClone(), "folder-download-symbolic", styles::kOutlinedButton);
      setAccessibilityId(*action, id + "-clone");
      // Without a clone callback the button is still shown, but cannot be used.
      action->set_sensitive(static_cast<bool>(actions_.cloneProject));
      action->signal_clicked().connect([this, project] {
        if (actions_.cloneProject) actions_.cloneProject(project);
      });
      break;
    case ProjectAction::stop:
      action = makeButton(texts_.localRemoteCodeServerStop(), "media-playback-stop-symbolic", "remote-dev-danger");
      setAccessibilityId(*action, id + "-stop");
      action->signal_clicked().connect([this, project] { switch_->stopProject(project); });
      break;
    case ProjectAction::start:
      action = makeButton(texts_.localRemoteCodeServerStart(), "media-playback-start-symbolic", styles::kFilledButton);
      setAccessibilityId(*action, id + "-start");
      action->signal_clicked().connect([this, project] {
        // Takes the snapshot at the time of the click, so the start is judged by the tools known
        // now and not by those known when the card was drawn.
        if (const auto& current = snapshot()) switch_->startProject(*current, project);
      });
      break;
  }
  // A start can take half a minute; until it or a stop settles the card takes no other.
  if (busy) action->set_sensitive(false);
  bottom->pack_start(*action, Gtk::PACK_SHRINK);
  if (busy) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    setAccessibilityId(*spinner, id + "-busy");
    spinner->start();
    bottom->pack_start(*spinner, Gtk::PACK_SHRINK);
  }
  // At the card's foot, so the buttons of a row line up.
  card->pack_end(*bottom, Gtk::PACK_SHRINK);
  return card;
}

// ---- Layout -----------------------------------------------------------------------------------

void RemoteDevelopmentSection::onWidth(int width) {
  // An allocation can repeat the same width, and then there is nothing to do. A new width is
  // stored even if the layout stays as it is, because the centered cards work out their size from
  // it.
  if (width == width_) return;
  width_ = width;
  // The limits apply to the space inside the margins: a width of 1047 leaves 999 and gives two
  // columns, 1048 leaves 1000 and gives three. The buttons go under the status up to a width of
  // 807, which leaves 759.
  const int content = std::max(width - 48, 0);
  const int columns = projectGridColumns(content);
  const bool stacked = content < kControlButtonsStackBelow;
  if (columns == columns_ && stacked == stacked_) return;
  columns_ = columns;
  stacked_ = stacked;
  // Not during the allocation that told us.
  if (!pendingLayout_.connected()) {
    // The callback reads columns_ and stacked_ when it runs, so further width changes before that
    // need no second one.
    pendingLayout_ = Glib::signal_idle().connect([this] {
      applyLayout();
      return false;
    });
  }
}

void RemoteDevelopmentSection::applyLayout() {
  // A rebuild calls this directly, which makes a queued run unnecessary.
  pendingLayout_.disconnect();
  if (grid_ != nullptr) {
    // A flow box chooses its column count between these two limits. Setting both to the same
    // number takes that choice away.
    grid_->set_min_children_per_line(columns_);
    grid_->set_max_children_per_line(columns_);
  }
  // Both are null while the control card is not shown, just as grid_ is outside the project view.
  if (controlRow_ != nullptr && controlButtons_ != nullptr) {
    controlRow_->set_orientation(stacked_ ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL);
    controlButtons_->set_halign(stacked_ ? Gtk::ALIGN_START : Gtk::ALIGN_END);
  }
}

// ---- Actions ----------------------------------------------------------------------------------

void RemoteDevelopmentSection::syncLoadingDialog() {
  // After a cancel the switch can stay busy until it has wound down. The dialog must not come back
  // during that time, so busy alone is not enough.
  const bool wanted = switch_->busy() && !switch_->cancelRequested();
  // The dialog's texts are fixed when it is made. If the switch now runs in the other direction,
  // the old dialog goes and a new one takes its place below.
  if (loading_ != nullptr && (!wanted || loadingForEnable_ != switch_->pendingEnable())) {
    auto* dialog = loading_;
    // Cleared before closing, because the dialog deletes itself and its hide handler should find
    // nothing left to do.
    loading_ = nullptr;
    dialog->close();
  }
  if (wanted && loading_ == nullptr) {
    loadingForEnable_ = switch_->pendingEnable();
    // The dialog must not keep the switch alive, so its cancel callback holds a weak pointer and
    // does nothing once the switch is gone.
    std::weak_ptr<RemoteDevelopmentSwitch> operations = switch_;
    loading_ = new RemoteDevelopmentLoadingDialog(this, texts_, loadingForEnable_, [this, operations] {
      // The pointer is cleared before the cancel. If cancelling reports a change at once,
      // syncLoadingDialog runs again inside this call and must not close a dialog that is already
      // closing.
      loading_ = nullptr;
      if (auto running = operations.lock()) running->cancel();
    });
    // Covers the dialog going away by any path. It compares with its own dialog, so a late hide of
    // an old one does not clear the pointer to its successor.
    loading_->signal_hide().connect([this, dialog = loading_] {
      if (loading_ == dialog) loading_ = nullptr;
    });
    loading_->present();
  }
}

// Does nothing while the switch is busy or no snapshot has arrived. Only access from the local
// network needs the user's consent first; the other two go straight to the switch.
void RemoteDevelopmentSection::switchOn() {
  if (switch_->busy()) return;
  if (!snapshot()) return;
  if (services_.settings->networkAccess() == RemoteDevelopmentNetworkAccess::allInterfaces) {
    // The question can stay open longer than the section lives. The weak token expires with the
    // section and is tested before the callback touches any member.
    std::weak_ptr<int> alive = alive_;
    showLocalNetworkConfirmation(this, texts_, [this, alive](bool confirmed) {
      if (!confirmed || alive.expired()) return;
      // The snapshot is read again, as it may have changed while the question was open.
      if (const auto& current = snapshot()) switch_->switchOn(*current);
    });
    return;
  }
  switch_->switchOn(*snapshot());
}

// The address comes from the settings and has no key. For the local network the key is taken from
// the agent's own overview link and added; for the other two the address is used as it is.
void RemoteDevelopmentSection::openOverview() {
  const auto label = texts_.localRemoteDevelopmentOpenOverview();
  const auto url = services_.settings->overviewUrl(overviewLanguage());
  const auto access = services_.settings->networkAccess();
  if (access == RemoteDevelopmentNetworkAccess::allInterfaces) {
    // The browser may be on another device of the network: it needs the key.
    dev_setup::runAsync<std::string>(scope_, alive_, services_.agent->browserOverviewUrl(),
                                     [this, url, label](std::string keyed) {
                                       const auto key = accessKeyOf(keyed);
                                       // If the agent's link holds no key, the plain address is
                                       // opened.
                                       openOverviewUrl(key ? withAccessKey(url, *key) : url, label);
                                     });
    return;
  }
  openOverviewUrl(url, label);
}

// A window callback takes over the whole job, including any sign-in. Without one, an address off
// the cloud is opened directly, and a cloud address is first exchanged for a link that carries a
// browser session.
void RemoteDevelopmentSection::openOverviewUrl(const std::string& url, const std::string& label) {
  if (actions_.openOverview) {
    actions_.openOverview(url, label);
    return;
  }
  if (services_.settings->networkAccess() != RemoteDevelopmentNetworkAccess::cloud) {
    if (actions_.openUrl) actions_.openUrl(url, label);
    return;
  }
  // The session can be made only for a signed-in user, so anyone else gets the notice that opening
  // failed.
  if (!services_.auth || !services_.auth->isSignedIn()) {
    if (actions_.notify) actions_.notify(texts_.localSnackbarOpenFailed(label));
    return;
  }
  dev_setup::runAsync<std::string>(
      scope_, alive_, services_.auth->establishRemoteDevelopmentBrowserSession(url),
      [this, label](std::string link) {
        // Opens the link the service returned, not the address that was asked for.
        if (actions_.openUrl) actions_.openUrl(link, label);
      },
      [this](std::exception_ptr error) {
        if (actions_.notify) actions_.notify(remote::formatRemoteDevBackendError(error));
      });
}

void RemoteDevelopmentSection::openProject(const workspace::WorkspaceProject& project, const std::string& url) {
  // The callback is tested here once, and the code below, including the delayed part, relies on
  // it.
  if (url.empty() || !actions_.openUrl) return;
  const std::string label = project.name.empty() ? project.slug : project.name;
  if (services_.settings->networkAccess() != RemoteDevelopmentNetworkAccess::allInterfaces) {
    actions_.openUrl(url, label);
    return;
  }
  // A browser on another device needs the key for a project too, so it is fetched at each click
  // and added to the project's address.
  dev_setup::runAsync<std::string>(scope_, alive_, services_.agent->browserOverviewUrl(),
                                   [this, url, label](std::string keyed) {
                                     const auto key = accessKeyOf(keyed);
                                     actions_.openUrl(key ? withAccessKey(url, *key) : url, label);
                                   });
}

// The presence of a project tells the two cases apart. Each has its own window callback, and if
// that one is not set, both fall back to the section's simple dialog.
void RemoteDevelopmentSection::showMissing(std::optional<workspace::WorkspaceProject> project,
                                           std::vector<tools::DeveloperToolStatus> missing) {
  if (project && actions_.showMissingProjectTools) {
    actions_.showMissingProjectTools(*project, std::move(missing));
    return;
  }
  if (!project && actions_.showMissingPrerequisites) {
    actions_.showMissingPrerequisites(std::move(missing));
    return;
  }
  std::optional<std::string> projectId;
  if (project) projectId = project->id;
  // The dialog's button gets copies of the callback and the project id instead of the section, so
  // it still works if the section is gone by the time it is clicked.
  auto openDevSetup = actions_.openDevSetup;
  showMissingToolsDialog(this, texts_, missing, [openDevSetup, projectId] {
    if (openDevSetup) openDevSetup(projectId);
  });
}

}  // namespace remote_dev

namespace remote_dev {

// Connects the section to the window's own functions. The callbacks hold the window by reference
// or pointer, so it has to outlive the section and any dialog that still carries one of them.
RemoteDevelopmentActions windowActions(MainScaffold& window) {
  // The projects section's flows, sharing the window's record of busy projects.
  auto context = std::make_shared<projects::ProjectActionContext>(projects::ProjectActionContext::forWindow(window));
  // Dialogs are anchored to the window and not to the section, whose widgets are replaced at each
  // rebuild.
  Gtk::Widget* anchor = &window;
  RemoteDevelopmentActions actions;
  actions.openUrl = [&window](const std::string& url, const std::string& label) { window.openUrl(url, label); };
  actions.notify = [&window](const std::string& message) { window.showNotice(message); };
  actions.refreshSnapshot = [&window] { window.restartWorkspaceSnapshot(true, true); };
  // The context is captured as a shared pointer, so the callbacks that use it work on the same one
  // and keep it alive after this function returns.
  actions.cloneProject = [context, anchor](const workspace::WorkspaceProject& project) {
    projects::cloneProject(*context, anchor, project);
  };
  actions.createProject = [context] { projects::openCreateProjectInPlatform(*context); };
  actions.showMissingProjectTools = [context, anchor](const workspace::WorkspaceProject& project,
                                                      std::vector<tools::DeveloperToolStatus> missing) {
    projects::showRemoteDevelopmentMissingTools(*context, anchor, project, std::move(missing));
  };
  actions.showMissingPrerequisites = [context, anchor](std::vector<tools::DeveloperToolStatus> missing) {
    projects::showRemoteDevelopmentPrerequisitesMissing(*context, anchor, std::move(missing));
  };
  // With this set, openOverviewUrl hands over at its first test and its own cloud session code is
  // not used.
  actions.openOverview = [context](const std::string& url, const std::string& label) {
    projects::openRemoteDevelopmentOverview(*context, url, label);
  };
  actions.openDevSetup = [&window](std::optional<std::string> projectId) {
    // A project id leads to that project's tab in the developer setup; without one the section is
    // opened as a whole.
    if (projectId) {
      window.activateDevSetupTab(projectId);
    } else {
      window.selectDesktopSection(DesktopSection::devSetup);
    }
  };
  return actions;
}

}  // namespace remote_dev

// The section is a managed widget: the container it is added to takes ownership. It follows the
// window's notifier, so no snapshot has to be set by hand.
Gtk::Widget* buildRemoteDevelopmentSection(MainScaffold& window) {
  return Gtk::make_managed<remote_dev::RemoteDevelopmentSection>(remote_dev::RemoteDevelopmentServices::fromRegistry(),
                                                                 remote_dev::windowActions(window), &window.notifier());
}

}  // namespace lumora::ui
