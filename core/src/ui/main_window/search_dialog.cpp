/*
 * Offers a modal search over sections, the docs page, projects and organizations, and hands the
 * picked entry back to a coroutine. A list of targets is built first and passed in through the
 * options; the dialog filters it on every edit of the field and keeps the matches in `shown_`,
 * from which the rows, Enter and `choose` all pick. Picking and dismissing both end in `finish`,
 * which emits one answer. That answer travels through an event channel to `showSearchDialog`,
 * which owns the dialog while it waits.
 */
#include "ui/main_window/search_dialog.h"

#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "l10n/app_localizations.h"
#include "runtime/event_stream.h"
#include "runtime/text.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/widgets/organization_logo.h"

namespace lumora::ui {

namespace ids = search_ids;

namespace {

constexpr int kListMaxHeight = 320;
constexpr int kIconSize = 28;

// Non-owning. Set at the end of the constructor and cleared by `finish` or the destructor, so it
// doesn't outlive the dialog it points to.
SearchDialog* currentDialog = nullptr;

void ensureStyles() {
  static bool installed = false;
  installStyleSheetOnce(installed, R"css(
.search-dialog .dialog-title { font-size: 20px; font-weight: 800; color: @lumora_textPrimary; }
.search-dialog button.search-entry {
  background-image: none; background-color: transparent; border: 1px solid transparent; border-radius: 8px;
  box-shadow: none; padding: 8px 10px;
}
.search-dialog button.search-entry:hover, .search-dialog button.search-entry:focus {
  background-color: alpha(@lumora_textPrimary, 0.06);
}
.search-dialog .search-entry-title { font-size: 14px; font-weight: 700; color: @lumora_textPrimary; }
.search-dialog .search-entry-subtitle { font-size: 11px; color: @lumora_textSecondary; }
)css");
}

// These strings become part of accessibility ids, so changing one changes the id of that section's
// row. The return after the switch covers a value outside the four enumerators.
const char* sectionKey(DesktopSection section) {
  switch (section) {
    case DesktopSection::projects:
      return "projects";
    case DesktopSection::remoteDevelopment:
      return "remote-development";
    case DesktopSection::devSetup:
      return "dev-setup";
    case DesktopSection::settings:
      return "settings";
  }
  return "";
}

// Common base of all targets. The callers then add the docs flag, project or organization that
// turns a plain section entry into something more specific.
SearchTarget sectionTarget(DesktopSection section, std::string title, std::string subtitle) {
  SearchTarget target;
  target.title = std::move(title);
  target.subtitle = std::move(subtitle);
  target.section = section;
  return target;
}

}  // namespace

// The order of the tests matters: docs, project and organization targets also carry a section, so
// the section is only the fallback. A project with id "42" gives the prefix followed by
// "project-42".
std::string SearchTarget::accessibilityId() const {
  std::string id = ids::kEntryPrefix;
  if (isDocs) return id + "docs";
  if (organizationId) return id + "organization-" + *organizationId;
  if (projectId) return id + "project-" + *projectId;
  return id + "section-" + sectionKey(section);
}

// The order built here is the order shown, because filtering keeps it. It also decides what Enter
// picks: with a blank query that is the projects section, the first target pushed.
std::vector<SearchTarget> buildSearchTargets(const l10n::AppLocalizations& texts,
                                             const std::vector<workspace::WorkspaceProject>& projects,
                                             const std::vector<session::UserProject>& sessionProjects,
                                             const std::vector<session::UserOrganization>& organizations) {
  std::vector<SearchTarget> targets;
  targets.push_back(
      sectionTarget(DesktopSection::projects, texts.localTabProjects(), texts.localSearchProjectsSubtitle()));
  targets.push_back(sectionTarget(DesktopSection::remoteDevelopment, texts.localSearchRemoteDevelopmentTitle(),
                                  texts.localSearchRemoteDevelopmentSubtitle()));
  targets.push_back(
      sectionTarget(DesktopSection::devSetup, texts.localTabDevSetup(), texts.localSearchDevSetupSubtitle()));
  targets.push_back(
      sectionTarget(DesktopSection::settings, texts.localTabSettings(), texts.localSearchSettingsSubtitle()));
  SearchTarget docs = sectionTarget(DesktopSection::projects, texts.localDocsPageLabel(), texts.localDocsOpenBody());
  docs.isDocs = true;
  targets.push_back(std::move(docs));
  for (const auto& project : projects) {
    SearchTarget target = sectionTarget(DesktopSection::projects, project.name, project.path);
    target.projectId = project.id;
    target.project = project;
    // The icon address is known only to the session's projects, so it is joined in by id. A
    // project without a match keeps the default `iconUrl`.
    for (const auto& known : sessionProjects) {
      if (known.id == project.id) target.iconUrl = known.iconUrl;
    }
    targets.push_back(std::move(target));
  }
  for (const auto& organization : organizations) {
    SearchTarget target =
        sectionTarget(DesktopSection::settings, organization.name, texts.localSearchOrganizationSubtitle());
    target.organizationId = organization.id;
    target.organization = organization;
    targets.push_back(std::move(target));
  }
  return targets;
}

// Matches a trimmed, case-folded substring of the title or the subtitle. For example " DOC "
// becomes "doc" and finds a title "My Docs"; a query of only spaces becomes empty and keeps every
// target. As a project's subtitle is its path, typing a folder name finds it too.
std::vector<SearchTarget> filterSearchTargets(const std::vector<SearchTarget>& targets, std::string_view query) {
  const std::string wanted = runtime::foldCase(runtime::trim(query));
  std::vector<SearchTarget> shown;
  for (const auto& target : targets) {
    if (wanted.empty() || runtime::foldCase(target.title).find(wanted) != std::string::npos ||
        runtime::foldCase(target.subtitle).find(wanted) != std::string::npos) {
      shown.push_back(target);
    }
  }
  return shown;
}

SearchDialog::SearchDialog(Gtk::Window* parent, Options options) : options_(std::move(options)) {
  ensureStyles();
  const auto& texts = l10n::AppLocalizations::of(options_.language);
  setAccessibilityId(*this, ids::kDialog);
  set_modal(true);
  if (parent != nullptr) set_transient_for(*parent);
  set_decorated(false);
  set_resizable(false);
  set_default_size(520, -1);
  get_style_context()->add_class("app-dialog");
  get_style_context()->add_class("search-dialog");
  set_title(texts.localSearchTitle());

  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  box->set_margin_start(22);
  box->set_margin_end(22);
  box->set_margin_top(20);
  box->set_margin_bottom(20);
  auto* title = Gtk::make_managed<Gtk::Label>(texts.localSearchTitle());
  title->set_xalign(0);
  title->get_style_context()->add_class("dialog-title");
  box->pack_start(*title, Gtk::PACK_SHRINK);

  field_.set_placeholder_text(texts.localSearchHint());
  setAccessibilityId(field_, ids::kField);
  field_.signal_changed().connect(sigc::mem_fun(*this, &SearchDialog::rebuildList));
  // Enter takes the first match, as a search list usually does.
  field_.signal_activate().connect([this] {
    if (!shown_.empty()) finish(shown_.front());
  });
  box->pack_start(field_, Gtk::PACK_SHRINK);

  setAccessibilityId(list_, ids::kList);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_max_content_height(kListMaxHeight);
  // The list is as tall as its rows until it reaches the maximum: rows adding up to 150 pixels
  // take 150, while 500 pixels of rows are held at 320 and scroll.
  scroller_.set_propagate_natural_height(true);
  scroller_.add(list_);
  box->pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);

  get_content_area()->pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
  // Closing the window counts as an answer without a choice. Returning true stops GTK's further
  // handling, so the window is only hidden and its owner decides when it is destroyed.
  signal_delete_event().connect([this](GdkEventAny*) {
    dismiss();
    return true;
  });
  // The field is still empty here, so this first fill lists every target before anything is typed.
  rebuildList();
  show_all();
  field_.grab_focus();
  currentDialog = this;
}

// The comparison keeps the registration of another dialog that was opened after this one.
SearchDialog::~SearchDialog() {
  if (currentDialog == this) currentDialog = nullptr;
}

// Setting the text fires the field's changed signal, which rebuilds the list just as typing does.
void SearchDialog::setQuery(const std::string& query) { field_.set_text(query); }

std::vector<std::string> SearchDialog::shownEntryIds() const {
  std::vector<std::string> out;
  for (const auto& target : shown_) out.push_back(target.accessibilityId());
  return out;
}

void SearchDialog::rebuildList() {
  const auto& texts = l10n::AppLocalizations::of(options_.language);
  // `get_children` returns a separate vector, so removing while looping is fine. Removing a
  // managed widget doesn't free it in gtkmm, hence the delete, which also takes the row's nested
  // widgets.
  for (auto* child : list_.get_children()) {
    list_.remove(*child);
    delete child;
  }
  shown_ = filterSearchTargets(options_.targets, field_.get_text().raw());
  if (shown_.empty()) {
    auto* none = Gtk::make_managed<Gtk::Label>(texts.localSearchNoResults());
    none->get_style_context()->add_class(styles::kSecondary);
    none->set_margin_top(12);
    none->set_margin_bottom(12);
    setAccessibilityId(*none, ids::kNoResults);
    list_.pack_start(*none, Gtk::PACK_SHRINK);
  }
  for (std::size_t index = 0; index < shown_.size(); ++index) {
    const auto& target = shown_[index];
    auto* entry = Gtk::make_managed<Gtk::Button>();
    entry->get_style_context()->add_class("search-entry");
    setAccessibilityId(*entry, target.accessibilityId());
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    if (target.organization) {
      // The resolver is optional, and calling an empty `std::function` would throw, so it is
      // tested first.
      const std::string logo = options_.resolveLogoUrl ? options_.resolveLogoUrl(target.organization->logoUrl) : "";
      row->pack_start(*Gtk::make_managed<OrganizationLogo>(*target.organization, kIconSize, logo, options_.http),
                      Gtk::PACK_SHRINK);
    } else {
      auto* icon = Gtk::make_managed<Gtk::Image>();
      // Docs must be tested before the section, since the docs target carries the projects section
      // and would otherwise get that icon.
      const char* name = target.isDocs    ? "help-contents-symbolic"
                         : target.project ? "folder-symbolic"
                                          : sectionIcon(target.section);
      icon->set_from_icon_name(name, Gtk::ICON_SIZE_LARGE_TOOLBAR);
      icon->set_size_request(kIconSize, kIconSize);
      row->pack_start(*icon, Gtk::PACK_SHRINK);
    }
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    column->set_valign(Gtk::ALIGN_CENTER);
    auto* name = Gtk::make_managed<Gtk::Label>(target.title);
    name->set_xalign(0);
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    name->get_style_context()->add_class("search-entry-title");
    auto* subtitle = Gtk::make_managed<Gtk::Label>(target.subtitle);
    subtitle->set_xalign(0);
    // Paths keep their end, where the project's folder name is.
    subtitle->set_ellipsize(target.project ? Pango::ELLIPSIZE_START : Pango::ELLIPSIZE_END);
    subtitle->get_style_context()->add_class("search-entry-subtitle");
    column->pack_start(*name, Gtk::PACK_SHRINK);
    column->pack_start(*subtitle, Gtk::PACK_SHRINK);
    row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
    entry->add(*row);
    entry->set_tooltip_text(target.subtitle);
    // Captures the index rather than `target`, which refers into `shown_` and would dangle after
    // the next rebuild. The bounds check covers a list that has become shorter.
    entry->signal_clicked().connect([this, index] {
      if (index < shown_.size()) finish(shown_[index]);
    });
    list_.pack_start(*entry, Gtk::PACK_SHRINK);
  }
  list_.show_all();
}

// Searches only the entries that pass the current filter, so an id hidden by the query returns
// false and leaves the dialog open.
bool SearchDialog::choose(const std::string& accessibilityId) {
  for (const auto& target : shown_) {
    if (target.accessibilityId() == accessibilityId) {
      finish(target);
      return true;
    }
  }
  return false;
}

void SearchDialog::dismiss() { finish(std::nullopt); }

// Whatever the response id, a dialog response means no choice; picks go straight to `finish`.
void SearchDialog::on_response(int) { dismiss(); }

// Only the first call counts. `done_` is set before hiding and emitting, so a close or response
// triggered by either can't send a second answer. The choice is taken by value, which keeps it
// intact even if a listener changes `shown_`. The registration is cleared first, so listeners
// already see no open dialog.
void SearchDialog::finish(std::optional<SearchTarget> choice) {
  if (done_) return;
  done_ = true;
  if (currentDialog == this) currentDialog = nullptr;
  hide();
  finished_.emit(std::move(choice));
}

SearchDialog* openSearchDialog() { return currentDialog; }

namespace {

using Choice = std::optional<SearchTarget>;

// Keeps the dialog alive together with the stream its answer arrives on. Members are destroyed in
// reverse order, so the stream goes before the dialog.
struct OpenSearch {
  std::unique_ptr<SearchDialog> dialog;
  runtime::EventStream<Choice> answer;
};

OpenSearch openSearch(Gtk::Widget& anchor, SearchDialog::Options options) {
  auto* toplevel = dynamic_cast<Gtk::Window*>(anchor.get_toplevel());
  // `get_toplevel` returns the topmost ancestor even when it is no real window, and an offscreen
  // window can't serve as a parent. In these cases the dialog opens without one.
  if (toplevel != nullptr && (!toplevel->get_is_toplevel() || GTK_IS_OFFSCREEN_WINDOW(toplevel->gobj()))) {
    toplevel = nullptr;
  }
  auto channel = runtime::makeEventChannel<Choice>([] { return Choice{}; });
  auto dialog = std::make_unique<SearchDialog>(toplevel, std::move(options));
  auto sink = channel.first;
  // Connected before the dialog is presented, so no answer can be missed. The lambda holds its own
  // copy of the sink, which therefore outlives this function.
  dialog->signalFinished().connect([sink](Choice choice) { sink.finish(std::move(choice)); });
  dialog->present();
  return OpenSearch{std::move(dialog), std::move(channel.second)};
}

}  // namespace

// `anchor` is used only before the wait, so it may be gone when the answer comes. `open` lives in
// the coroutine frame and destroys the dialog when the task ends.
runtime::Task<std::optional<SearchTarget>> showSearchDialog(Gtk::Widget& anchor, SearchDialog::Options options) {
  auto open = openSearch(anchor, std::move(options));
  auto answer = co_await open.answer.next();
  // There are two layers of optional: the outer is empty when the stream ends without a value, the
  // inner when the user dismissed the dialog. Callers get `nullopt` for both.
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace lumora::ui
