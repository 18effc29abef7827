#include "ui/widgets/organization_switcher_dialog.h"

#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "l10n/app_localizations.h"
#include "l10n/local_client_messages.h"
#include "runtime/app_logger.h"
#include "runtime/event_stream.h"
#include "runtime/text.h"
#include "session/auth_session_service.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/widgets/organization_logo.h"

namespace lumora::ui {

namespace ids = organization_switcher_ids;

namespace {

constexpr int kListMaxHeight = 360;
constexpr int kLogoSize = 32;

void ensureStyles() {
  static bool installed = false;
  installStyleSheetOnce(installed, R"css(
.organization-switcher .dialog-title { font-size: 20px; font-weight: 800; color: @lumora_textPrimary; }
.organization-switcher button.organization-entry {
  background-image: none; background-color: transparent; border: 1px solid transparent; border-radius: 8px;
  box-shadow: none; padding: 8px 10px;
}
.organization-switcher button.organization-entry:hover { background-color: alpha(@lumora_textPrimary, 0.05); }
.organization-switcher button.organization-entry.selected {
  background-color: @lumora_primarySoft; border-color: alpha(@lumora_primary, 0.35);
}
.organization-switcher .organization-name { font-size: 14px; font-weight: 700; color: @lumora_textPrimary; }
.organization-switcher .organization-line { font-size: 11px; color: @lumora_textSecondary; }
.organization-switcher .selected-mark { color: @lumora_primary; }
)css");
}

}  // namespace

std::vector<session::UserOrganization> filterOrganizations(const std::vector<session::UserOrganization>& organizations,
                                                           std::string_view query) {
  const std::string wanted = runtime::foldCase(runtime::trim(query));
  std::vector<session::UserOrganization> shown;
  for (const auto& organization : organizations) {
    const bool matches = wanted.empty() || runtime::foldCase(organization.name).find(wanted) != std::string::npos ||
                         runtime::foldCase(organization.slug).find(wanted) != std::string::npos ||
                         runtime::foldCase(organization.role).find(wanted) != std::string::npos;
    if (matches) shown.push_back(organization);
  }
  return shown;
}

OrganizationSwitcherDialog::OrganizationSwitcherDialog(Gtk::Window* parent, Options options)
    : options_(std::move(options)) {
  ensureStyles();
  const auto& texts = l10n::AppLocalizations::of(options_.language);
  setAccessibilityId(*this, ids::kDialog);
  set_modal(true);
  if (parent != nullptr) set_transient_for(*parent);
  set_decorated(false);
  set_resizable(false);
  set_default_size(440, -1);
  get_style_context()->add_class("app-dialog");
  get_style_context()->add_class("organization-switcher");
  set_title(texts.platformTooltipSwitchOrg());

  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  box->set_margin_start(22);
  box->set_margin_end(22);
  box->set_margin_top(20);
  box->set_margin_bottom(20);

  auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* title = Gtk::make_managed<Gtk::Label>(get_title());
  title->set_xalign(0);
  title->get_style_context()->add_class("dialog-title");
  auto* close = Gtk::make_managed<Gtk::Button>();
  close->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close->set_relief(Gtk::RELIEF_NONE);
  setIconButtonText(*close, texts.platformActionClose());
  setAccessibilityId(*close, ids::kClose);
  close->signal_clicked().connect(sigc::mem_fun(*this, &OrganizationSwitcherDialog::dismiss));
  titleRow->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  titleRow->pack_start(*close, Gtk::PACK_SHRINK);
  box->pack_start(*titleRow, Gtk::PACK_SHRINK);

  search_.set_placeholder_text(texts.localSearchHint());
  setAccessibilityId(search_, ids::kSearch);
  search_.signal_changed().connect(sigc::mem_fun(*this, &OrganizationSwitcherDialog::rebuildList));
  // Enter takes the first match, as a search list usually does.
  search_.signal_activate().connect([this] {
    if (!shownIds_.empty()) choose(shownIds_.front());
  });
  box->pack_start(search_, Gtk::PACK_SHRINK);

  setAccessibilityId(list_, ids::kList);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_max_content_height(kListMaxHeight);
  scroller_.set_propagate_natural_height(true);
  scroller_.add(list_);
  box->pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);

  get_content_area()->pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
  signal_delete_event().connect([this](GdkEventAny*) {
    dismiss();
    return true;
  });
  rebuildList();
  show_all();
  search_.grab_focus();
}

void OrganizationSwitcherDialog::rebuildList() {
  const auto& texts = l10n::AppLocalizations::of(options_.language);
  for (auto* child : list_.get_children()) {
    list_.remove(*child);
    delete child;
  }
  shownIds_.clear();
  const auto shown = filterOrganizations(options_.organizations, search_.get_text().raw());
  if (shown.empty()) {
    auto* none = Gtk::make_managed<Gtk::Label>(texts.localSearchNoResults());
    none->get_style_context()->add_class(styles::kSecondary);
    none->set_margin_top(12);
    none->set_margin_bottom(12);
    setAccessibilityId(*none, ids::kNoResults);
    list_.pack_start(*none, Gtk::PACK_SHRINK);
  }
  for (const auto& organization : shown) {
    shownIds_.push_back(organization.id);
    const bool selected = options_.selectedOrganizationId == organization.id;
    auto* entry = Gtk::make_managed<Gtk::Button>();
    entry->get_style_context()->add_class("organization-entry");
    if (selected) entry->get_style_context()->add_class("selected");
    setAccessibilityId(*entry, ids::kEntryPrefix + organization.id);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    const std::string logoUrl = options_.resolveLogoUrl ? options_.resolveLogoUrl(organization.logoUrl) : "";
    row->pack_start(*Gtk::make_managed<OrganizationLogo>(organization, kLogoSize, logoUrl, options_.http),
                    Gtk::PACK_SHRINK);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    column->set_valign(Gtk::ALIGN_CENTER);
    auto* name = Gtk::make_managed<Gtk::Label>(organization.name);
    name->set_xalign(0);
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    name->get_style_context()->add_class("organization-name");
    auto* line = Gtk::make_managed<Gtk::Label>(
        l10n::LocalClientMessages::organizationProjectLine(texts, organization.role, organization.projectCount));
    line->set_xalign(0);
    line->set_ellipsize(Pango::ELLIPSIZE_END);
    line->get_style_context()->add_class("organization-line");
    column->pack_start(*name, Gtk::PACK_SHRINK);
    column->pack_start(*line, Gtk::PACK_SHRINK);
    row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
    if (selected) {
      auto* mark = Gtk::make_managed<Gtk::Image>();
      mark->set_from_icon_name("object-select-symbolic", Gtk::ICON_SIZE_BUTTON);
      mark->get_style_context()->add_class("selected-mark");
      setAccessibilityId(*mark, ids::kSelectedMark);
      row->pack_start(*mark, Gtk::PACK_SHRINK);
    }
    entry->add(*row);
    const std::string id = organization.id;
    entry->signal_clicked().connect([this, id] { choose(id); });
    list_.pack_start(*entry, Gtk::PACK_SHRINK);
  }
  list_.show_all();
}

void OrganizationSwitcherDialog::choose(const std::string& organizationId) { finish(organizationId); }

void OrganizationSwitcherDialog::dismiss() { finish(std::nullopt); }

void OrganizationSwitcherDialog::on_response(int) { dismiss(); }

void OrganizationSwitcherDialog::finish(std::optional<std::string> choice) {
  if (finished_flag_) return;
  finished_flag_ = true;
  hide();
  finished_.emit(std::move(choice));
}

namespace {

using Choice = std::optional<std::string>;

// The dialog lives in the awaiting frame; the channel carries its one answer, and a dialog
// that goes away unanswered counts as closed.
struct OpenSwitcher {
  std::unique_ptr<OrganizationSwitcherDialog> dialog;
  runtime::EventStream<Choice> answer;
};

OpenSwitcher openSwitcher(Gtk::Widget& anchor, OrganizationSwitcherDialog::Options options) {
  auto* toplevel = dynamic_cast<Gtk::Window*>(anchor.get_toplevel());
  // A window drawn off screen cannot have a dialog stacked over it.
  if (toplevel != nullptr && (!toplevel->get_is_toplevel() || GTK_IS_OFFSCREEN_WINDOW(toplevel->gobj()))) {
    toplevel = nullptr;
  }
  auto channel = runtime::makeEventChannel<Choice>([] { return Choice{}; });
  auto dialog = std::make_unique<OrganizationSwitcherDialog>(toplevel, std::move(options));
  auto sink = channel.first;
  dialog->signalFinished().connect([sink](Choice choice) { sink.finish(std::move(choice)); });
  dialog->present();
  return OpenSwitcher{std::move(dialog), std::move(channel.second)};
}

OrganizationSwitcherDialog::Options sessionOptions(const std::shared_ptr<session::AuthSessionService>& session,
                                                   std::shared_ptr<runtime::HttpClient> http) {
  OrganizationSwitcherDialog::Options options;
  options.organizations = session->organizations();
  options.selectedOrganizationId = session->selectedOrganizationId();
  options.resolveLogoUrl = [session](const std::optional<std::string>& url) {
    return session->resolveBackendMediaUrl(url);
  };
  options.http = std::move(http);
  options.language = l10n::systemLanguage();
  return options;
}

// Tells whether a widget still exists once a wait is over.
class WidgetWatch {
 public:
  explicit WidgetWatch(Gtk::Widget& widget) : widget_(&widget) {
    widget.add_destroy_notify_callback(this, &WidgetWatch::gone);
  }
  WidgetWatch(const WidgetWatch&) = delete;
  WidgetWatch& operator=(const WidgetWatch&) = delete;
  ~WidgetWatch() {
    if (widget_ != nullptr) widget_->remove_destroy_notify_callback(this);
  }
  Gtk::Widget* widget() const { return widget_; }

 private:
  static void* gone(void* data) {
    static_cast<WidgetWatch*>(data)->widget_ = nullptr;
    return nullptr;
  }
  Gtk::Widget* widget_;
};

}  // namespace

runtime::Task<std::optional<std::string>> showOrganizationSwitcherDialog(Gtk::Widget& anchor,
                                                                         OrganizationSwitcherDialog::Options options) {
  auto open = openSwitcher(anchor, std::move(options));
  auto answer = co_await open.answer.next();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

runtime::Task<std::optional<std::string>> chooseOrganization(Gtk::Widget& anchor,
                                                             std::shared_ptr<session::AuthSessionService> session,
                                                             std::shared_ptr<runtime::HttpClient> http) {
  auto watch = std::make_unique<WidgetWatch>(anchor);
  try {
    co_await session->refreshOrganizations();
  } catch (const std::exception& error) {
    runtime::AppLogger::info(std::string("[OrganizationSwitcher] Organizations not refreshed: ") + error.what());
  }
  Gtk::Widget* still = watch->widget();
  if (still == nullptr || session->organizations().empty()) co_return std::nullopt;
  auto options = sessionOptions(session, std::move(http));
  co_return co_await showOrganizationSwitcherDialog(*still, std::move(options));
}

}  // namespace lumora::ui
