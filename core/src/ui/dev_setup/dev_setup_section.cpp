/*
 * Shows the developer setup section: a header with the last check, project filter and refresh,
 * above a scrolling list of tool cards grouped by category. Changes to the snapshot, the project
 * filter and the install queue all go through scheduleRebuild(), which recreates header and cards
 * from snapshot_ in one idle callback. Clicks on cards lead to installTool() or the settings
 * dialog, and these hand work to the queue, whose signal then brings the next rebuild. Dialogs and
 * notices can outlive the section, so their callbacks check the alive_ token before they touch it.
 */
#include "ui/dev_setup/dev_setup_section.h"

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/entry.h>
#include <gtkmm/flowboxchild.h>
#include <gtkmm/image.h>
#include <gtkmm/searchentry.h>
#include <gtkmm/spinner.h>

#include "l10n/local_client_messages.h"
#include "runtime/text.h"
#include "ui/accessibility.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/dev_setup/install_queue_dialogs.h"
#include "ui/dev_setup/session_dialogs.h"
#include "ui/dev_setup/tool_settings_dialog.h"

namespace lumora::ui::dev_setup {

using l10n::LocalClientMessages;
using tools::DeveloperToolStatus;

DevSetupSection::DevSetupSection(DevSetupServices services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10), services_(std::move(services)) {
  ensureDevSetupStyles();
  setAccessibilityId(*this, section_ids::kSection);
  set_border_width(16);
  pack_start(header_, Gtk::PACK_SHRINK);
  hint_.set_xalign(0);
  hint_.set_line_wrap(true);
  hint_.get_style_context()->add_class("secondary");
  setAccessibilityId(hint_, section_ids::kFilterHint);
  pack_start(hint_, Gtk::PACK_SHRINK);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(blocks_);
  pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  // The grid's columns follow the width the section gets.
  scroller_.signal_size_allocate().connect([this](Gtk::Allocation& allocation) {
    int width = allocation.get_width() - 4;
    // New column counts cause another allocation, so an unchanged width has to stop here or layout
    // and handler could keep triggering each other.
    if (width == lastWidth_) return;
    lastWidth_ = width;
    layoutGrids(width);
  });
  // Sections given the window's filter share one value. Without one, a private filter lets the
  // rest of the code assume that projectFilter_ is set.
  projectFilter_ = services_.projectFilter ? services_.projectFilter : std::make_shared<ProjectFilter>();
  projectFilterChanged_ = projectFilter_->signalChanged().connect([this] {
    // The cards follow in a later idle callback, while listeners of filterChanged_ hear of the
    // change at once. They must not expect the new cards to exist yet.
    scheduleRebuild();
    filterChanged_.emit();
  });
  if (services_.queue) queueChanged_ = services_.queue->signalChanged().connect([this] { scheduleRebuild(); });
  if (auto notifier = services_.snapshotHolder()) {
    snapshot_ = notifier->snapshot();
    snapshotChanged_ = notifier->signalChanged().connect([this] {
      // The holder is locked afresh instead of being captured, because a shared pointer stored in
      // its own signal handler would keep it alive after its window has gone.
      if (auto holder = services_.snapshotHolder()) snapshot_ = holder->snapshot();
      scheduleRebuild();
    });
  }
  // Called directly so that the section has its content as soon as it is constructed.
  rebuild();
}

// The handlers capture `this` in plain lambdas, which sigc++ does not track. The queue, the holder
// and a shared filter can live longer than this widget, and an idle rebuild may still be waiting,
// so each connection has to be cut here.
DevSetupSection::~DevSetupSection() {
  queueChanged_.disconnect();
  snapshotChanged_.disconnect();
  projectFilterChanged_.disconnect();
  pendingRebuild_.disconnect();
}

// Changes often arrive from a card's own click handler: rebuilding later never destroys a
// button while it is still handling its click, and several changes cost one rebuild.
void DevSetupSection::scheduleRebuild() {
  // One waiting rebuild covers any further changes, since rebuild() reads the state when it runs
  // and not when it was requested.
  if (pendingRebuild_.connected()) return;
  pendingRebuild_ = Glib::signal_idle().connect([this] {
    rebuild();
    // Returning false removes the idle source. The connection then counts as disconnected, and the
    // next change can schedule again.
    return false;
  });
}

void DevSetupSection::setSnapshot(workspace::DeveloperWorkspaceSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  scheduleRebuild();
}

// Goes through the shared filter rather than rebuilding here: an equal value is dropped there, and
// a real change reaches this section by the same signal as all other observers.
void DevSetupSection::setProjectFilter(std::optional<std::string> projectId) {
  projectFilter_->set(std::move(projectId));
}

bool DevSetupSection::checkRunning() const {
  auto notifier = services_.snapshotHolder();
  return notifier != nullptr && notifier->toolCheckRequired();
}

void DevSetupSection::buildHeader() {
  clearBox(header_);
  const auto& l10n = services_.l10n();
  if (services_.workspace) {
    if (auto saved = services_.workspace->savedAt()) {
      auto* checked = makeLabel(l10n.localToolCheckLastChecked(formatCheckTime(*saved)), "secondary", false);
      setAccessibilityId(*checked, section_ids::kLastChecked);
      header_.pack_start(*checked, Gtk::PACK_SHRINK);
    }
  }
  auto* spacer = Gtk::make_managed<Gtk::Box>();
  header_.pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);
  if (snapshot_ && !snapshot_->projects.empty()) {
    // An id missing from the snapshot counts as no project, so the button then shows its general
    // text and no clear button appears.
    const auto* project = selectedProject(*snapshot_, projectFilter());
    auto* filter = Gtk::make_managed<Gtk::Button>();
    setAccessibilityId(*filter, section_ids::kFilterButton);
    filter->get_style_context()->add_class("outlined");
    auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(project != nullptr ? "folder-symbolic" : "view-list-symbolic", Gtk::ICON_SIZE_BUTTON);
    inner->pack_start(*icon, Gtk::PACK_SHRINK);
    auto* text =
        makeLabel(project != nullptr ? project->name : l10n.localDevSetupProjectFilterButton(), nullptr, false);
    text->set_ellipsize(Pango::ELLIPSIZE_END);
    text->set_max_width_chars(project != nullptr ? 16 : -1);  // about 140 logical pixels
    inner->pack_start(*text, Gtk::PACK_SHRINK);
    filter->add(*inner);
    filter->signal_clicked().connect([this] { openProjectFilterDialog(); });
    header_.pack_start(*filter, Gtk::PACK_SHRINK);
    if (project != nullptr) {
      auto* clear = makeIconButton("edit-clear-symbolic", l10n.localDevSetupProjectFilterClear());
      setAccessibilityId(*clear, section_ids::kFilterClear);
      clear->signal_clicked().connect([this] { setProjectFilter(std::nullopt); });
      header_.pack_start(*clear, Gtk::PACK_SHRINK);
    }
  }
  auto* refresh = Gtk::make_managed<Gtk::Button>(l10n.localToolCheckRefreshAction());
  setAccessibilityId(*refresh, section_ids::kRefresh);
  refresh->set_image_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_BUTTON);
  refresh->set_always_show_image(true);
  refresh->get_style_context()->add_class("outlined");
  // Worked out while the header is built, so the button changes its state only with the next
  // rebuild.
  refresh->set_sensitive(services_.snapshotHolder() != nullptr && !checkRunning());
  refresh->signal_clicked().connect([this] {
    // Locked again at the click, because the holder may have gone since the button was made.
    if (auto notifier = services_.snapshotHolder()) notifier->requestToolCheck();
  });
  header_.pack_start(*refresh, Gtk::PACK_SHRINK);
  header_.show_all();
}

// Recreates everything from the current state instead of patching cards, so no card can keep a
// stale status. It destroys the old buttons, which is why signal handlers must go through
// scheduleRebuild() and not call this directly.
void DevSetupSection::rebuild() {
  buildHeader();
  const auto& l10n = services_.l10n();
  const workspace::WorkspaceProject* project = snapshot_ ? selectedProject(*snapshot_, projectFilter()) : nullptr;
  hint_.set_text(project != nullptr ? l10n.localDevSetupProjectFilterHint(project->name) : "");
  hint_.set_visible(project != nullptr);
  // Keeps a show_all() on a parent from revealing the hint while no project is selected.
  hint_.set_no_show_all(true);

  // Keep the scroll position across rebuilds: the queue rebuilds the cards often.
  double scroll = scroller_.get_vadjustment()->get_value();
  clearBox(blocks_);
  // grids_ holds bare pointers to the grids inside blocks_, so it must be emptied together with
  // that box, before layoutGrids() runs again.
  grids_.clear();
  if (snapshot_) {
    for (const auto& block : categoryBlocks(l10n, snapshot_->tools, project)) {
      auto* title = makeLabel(block.title, "dev-setup-category-title", false);
      setAccessibilityId(*title, block.id);
      blocks_.pack_start(*title, Gtk::PACK_SHRINK);
      auto* grid = Gtk::make_managed<Gtk::FlowBox>();
      grid->set_selection_mode(Gtk::SELECTION_NONE);
      grid->set_homogeneous(true);
      grid->set_column_spacing(ToolGridMetrics::kGap);
      grid->set_row_spacing(ToolGridMetrics::kGap);
      grid->set_valign(Gtk::ALIGN_START);
      for (const auto& tool : block.tools) {
        auto* child = Gtk::make_managed<Gtk::FlowBoxChild>();
        child->set_can_focus(false);
        child->add(*buildCard(tool));
        grid->add(*child);
      }
      grids_.push_back(grid);
      blocks_.pack_start(*grid, Gtk::PACK_SHRINK);
    }
  }
  // The new grids need their columns set here, because the allocation handler ignores a width that
  // has not changed.
  layoutGrids(lastWidth_);
  blocks_.show_all();
  scroller_.get_vadjustment()->set_value(scroll);
}

void DevSetupSection::layoutGrids(int width) {
  // Before the first allocation there is no usable width. The handler lays out the grids once one
  // arrives.
  if (width <= 0) return;
  columns_ = ToolGridMetrics::forWidth(width).columns;
  for (auto* grid : grids_) {
    // Equal minimum and maximum force exactly this many columns. A width of 600 gives 3, and a
    // block with fewer tools leaves the remaining places empty.
    grid->set_min_children_per_line(columns_);
    grid->set_max_children_per_line(columns_);
  }
}

// Returns a managed widget that the caller has to put into a container, which then owns it. The
// ids of the card's parts are built from the tool's executable, so they stay the same across
// rebuilds.
Gtk::Widget* DevSetupSection::buildCard(const DeveloperToolStatus& status) {
  const auto& l10n = services_.l10n();
  const std::string id = section_ids::kToolPrefix + status.executable;
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  card->get_style_context()->add_class("dev-setup-card");
  setAccessibilityId(*card, id);
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  top->pack_start(*makeToolIcon(status, toolTint(status)), Gtk::PACK_SHRINK);
  auto* name = makeLabel(status.name, "dev-setup-card-name");
  name->set_lines(2);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  name->set_max_width_chars(14);
  top->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  auto* settings = makeIconButton("emblem-system-symbolic", l10n.localActionToolSettingsTooltip());
  settings->set_valign(Gtk::ALIGN_START);
  setAccessibilityId(*settings, id + "-settings");
  // The handler keeps its own copy of the status, since the snapshot it came from may be replaced
  // while the card is on screen.
  settings->signal_clicked().connect([this, status] { showToolSettings(status); });
  top->pack_start(*settings, Gtk::PACK_SHRINK);
  card->pack_start(*top, Gtk::PACK_SHRINK);
  auto* bottom = buildCardBottom(status);
  bottom->set_valign(Gtk::ALIGN_END);
  // Packed from the end so that the action bars line up at the lower edge when the homogeneous
  // grid stretches cards to the same height.
  card->pack_end(*bottom, Gtk::PACK_SHRINK);
  return card;
}

// A queued or running task takes precedence over the tool's own state, so its card shows progress
// and offers no second install. Otherwise cardAction() chooses the text and icon, and
// cardActionClickable() decides between a button and a plain bar.
Gtk::Widget* DevSetupSection::buildCardBottom(const DeveloperToolStatus& status) {
  const auto& l10n = services_.l10n();
  const std::string id = section_ids::kToolPrefix + status.executable;
  auto row = [](const char* icon, const std::string& text, Gtk::Widget* lead = nullptr) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    // A lead widget takes the place of the icon, so `icon` may be null only when one is given.
    if (lead != nullptr) {
      box->pack_start(*lead, Gtk::PACK_SHRINK);
    } else {
      auto* image = Gtk::make_managed<Gtk::Image>();
      image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
      box->pack_start(*image, Gtk::PACK_SHRINK);
    }
    auto* label = makeLabel(text, nullptr, true);
    box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    return box;
  };

  if (services_.queue) {
    if (auto task = services_.queue->activeTaskFor(status.executable)) {
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->start();
      std::string text =
          task->status() == tools::ToolInstallTaskStatus::queued
              ? l10n.localInstallQueueStatusQueued()
              : taskStatusLabel(l10n, task->status(), LocalClientMessages::toolIsStartAction(l10n, status));
      auto* badge = row(nullptr, text, spinner);
      badge->get_style_context()->add_class("dev-setup-badge");
      setAccessibilityId(*badge, id + "-queue");
      return badge;
    }
  }

  const CardAction action = cardAction(status);
  const bool startAction = LocalClientMessages::toolIsStartAction(l10n, status);
  std::string label;
  const char* icon = "folder-download-symbolic";
  switch (action) {
    case CardAction::update:
      label = l10n.localActionUpdate();
      icon = "software-update-available-symbolic";
      break;
    case CardAction::attention:
      label = LocalClientMessages::localizedToolInstallLabel(l10n, status);
      // The icon follows the text: the play symbol appears only if the chosen label is exactly the
      // localized "start" label, and any other label gets the link symbol.
      icon = label == l10n.localActionStart() ? "media-playback-start-symbolic" : "insert-link-symbolic";
      break;
    // Returns from inside the switch because an installed tool gets a success badge with its own
    // id rather than an action.
    case CardAction::installed: {
      auto* badge = row("emblem-ok-symbolic", l10n.localToolStatusInstalled());
      badge->get_style_context()->add_class("dev-setup-badge");
      badge->get_style_context()->add_class("success");
      setAccessibilityId(*badge, id + "-status-installed");
      return badge;
    }
    case CardAction::install:
      label = LocalClientMessages::localizedToolInstallLabel(l10n, status);
      icon = startAction ? "media-playback-start-symbolic" : "folder-download-symbolic";
      break;
    case CardAction::locked:
      // Shows the version text because there is nothing to install yet. It is still built as a
      // button, and its click reaches the explanation at the top of installTool().
      label = LocalClientMessages::localizedToolVersionLabel(l10n, status);
      icon = "changes-prevent-symbolic";
      break;
  }
  // Installed tools have already returned above, so this applies to a tool that needs attention
  // while its install is disabled.
  if (!cardActionClickable(action, status)) {
    auto* bar = row(icon, label);
    bar->get_style_context()->add_class("dev-setup-badge");
    setAccessibilityId(*bar, id + "-action");
    return bar;
  }
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->add(*row(icon, label));
  button->get_style_context()->add_class(action == CardAction::locked ? "outlined" : "filled");
  button->get_style_context()->add_class("dev-setup-action");
  setAccessibilityId(*button, id + "-install");
  button->signal_clicked().connect([this, status] { installTool(status); });
  return button;
}

// The order of the checks matters. A disabled install is explained first, even without a queue,
// then Git that needs attention is sent to its configuration, and only what remains becomes a
// queue task.
void DevSetupSection::installTool(const DeveloperToolStatus& status, bool /*skipGitBashCheck*/) {
  const auto& l10n = services_.l10n();
  if (!status.installEnabled) {
    // An info text of nothing but spaces counts as missing, so the notice falls back to the
    // general message about prerequisites.
    const bool hasInfo = status.infoText && !runtime::trim(*status.infoText).empty();
    services_.showNotice(hasInfo ? LocalClientMessages::localizedToolInfoText(l10n, status)
                                 : l10n.localPrerequisitesMissing(status.name));
    return;
  }
  // Git is already present in this case, so it needs its configuration and not another
  // installation.
  if (status.executable == "git" && status.installed && status.needsAttention) {
    configureGit();
    return;
  }
  if (!services_.queue || !services_.workspace) return;
  // The queue may start the operation after this section has gone. The operation therefore owns a
  // reference to the workspace and a copy of the key, and does not capture `this`.
  auto workspace = services_.workspace;
  std::string name = status.name;
  tools::ToolInstallTask::StartOperation start;
  // The extension has its own workspace call, which has to be told whether this is an update. That
  // is fixed at the click, so a later status change does not alter a task already queued.
  if (status.executable == kExtensionKey) {
    const bool update = status.hasUpdateAvailable();
    name = update ? l10n.localToolUpdateCorvanePlatformExtension() : l10n.localToolInstallCorvanePlatformExtension();
    start = [workspace, update] { return workspace->installCorvanePlatformExtension(update); };
  } else {
    start = [workspace, key = status.executable] { return workspace->installTool(key); };
  }
  // Passing the status along ties the task to its tool, and the queue's change signal then
  // rebuilds the cards.
  auto task = services_.queue->enqueue(name, std::move(start), status);
  notifyEnqueued(task, LocalClientMessages::toolIsStartAction(l10n, status));
}

void DevSetupSection::uninstallTool(const DeveloperToolStatus& status) {
  if (!services_.queue || !services_.workspace) return;
  const auto& l10n = services_.l10n();
  auto workspace = services_.workspace;
  std::string name = status.executable == kExtensionKey ? l10n.localToolUninstallCorvanePlatformExtension()
                                                        : l10n.localToolUninstallQueueLabel(status.name);
  // Captures the workspace and the key by value for the same reason as in installTool(): the task
  // may run without this section.
  tools::ToolInstallTask::StartOperation start = [workspace, key = status.executable] {
    return workspace->uninstallTool(key);
  };
  // Marked as a removal, since the queue is otherwise given no action for the task.
  auto task = services_.queue->enqueue(name, std::move(start), status, tools::ToolTaskAction::remove);
  notifyEnqueued(task, false);
}

void DevSetupSection::notifyEnqueued(const tools::ToolInstallQueueService::TaskPtr& task, bool startAction) {
  const auto& l10n = services_.l10n();
  std::string message =
      startAction ? l10n.localInstallQueueEnqueuedStart(task->name()) : l10n.localInstallQueueEnqueued(task->name());
  std::weak_ptr<int> alive = alive_;
  auto services = services_;
  // A bare pointer, passed on only while the token lives. If "Open" is pressed after the section
  // was destroyed, the details open without a parent, using the copied services.
  Gtk::Widget* anchor = this;
  services_.showNotice(std::move(message), [alive, services, anchor, task] {
    openInstallTaskDetails(alive.expired() ? nullptr : anchor, services, task);
  });
}

void DevSetupSection::showToolSettings(const DeveloperToolStatus& status) {
  ToolSettingsCallbacks callbacks;
  std::weak_ptr<int> alive = alive_;
  // The settings dialog may call back after a rebuild or after the section has gone. `this` is
  // therefore used only behind the token check, and a late call does nothing.
  callbacks.configureGit = [this, alive] {
    if (!alive.expired()) configureGit();
  };
  callbacks.uninstall = [this, alive](const DeveloperToolStatus& tool) {
    if (!alive.expired()) uninstallTool(tool);
  };
  // The qualifier is needed: inside the class the plain name finds this member function and not
  // the free function that opens the dialog.
  dev_setup::showToolSettings(this, services_, status, std::move(callbacks));
}

void DevSetupSection::configureGit() { dev_setup::configureGit(this, services_); }

// Lets the user pick one project from a searchable set of chips. The dialog works on copies taken
// when it opens, and its single effect on the section is the setProjectFilter() call in `choose`.
void DevSetupSection::openProjectFilterDialog() {
  if (!snapshot_) return;
  const auto& l10n = services_.l10n();
  auto* dialog = new SelfOwnedDialog(this, l10n.localDevSetupProjectFilterTitle());
  setAccessibilityId(*dialog, section_ids::kFilterDialog);
  dialog->set_default_size(420, 360);
  dialog->content().pack_start(*makeLabel(l10n.localDevSetupProjectFilterTitle(), "screen-title"), Gtk::PACK_SHRINK);
  auto* search = Gtk::make_managed<Gtk::SearchEntry>();
  search->set_placeholder_text(l10n.localDevSetupProjectFilterSearchHint());
  setAccessibilityId(*search, section_ids::kFilterSearch);
  dialog->content().pack_start(*search, Gtk::PACK_SHRINK);
  auto* chips = Gtk::make_managed<Gtk::FlowBox>();
  chips->set_selection_mode(Gtk::SELECTION_NONE);
  chips->set_valign(Gtk::ALIGN_START);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->add(*chips);
  dialog->content().pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);

  std::weak_ptr<int> alive = alive_;
  // Closes the dialog in any case, but changes the filter only if the section still exists. No id
  // means all projects.
  auto choose = [this, alive, dialog](std::optional<std::string> projectId) {
    dialog->hide();
    if (!alive.expired()) setProjectFilter(std::move(projectId));
  };
  auto chip = [choose](const std::string& text, const std::string& id, bool selected,
                       std::optional<std::string> projectId) {
    auto* button = Gtk::make_managed<Gtk::Button>(text);
    button->get_style_context()->add_class("dev-setup-chip");
    button->get_style_context()->add_class(selected ? "dev-setup-chip-selected" : "outlined");
    setAccessibilityId(*button, id);
    // The id is copied into the handler, so the chip does not depend on the project list that it
    // was built from.
    button->signal_clicked().connect([choose, projectId] { choose(projectId); });
    return button;
  };
  // Copied because a new snapshot may replace snapshot_ while the dialog is open. The selection is
  // copied too, so the highlighted chip stays the one from the opening.
  auto projects = snapshot_->projects;
  auto current = projectFilter();
  // The pointers from filterProjects() refer to the list held by this lambda, so they stay valid
  // during a fill. The messages are held by address and must outlive the dialog.
  auto fill = [chips, chip, projects, current, l10n = &l10n](const std::string& query) {
    // get_children() returns a separate list, so removing chips does not disturb the loop.
    for (auto* child : chips->get_children()) {
      chips->remove(*child);
      delete child;
    }
    // Added whatever the query is, so the filter can be cleared even when no project matches. It
    // is highlighted when no filter was set.
    chips->add(*chip(l10n->localDevSetupProjectFilterAll(), section_ids::kFilterAll, !current, std::nullopt));
    auto matches = filterProjects(projects, query);
    for (const auto* project : matches) {
      // Comparing the optional with an id is false when it is empty, so without a filter no
      // project chip is highlighted.
      chips->add(
          *chip(project->name, section_ids::kFilterProjectPrefix + project->id, current == project->id, project->id));
    }
    if (matches.empty()) {
      auto* none = makeLabel(l10n->localSearchNoResults(), "muted");
      setAccessibilityId(*none, section_ids::kFilterNoResults);
      chips->add(*none);
    }
    chips->show_all();
  };
  // The signal fires only on a change of text, so the first list has to be filled by hand. The
  // empty query shows every project.
  fill("");
  // The handler stores its own copy of `fill`, which keeps the project list alive after this
  // method has returned.
  search->signal_changed().connect([search, fill] { fill(search->get_text()); });
  auto* close = Gtk::make_managed<Gtk::Button>(l10n.platformActionClose());
  close->signal_clicked().connect([dialog] { dialog->hide(); });
  dialog->buttons().pack_start(*close, Gtk::PACK_SHRINK);
  dialog->present();
  search->grab_focus();
}

}  // namespace lumora::ui::dev_setup
