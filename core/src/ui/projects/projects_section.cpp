/*
 * Shows the selected organization's projects as a keyboard-navigable grid of cards, or a panel
 * when there is no organization or no project. Changes of the snapshot, the session or the
 * section's size schedule one idle rebuild, which compares the current inputs with those last
 * shown and replaces the whole content if they differ. Changes in project activity take a shorter
 * path and just switch the card buttons on or off. The card list holds plain pointers into the
 * current content, so it is cleared before that content is deleted and refilled while the new one
 * is built. Clicks and keys carry a project id or a card index, and the project is looked up again
 * in the latest snapshot before it is opened.
 */
#include "ui/projects/projects_section.h"

#include <glibmm/main.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <utility>

#include "runtime/app_logger.h"
#include "session/auth_session_service.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/main_window/main_scaffold.h"
#include "ui/projects/project_details_dialog.h"
#include "ui/projects/project_rules.h"
#include "ui/projects/project_widgets.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui::projects {

using dev_setup::makeLabel;
using workspace::WorkspaceProject;

namespace {

// Used both for the content's margins and for the width available to the grid; the two must agree
// or the column count would be worked out for the wrong width.
constexpr int kSectionPadding = 24;
constexpr int kFallbackWindowHeight = 720;

}  // namespace

// Slug "web" with suffix "-card" gives "local-project-web-card".
std::string projectWidgetId(const std::string& slug, const char* suffix) { return "local-project-" + slug + suffix; }

// The result is appended to the heading prefix to form an accessibility id. There is no default
// label, so a compiler can point out an enumerator that is not handled here; a value outside the
// list ends up as "not-opened".
const char* recencyGroupId(workspace::ProjectRecencyGroup group) {
  switch (group) {
    case workspace::ProjectRecencyGroup::today:
      return "today";
    case workspace::ProjectRecencyGroup::last7Days:
      return "last-7-days";
    case workspace::ProjectRecencyGroup::last30Days:
      return "last-30-days";
    case workspace::ProjectRecencyGroup::older:
      return "older";
    case workspace::ProjectRecencyGroup::notOpened:
      break;
  }
  return "not-opened";
}

ProjectsSection::ProjectsSection(ProjectActionContext context, std::shared_ptr<runtime::HttpClient> http, Clock now)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      context_(std::move(context)),
      http_(std::move(http)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
  ensureProjectStyles();
  dev_setup::ensureDevSetupStyles();
  setAccessibilityId(*this, section_ids::kSection);
  // The snapshot holder and the session are both optional. Without one of them the section still
  // works but is not told about changes from that side.
  if (auto notifier = context_.services.snapshotHolder()) {
    connections_.push_back(notifier->signalChanged().connect([this] { scheduleRebuild(); }));
  }
  if (context_.auth) connections_.push_back(context_.auth->signalChanged().connect([this] { scheduleRebuild(); }));
  // Unlike the two sources above, the activity object is used without a check and must be present
  // in the context.
  connections_.push_back(context_.activity->signalChanged().connect([this] { refreshBusy(); }));
  // Fills the section right away if there is no card to lay out. With projects in the snapshot
  // this call returns early, and the first size allocation schedules the real build.
  rebuild();
}

// The handlers are lambdas that capture this, which sigc++ does not track. They and a pending idle
// call have to be cut off here, or they would run on a destroyed section.
ProjectsSection::~ProjectsSection() {
  rebuildIdle_.disconnect();
  for (auto& connection : connections_) connection.disconnect();
}

// Returns 0 while the height is unknown: outside a window, get_toplevel() does not yield a
// Gtk::Window, and a window without an allocation yet reports a height of 1.
int ProjectsSection::toplevelHeight() const {
  auto* top = dynamic_cast<const Gtk::Window*>(get_toplevel());
  return top != nullptr && top->get_allocated_height() > 1 ? top->get_allocated_height() : 0;
}

// Collects what the content depends on, so that rebuild() can tell with one comparison whether
// anything visible has changed. An input left out here would not trigger a new build when it
// changes.
ProjectsSection::Shown ProjectsSection::current() const {
  Shown shown;
  if (context_.auth) shown.organizationId = context_.auth->selectedOrganizationId();
  if (auto snapshot = context_.snapshot()) {
    shown.hasSnapshot = true;
    // A copy, so the comparison in rebuild() still sees the old list after a new snapshot has
    // arrived.
    shown.projects = snapshot->projects;
  }
  shown.columns = columns_;
  // Only the empty state depends on the window's height.
  if (shown.hasSnapshot && shown.projects.empty()) shown.windowHeight = toplevelHeight();
  return shown;
}

void ProjectsSection::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  // The content's margins on both sides are not available to the cards. A section 1000 wide leaves
  // 952, and floor((952 + 12) / 292) gives 3 columns.
  availableWidth_ = allocation.get_width() - 2 * kSectionPadding;
  const int columns = gridLayoutForWidth(availableWidth_).columns;
  const bool emptyState = shown_ && shown_->hasSnapshot && shown_->projects.empty();
  // Three things need a rebuild: the first width, a different column count and, in the empty
  // state, a different window height. Other size changes let GTK stretch the existing cards.
  if (!allocated_ || columns != columns_ || (emptyState && shown_->windowHeight != toplevelHeight())) {
    allocated_ = true;
    columns_ = columns;
    // Never rebuild inside an allocation.
    scheduleRebuild();
  }
}

void ProjectsSection::scheduleRebuild() {
  // Merges bursts: while an idle call is pending, further signals add nothing, because that call
  // reads the latest state anyway.
  if (rebuildIdle_.connected()) return;
  rebuildIdle_ = Glib::signal_idle().connect([this] {
    rebuild();
    // Returning false removes the idle source, so a later change can schedule a new one.
    return false;
  });
}

// Replaces the content if its inputs have changed. The order matters: remember the focus, drop the
// card pointers, delete the old widgets, build the new ones, then restore button state and focus.
void ProjectsSection::rebuild() {
  Shown now = current();
  // Cards wait for the section's first width: laid out in guessed columns they would be
  // drawn once and rebuilt in other columns a frame later.
  if (!allocated_ && now.hasSnapshot && !now.projects.empty()) return;
  if (shown_ && *shown_ == now) return;
  // Stored before building, because buildEmpty() reads the window height from it.
  shown_ = now;
  // Focus on a card survives a rebuild of the same project.
  std::optional<std::string> focused;
  // Must run before the old widgets are deleted. It matches a card that has the focus itself, not
  // one whose button has it.
  for (const auto& card : cards_) {
    if (card.box->is_focus()) focused = card.projectId;
  }
  // The pointers would dangle once the content is deleted. buildCard() also takes its index from
  // the size of this list, so it has to start at zero.
  cards_.clear();
  if (content_ != nullptr) {
    remove(*content_);
    // The content's outer widget is created with plain new, so the section deletes it itself. The
    // managed children go with it.
    delete content_;
    content_ = nullptr;
  }
  // The order sets the priority: without an organization that panel is shown even if a snapshot
  // exists.
  if (!now.organizationId || now.organizationId->empty()) {
    content_ = buildNoOrganization();
  } else if (!now.hasSnapshot) {
    // Until a snapshot arrives the section stays blank instead of claiming that there are no
    // projects. The empty box keeps content_ non-null for the code below.
    content_ = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
  } else if (now.projects.empty()) {
    content_ = buildEmpty();
  } else {
    content_ = buildGrid(now.projects);
  }
  content_->set_margin_start(kSectionPadding);
  content_->set_margin_end(kSectionPadding);
  content_->set_margin_top(kSectionPadding);
  content_->set_margin_bottom(kSectionPadding);
  pack_start(*content_, Gtk::PACK_SHRINK);
  content_->show_all();
  // New buttons start out enabled, so projects that are already busy have to be marked again.
  refreshBusy();
  if (focused) {
    // Searches by project id because the card may now be at another position. If the project is
    // gone, no card takes the focus.
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      if (cards_[i].projectId == *focused) cards_[i].box->grab_focus();
    }
  }
}

// Returns an unmanaged widget, like the other builders of outer content; rebuild() keeps it in
// content_ and deletes it later.
Gtk::Widget* ProjectsSection::buildNoOrganization() {
  const auto& texts = context_.l10n();
  auto* panel = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8);
  setAccessibilityId(*panel, section_ids::kNoOrganization);
  panel->get_style_context()->add_class("dev-setup-info");
  panel->set_valign(Gtk::ALIGN_START);
  panel->pack_start(*makeLabel(texts.localEmptyNoOrganizationTitle(), "project-empty-title"), Gtk::PACK_SHRINK);
  panel->pack_start(*makeLabel(texts.localEmptyNoOrganizationBody(), styles::kSecondary), Gtk::PACK_SHRINK);
  return panel;
}

Gtk::Widget* ProjectsSection::buildEmpty() {
  const auto& texts = context_.l10n();
  // A height of 0 means unknown. The fallback of 720 then gives an area 720 - 220 = 500 high until
  // an allocation reports another window height.
  const int windowHeight = shown_ && shown_->windowHeight > 0 ? shown_->windowHeight : kFallbackWindowHeight;
  auto* area = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12);
  setAccessibilityId(*area, section_ids::kEmpty);
  area->set_size_request(-1, emptyStateHeight(windowHeight));
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->set_halign(Gtk::ALIGN_CENTER);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("folder-symbolic", Gtk::ICON_SIZE_DIALOG);
  icon->set_pixel_size(56);
  icon->get_style_context()->add_class(styles::kSecondary);
  column->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* title = makeLabel(texts.localEmptyNoProjectsTitle(), "project-empty-title");
  title->set_xalign(0.5);
  title->set_justify(Gtk::JUSTIFY_CENTER);
  column->pack_start(*title, Gtk::PACK_SHRINK);
  auto* body = makeLabel(texts.localEmptyNoProjectsBody(), styles::kSecondary);
  body->set_xalign(0.5);
  body->set_justify(Gtk::JUSTIFY_CENTER);
  body->set_max_width_chars(56);
  column->pack_start(*body, Gtk::PACK_SHRINK);
  auto* create = Gtk::make_managed<Gtk::Button>(texts.localEmptyNoProjectsCta());
  setAccessibilityId(*create, section_ids::kEmptyCreate);
  create->get_style_context()->add_class(styles::kFilledButton);
  create->set_halign(Gtk::ALIGN_CENTER);
  create->signal_clicked().connect([this] { openCreateProjectInPlatform(context_); });
  column->pack_start(*create, Gtk::PACK_SHRINK);
  area->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  return area;
}

Gtk::Widget* ProjectsSection::buildGrid(const std::vector<WorkspaceProject>& projects) {
  // Rows of equal cells rather than a Gtk::Grid, whose children (and so the accessibility
  // tree) come in reverse order: a screen reader reads the cards as they are shown.
  auto* grid = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, kGridGap);
  setAccessibilityId(*grid, section_ids::kGrid);
  grid->set_valign(Gtk::ALIGN_START);
  Gtk::Box* row = nullptr;
  // Counts cards across all groups, so a new group continues the current row. With 3 columns and
  // two groups of 2 projects, the second group starts in the third cell of the first row.
  int position = 0;
  for (const auto& group : groupProjectsByDate(projects, context_.l10n(), now_())) {
    bool first = true;
    for (const auto& project : group.projects) {
      // A new row starts after each columns_ cards. The divisor cannot be zero: columns_ starts at
      // 1 and the layout clamps it to 1…4.
      if (position % columns_ == 0) {
        row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, kGridGap);
        // Gives the cells of a row equal widths, whatever the length of the texts in them.
        row->set_homogeneous(true);
        grid->pack_start(*row, Gtk::PACK_SHRINK);
      }
      auto* cell = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
      // Every card has the slot, so the cards of a row line up; only a group's first shows its heading.
      auto* heading = makeLabel(first ? group.heading : std::string(), "project-heading", false);
      heading->set_valign(Gtk::ALIGN_START);
      // The slot has a fixed height even when its heading is empty; otherwise cards beside a
      // group's first card would sit higher.
      heading->set_size_request(-1, kHeadingSlotHeight);
      if (first) setAccessibilityId(*heading, std::string(section_ids::kHeadingPrefix) + recencyGroupId(group.group));
      cell->pack_start(*heading, Gtk::PACK_SHRINK);
      cell->pack_start(*buildCard(project), Gtk::PACK_SHRINK);
      row->pack_start(*cell, Gtk::PACK_EXPAND_WIDGET);
      ++position;
      first = false;
    }
  }
  // A last row with fewer cards than columns still gives each card one column's width.
  if (row == nullptr) {
    row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, kGridGap);
    row->set_homogeneous(true);
    grid->pack_start(*row, Gtk::PACK_SHRINK);
  }
  // Fills up the last row with empty cells. With 5 cards in 3 columns, 5 % 3 = 2 adds one cell;
  // with 6 the remainder is 0 and nothing is added.
  for (int column = position % columns_; column != 0 && column < columns_; ++column) {
    row->pack_start(*Gtk::make_managed<Gtk::Box>(), Gtk::PACK_EXPAND_WIDGET);
  }
  // Logged when the cards are first on screen: the newcomer benchmark waits for this line.
  auto logged = std::make_shared<bool>(false);
  // The final false connects the handler ahead of the default drawing. The flag is shared by the
  // copies of the lambda and belongs to this grid, so a rebuilt grid logs once again.
  grid->signal_draw().connect(
      [logged, count = projects.size()](const Cairo::RefPtr<Cairo::Context>&) {
        if (!*logged) {
          *logged = true;
          runtime::AppLogger::info("[main] Projects grid drawn (" + std::to_string(count) + " projects)");
        }
        // False lets the drawing go on; true would stop it and leave the grid unpainted.
        return false;
      },
      false);
  return grid;
}

// Builds one card and appends it to cards_. It has to be called in display order, since arrow keys
// move through that list by position.
Gtk::Widget* ProjectsSection::buildCard(const WorkspaceProject& project) {
  const auto& texts = context_.l10n();
  // The event box takes the pointer and the keyboard; the frame inside draws the card (an
  // event box without a window of its own draws no background or shadow).
  auto* box = Gtk::make_managed<Gtk::EventBox>();
  setAccessibilityId(*box, projectWidgetId(project.slug, section_ids::kCardSuffix));
  box->set_can_focus(true);
  box->set_visible_window(false);
  box->set_size_request(-1, kCardHeight);
  box->add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::KEY_PRESS_MASK | Gdk::FOCUS_CHANGE_MASK);
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  inner->get_style_context()->add_class("project-card");
  box->signal_enter_notify_event().connect([inner](GdkEventCrossing*) {
    inner->get_style_context()->add_class("hover");
    return false;
  });
  box->signal_leave_notify_event().connect([inner](GdkEventCrossing* event) {
    // Moving onto one of the card's buttons stays inside the card.
    if (event->detail != GDK_NOTIFY_INFERIOR) inner->get_style_context()->remove_class("hover");
    return false;
  });
  box->signal_focus_in_event().connect([inner](GdkEventFocus*) {
    inner->get_style_context()->add_class("focused");
    return false;
  });
  box->signal_focus_out_event().connect([inner](GdkEventFocus*) {
    inner->get_style_context()->remove_class("focused");
    return false;
  });
  // The position this card will have once it is appended at the end of this method. Nothing may be
  // added to cards_ in between, or the key handler would act on the wrong card.
  const std::size_t index = cards_.size();
  // Keys pressed on one of the card's buttons also arrive here when the button leaves them
  // unhandled, so onCardKey() has to tell the two cases apart.
  box->signal_key_press_event().connect([this, index](GdkEventKey* event) { return onCardKey(event, index); });

  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  top->pack_start(*makeProjectIcon(project, context_.auth, http_, kProjectIconSize), Gtk::PACK_SHRINK);
  auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  titles->set_valign(Gtk::ALIGN_CENTER);
  titles->pack_start(*makeEllipsizedLabel(project.name, "project-card-name"), Gtk::PACK_SHRINK);
  const std::string description = oneLine(project.description);
  if (!description.empty()) titles->pack_start(*makeEllipsizedLabel(description, styles::kSecondary), Gtk::PACK_SHRINK);
  top->pack_start(*titles, Gtk::PACK_EXPAND_WIDGET);
  inner->pack_start(*top, Gtk::PACK_EXPAND_WIDGET);

  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* details = Gtk::make_managed<Gtk::Button>(texts.platformSidebarSectionMore());
  setAccessibilityId(*details, projectWidgetId(project.slug, section_ids::kDetailsSuffix));
  details->get_style_context()->add_class(styles::kOutlinedButton);
  // The handlers keep a copy of the id, because the project reference is not valid after the grid
  // has been built.
  const std::string id = project.id;
  details->signal_clicked().connect([this, id] { openDetails(id); });
  actions->pack_start(*details, Gtk::PACK_EXPAND_WIDGET);

  // Without a workspace service the tool stays empty: the button then shows the themed start icon
  // and has no tooltip.
  ProjectToolState tool;
  if (context_.services.workspace) {
    const auto option = context_.services.workspace->defaultProjectToolOption();
    tool = defaultToolEntry(projectTools(), option.executable, option.displayName, option.iconAsset);
  }
  auto* open = Gtk::make_managed<Gtk::Button>();
  auto* openRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  openRow->set_halign(Gtk::ALIGN_CENTER);
  openRow->pack_start(*makeAssetIcon(tool.iconAsset, "media-playback-start-symbolic", 16), Gtk::PACK_SHRINK);
  openRow->pack_start(*Gtk::make_managed<Gtk::Label>(texts.localActionOpen()), Gtk::PACK_SHRINK);
  open->add(*openRow);
  if (!tool.label.empty()) open->set_tooltip_text(tool.label);
  setAccessibilityId(*open, projectWidgetId(project.slug, section_ids::kOpenSuffix));
  open->get_style_context()->add_class(styles::kFilledButton);
  open->signal_clicked().connect([this, id] { openDefault(id); });
  actions->pack_start(*open, Gtk::PACK_EXPAND_WIDGET);
  inner->pack_end(*actions, Gtk::PACK_SHRINK);
  box->add(*inner);

  // The widgets belong to the content tree; the entry merely points at them.
  cards_.push_back(Card{project.id, box, details, open});
  return box;
}

// Changes the buttons in place, so the cards and the keyboard focus are not rebuilt when a project
// becomes busy or idle.
void ProjectsSection::refreshBusy() {
  for (const auto& card : cards_) {
    const bool busy = context_.activity->isBusy(card.projectId);
    card.details->set_sensitive(!busy);
    card.open->set_sensitive(!busy);
  }
}

void ProjectsSection::focusCard(int index) {
  // Positions outside the list are ignored, which leaves the focus where it is: Left on the first
  // card asks for -1.
  if (index < 0 || index >= static_cast<int>(cards_.size())) return;
  cards_[static_cast<std::size_t>(index)].box->grab_focus();
}

// Returns true when the key is used up and false when GTK should go on handling it.
bool ProjectsSection::onCardKey(GdkEventKey* event, std::size_t index) {
  if (index >= cards_.size()) return false;
  const int at = static_cast<int>(index);
  const auto& card = cards_[index];
  const bool onCard = card.box->is_focus();
  switch (event->keyval) {
    case GDK_KEY_Left:
      // Arrow keys count as handled even at the edge of the grid, so GTK does not move the focus
      // elsewhere.
      focusCard(at - 1);
      return true;
    case GDK_KEY_Right:
      focusCard(at + 1);
      return true;
    case GDK_KEY_Up:
      // One row up is columns_ positions back: with 3 columns, card 4 goes to card 1. Down from 4
      // asks for 7, which does nothing if there are just 6 cards.
      focusCard(at - columns_);
      return true;
    case GDK_KEY_Down:
      focusCard(at + columns_);
      return true;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      // With the focus on a button the key is left to that button. Otherwise Enter on the details
      // button would open the project instead.
      if (!onCard) return false;
      // The card itself stays focusable while its buttons are disabled, so the busy state has to
      // be checked here too. The key still counts as handled.
      if (!context_.activity->isBusy(card.projectId)) openDefault(card.projectId);
      return true;
    case GDK_KEY_space:
      if (!onCard) return false;
      if (!context_.activity->isBusy(card.projectId)) openDetails(card.projectId);
      return true;
    default:
      return false;
  }
}

// Returns a copy from the latest snapshot, or nothing if there is no snapshot or the project is no
// longer in it.
std::optional<WorkspaceProject> ProjectsSection::projectById(const std::string& id) const {
  auto snapshot = context_.snapshot();
  if (!snapshot) return std::nullopt;
  for (const auto& project : snapshot->projects) {
    if (project.id == id) return project;
  }
  return std::nullopt;
}

void ProjectsSection::openDetails(const std::string& projectId) {
  auto project = projectById(projectId);
  // The project may have left the snapshot since the card was built; the request is then dropped
  // silently.
  if (!project) return;
  openLocalProjectOverviewDetails(context_, this, std::move(*project), http_);
}

void ProjectsSection::openDefault(const std::string& projectId) {
  auto project = projectById(projectId);
  if (!project) return;
  openProjectWithDefaultTool(context_, this, std::move(*project));
}

}  // namespace lumora::ui::projects

namespace lumora::ui {

Gtk::Widget* buildProjectsSection(MainScaffold& window) {
  // Managed, so the container that the caller adds it to takes ownership.
  return Gtk::make_managed<projects::ProjectsSection>(projects::ProjectActionContext::forWindow(window),
                                                      window.services().http);
}

}  // namespace lumora::ui
