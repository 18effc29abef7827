/*
 * Builds the windows through which a user watches, stops and clears tool installs, plus a toolbar
 * button that counts them. The queue and its tasks hold the state. Their change signals schedule a
 * rebuild on the main loop, and the rebuild reads that state again instead of patching widgets.
 * Clicks go the other way, as calls on the queue or on the support service, and the resulting
 * signals bring the windows up to date. A queue row closes the list and opens that task's details
 * over the same parent window. Callbacks hold a raw pointer to their dialog, so signal and timer
 * connections are cut in the destructors.
 */
#include "ui/dev_setup/install_queue_dialogs.h"

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include "l10n/local_client_messages.h"
#include "ui/accessibility.h"
#include "ui/dev_setup/live_log_view.h"

namespace lumora::ui::dev_setup {

using TaskPtr = tools::ToolInstallQueueService::TaskPtr;
using tools::ToolInstallTaskStatus;

void confirmInstallCancel(Gtk::Widget* anchor, const l10n::AppLocalizations& l10n, const std::string& taskName,
                          std::function<void(bool)> answer) {
  // The order of the two labels matters: the back label comes first, because only the second
  // button answers true.
  showConfirmation(anchor, queue_ids::kCancelConfirm, "process-stop-symbolic",
                   l10n.localInstallCancelConfirmTitle(taskName), l10n.localInstallCancelConfirmBody(),
                   l10n.platformActionBack(), l10n.localInstallCancelConfirmAction(), std::move(answer));
}

// The answer comes after this function has returned, so the callback keeps its own copies of the
// queue and task and does not touch `services` or the anchor. A missing queue turns a confirmed
// answer into a no-op.
void cancelTaskAfterConfirmation(Gtk::Widget* anchor, const DevSetupServices& services, const TaskPtr& task) {
  auto queue = services.queue;
  confirmInstallCancel(anchor, services.l10n(), task->name(), [queue, task](bool confirmed) {
    if (confirmed && queue) queue->cancel(task);
  });
}

namespace {

// The flag goes to `taskStatusLabel` for both the list row and the details pill, so the two
// windows word the same task alike.
bool startAction(const l10n::AppLocalizations& l10n, const TaskPtr& task) {
  return l10n::LocalClientMessages::toolIsStartAction(l10n, task->tool());
}

// A dialog that rebuilds its content from its sources, at most once per loop turn.
class RebuildingDialog : public SelfOwnedDialog {
 public:
  using SelfOwnedDialog::SelfOwnedDialog;
  // The followed signals belong to objects that can outlive the dialog, and their slots hold a raw
  // `this`. A rebuild still waiting in the idle queue must go as well, or it would run on a
  // destroyed dialog.
  ~RebuildingDialog() override {
    for (auto& connection : connections_) connection.disconnect();
    pending_.disconnect();
  }

 protected:
  // Must replace what it built before, as it runs again for each batch of changes. The subclass
  // constructors call it directly for the first content; later runs come from the idle callback.
  virtual void rebuild() = 0;
  // Keeps the connection until `forgetFollowed` or destruction. Following the same signal twice
  // would store two connections, so a rebuild that follows anew has to forget first.
  void follow(sigc::signal<void()>& signal) {
    connections_.push_back(signal.connect([this] { scheduleRebuild(); }));
  }
  void forgetFollowed() {
    for (auto& connection : connections_) connection.disconnect();
    connections_.clear();
  }
  // Several changes in one turn give one rebuild: if three tasks signal together, the first call
  // sets `pending_` and the other two return early. Waiting for idle also lets a button's click
  // handler finish before the rebuild replaces that very button.
  void scheduleRebuild() {
    if (pending_.connected()) return;
    pending_ = Glib::signal_idle().connect([this] {
      rebuild();
      // False removes the idle source, which lets the next change schedule again.
      return false;
    });
  }

 private:
  std::vector<sigc::connection> connections_;
  sigc::connection pending_;
};

// The list of tasks. It needs a queue: the constructor and `rebuild` use `services_.queue`
// unchecked, and `openInstallQueueDialog` turns a missing one away.
class InstallQueueDialog : public RebuildingDialog {
 public:
  // The base is initialised before `services_`, so the title is read from the parameter before it
  // is moved from. The body then uses the member only.
  InstallQueueDialog(Gtk::Widget* anchor, DevSetupServices services)
      : RebuildingDialog(anchor, services.l10n().localInstallQueueTitle()), services_(std::move(services)) {
    setAccessibilityId(*this, queue_ids::kQueueDialog);
    set_default_size(520, -1);
    // Held apart from the followed connections, because `rebuild` drops those each time and the
    // queue's own signal must survive that.
    queueChanged_ = services_.queue->signalChanged().connect([this] { scheduleRebuild(); });
    auto* close = Gtk::make_managed<Gtk::Button>(services_.l10n().platformActionClose());
    setAccessibilityId(*close, queue_ids::kQueueClose);
    close->signal_clicked().connect([this] { hide(); });
    buttons().pack_end(*close, Gtk::PACK_SHRINK);
    // The base class cannot make this first call, since its `rebuild` is pure virtual; here the
    // call reaches this class's version.
    rebuild();
  }
  ~InstallQueueDialog() override { queueChanged_.disconnect(); }

 protected:
  void rebuild() override {
    const auto& l10n = services_.l10n();
    // The set of tasks may have changed, so the old task connections go first and the loop below
    // follows just the tasks now listed.
    forgetFollowed();
    clearBox(content());
    auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    titleRow->pack_start(*makeLabel(l10n.localInstallQueueTitle(), "screen-title"), Gtk::PACK_EXPAND_WIDGET);
    auto* x = makeIconButton("window-close-symbolic", l10n.platformActionClose());
    x->signal_clicked().connect([this] { hide(); });
    titleRow->pack_end(*x, Gtk::PACK_SHRINK);
    content().pack_start(*titleRow, Gtk::PACK_SHRINK);
    auto tasks = services_.queue->tasks();
    if (tasks.empty()) {
      auto* empty = makeLabel(l10n.localInstallQueueEmpty(), "dev-setup-info");
      setAccessibilityId(*empty, queue_ids::kQueueEmpty);
      content().pack_start(*empty, Gtk::PACK_SHRINK);
    } else {
      auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
      for (const auto& task : tasks) {
        follow(task->signalChanged());
        list->pack_start(*buildRow(task), Gtk::PACK_SHRINK);
      }
      auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
      // The list never scrolls sideways. It takes its natural height up to 380 pixels and scrolls
      // vertically beyond that.
      scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
      scroller->set_propagate_natural_height(true);
      scroller->set_max_content_height(380);
      scroller->add(*list);
      content().pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
    }
    // The clear button appears as soon as one task has finished, even while others still run.
    bool anyFinished = false;
    for (const auto& task : tasks) anyFinished = anyFinished || task->isFinished();
    if (anyFinished) {
      auto* clear = Gtk::make_managed<Gtk::Button>(l10n.localInstallQueueClearFinished());
      setAccessibilityId(*clear, queue_ids::kQueueClearFinished);
      clear->get_style_context()->add_class("outlined");
      clear->set_halign(Gtk::ALIGN_START);
      auto queue = services_.queue;
      clear->signal_clicked().connect([queue] { queue->clearFinished(); });
      content().pack_start(*clear, Gtk::PACK_SHRINK);
    }
    showContent();
  }

 private:
  // Builds one row from the task's present state. It is not updated in place: a change of the task
  // leads to a new row through the followed signal.
  Gtk::Widget* buildRow(const TaskPtr& task) {
    const auto& l10n = services_.l10n();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    row->get_style_context()->add_class("dev-setup-row");
    // The row's main part opens the details; the stop or remove button sits beside it.
    auto* open = Gtk::make_managed<Gtk::Button>();
    open->set_relief(Gtk::RELIEF_NONE);
    setAccessibilityId(*open, queue_ids::kQueueRowPrefix + task->id());
    auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    inner->pack_start(*makeToolIcon(task->tool(), taskTint(task->status()), 24), Gtk::PACK_SHRINK);
    auto* text = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    text->pack_start(*makeLabel(task->name(), "dev-setup-card-name"), Gtk::PACK_SHRINK);
    text->pack_start(*makeLabel(taskStatusLabel(l10n, task->status(), startAction(l10n, task)), "secondary"),
                     Gtk::PACK_SHRINK);
    // A message can be a long line, so it is neither wrapped nor allowed to widen the dialog: past
    // about 50 characters it is cut with an ellipsis.
    if (auto last = task->lastMessage()) {
      auto* message = makeLabel(*last, "muted", false);
      message->set_ellipsize(Pango::ELLIPSIZE_END);
      message->set_max_width_chars(50);
      text->pack_start(*message, Gtk::PACK_SHRINK);
    }
    inner->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    open->add(*inner);
    auto services = services_;
    open->signal_clicked().connect([this, services, task] {
      // Read before hiding, so that the details open over the window beneath the list and not over
      // this closing dialog. Without a parent this is null, and the new dialog falls back to the
      // program's active window.
      Gtk::Widget* parent = get_transient_for();
      hide();
      openInstallTaskDetails(parent, services, task);
    });
    row->pack_start(*open, Gtk::PACK_EXPAND_WIDGET);
    Gtk::Widget* anchor = this;
    // An unfinished task can only be stopped, and only after a question; a finished one is removed
    // at once without asking.
    if (!task->isFinished()) {
      auto* cancel = makeIconButton("process-stop-symbolic", l10n.platformActionCancel());
      cancel->set_valign(Gtk::ALIGN_CENTER);
      setAccessibilityId(*cancel, queue_ids::kQueueCancelPrefix + task->id());
      cancel->signal_clicked().connect(
          [anchor, services, task] { cancelTaskAfterConfirmation(anchor, services, task); });
      row->pack_end(*cancel, Gtk::PACK_SHRINK);
    } else {
      auto* remove = makeIconButton("user-trash-symbolic", l10n.localInstallQueueRemove());
      remove->set_valign(Gtk::ALIGN_CENTER);
      setAccessibilityId(*remove, queue_ids::kQueueRemovePrefix + task->id());
      auto queue = services_.queue;
      remove->signal_clicked().connect([queue, task] { queue->remove(task); });
      row->pack_end(*remove, Gtk::PACK_SHRINK);
    }
    return row;
  }

  DevSetupServices services_;
  sigc::connection queueChanged_;
};

// One task's details. `head_` and the button row are thrown away and refilled on each change,
// while `logView_` is a lasting member, so its scroll position and selection survive.
class InstallTaskDetailsDialog : public RebuildingDialog {
 public:
  // The base takes its title from `task` before `task_` moves it away; bases are initialised ahead
  // of members whatever the list says.
  InstallTaskDetailsDialog(Gtk::Widget* anchor, DevSetupServices services, TaskPtr task)
      : RebuildingDialog(anchor, task->name()), services_(std::move(services)), task_(std::move(task)) {
    setAccessibilityId(*this, queue_ids::kDetailsDialog);
    set_default_size(560, -1);
    // The head is rebuilt on changes; the log stays and only grows.
    content().pack_start(head_, Gtk::PACK_SHRINK);
    setAccessibilityId(logView_, queue_ids::kDetailsLog);
    logView_.set_min_content_height(160);
    logView_.set_max_content_height(320);
    logView_.set_propagate_natural_height(true);
    logView_.get_style_context()->add_class("dev-setup-info");
    // `showContent` calls `show_all`, which would otherwise reveal a log the user has collapsed.
    logView_.set_no_show_all(true);
    content().pack_start(logView_, Gtk::PACK_EXPAND_WIDGET);
    // Followed once for the dialog's whole life: unlike the queue list, this `rebuild` never
    // forgets its connections, as the task stays the same.
    follow(task_->signalChanged());
    if (services_.queue) follow(services_.queue->signalChanged());
    // The timer ticks every 150 ms for as long as the dialog lives and does nothing while no bar
    // is shown.
    pulse_ = Glib::signal_timeout().connect(
        [this] {
          if (bar_ != nullptr) bar_->pulse();
          return true;
        },
        150);
    rebuild();
  }
  ~InstallTaskDetailsDialog() override { pulse_.disconnect(); }

 protected:
  void rebuild() override {
    const auto& l10n = services_.l10n();
    clearBox(head_);
    clearBox(buttons());
    // The old bar went with the head's contents, so the pointer is cleared at once; otherwise the
    // pulse timer would use a removed widget when the task is no longer running.
    bar_ = nullptr;
    const auto status = task_->status();

    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    head->pack_start(*makeToolIcon(task_->tool(), taskTint(status), 36), Gtk::PACK_SHRINK);
    head->pack_start(*makeLabel(task_->name(), "screen-title"), Gtk::PACK_EXPAND_WIDGET);
    auto* pill = makeLabel(taskStatusLabel(l10n, status, startAction(l10n, task_)), "dev-setup-pill", false);
    pill->get_style_context()->add_class(tintClass(taskTint(status)));
    pill->set_valign(Gtk::ALIGN_CENTER);
    setAccessibilityId(*pill, queue_ids::kDetailsStatus);
    head->pack_end(*pill, Gtk::PACK_SHRINK);
    head_.pack_start(*head, Gtk::PACK_SHRINK);

    if (status == ToolInstallTaskStatus::running) {
      bar_ = Gtk::make_managed<Gtk::ProgressBar>();
      setAccessibilityId(*bar_, queue_ids::kDetailsProgress);
      head_.pack_start(*bar_, Gtk::PACK_SHRINK);
    }
    // Until the task has reported a first message, the preparing text stands in.
    auto* message = makeLabel(task_->lastMessage().value_or(l10n.localInstallPreparing()), "secondary");
    setAccessibilityId(*message, queue_ids::kDetailsMessage);
    head_.pack_start(*message, Gtk::PACK_SHRINK);

    if (!task_->isFinished() && task_->pendingUserAction() == tools::kDockerDesktopConfirmAction) {
      auto* wait = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
      wait->get_style_context()->add_class("dev-setup-info");
      setAccessibilityId(*wait, queue_ids::kDetailsDockerWait);
      wait->pack_start(*makeLabel(l10n.localDockerDesktopConfirmTitle(), "dev-setup-card-name"), Gtk::PACK_SHRINK);
      wait->pack_start(*makeLabel(l10n.localDockerDesktopConfirmBody()), Gtk::PACK_SHRINK);
      head_.pack_start(*wait, Gtk::PACK_SHRINK);
    }

    if (status == ToolInstallTaskStatus::failure) head_.pack_start(*buildHelpBox(), Gtk::PACK_SHRINK);

    const auto& log = task_->log();
    // Without a choice by the user the log opens by itself on failure. Once toggled, the choice
    // wins: a log hidden during the run stays hidden when the task then fails.
    const bool expanded = logExpanded_.value_or(status == ToolInstallTaskStatus::failure);
    auto* toggle = Gtk::make_managed<Gtk::Button>(
        expanded ? l10n.localInstallLogHide() : l10n.localInstallLogShow(static_cast<long long>(log.size())));
    toggle->get_style_context()->add_class("text");
    toggle->set_halign(Gtk::ALIGN_START);
    setAccessibilityId(*toggle, queue_ids::kDetailsLogToggle);
    // Stores the opposite of what was shown when this button was built; the rebuild then makes a
    // new button with the new state.
    toggle->signal_clicked().connect([this, expanded] {
      logExpanded_ = !expanded;
      scheduleRebuild();
    });
    head_.pack_start(*toggle, Gtk::PACK_SHRINK);
    logView_.set_visible(expanded);
    // A hidden log is not fed. The view remembers how many entries it has taken, so if 10 were
    // shown and 5 arrive while it is hidden, the next open rebuild appends those 5.
    if (expanded) logView_.sync(log);
    if (!task_->isFinished()) {
      auto* cancel = Gtk::make_managed<Gtk::Button>(l10n.platformActionCancel());
      setAccessibilityId(*cancel, queue_ids::kDetailsCancel);
      cancel->get_style_context()->add_class("outlined");
      auto services = services_;
      auto task = task_;
      cancel->signal_clicked().connect([this, services, task] { cancelTaskAfterConfirmation(this, services, task); });
      buttons().pack_start(*cancel, Gtk::PACK_SHRINK);
    }
    auto* close = Gtk::make_managed<Gtk::Button>(l10n.platformActionClose());
    setAccessibilityId(*close, queue_ids::kDetailsClose);
    close->get_style_context()->add_class("filled");
    close->signal_clicked().connect([this] { hide(); });
    buttons().pack_start(*close, Gtk::PACK_SHRINK);
    showContent();
  }

 private:
  Gtk::Widget* buildHelpBox() {
    const auto& l10n = services_.l10n();
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    box->get_style_context()->add_class("dev-setup-help");
    setAccessibilityId(*box, queue_ids::kHelpBox);
    std::string email = services_.support ? services_.support->supportEmail() : std::string();
    box->pack_start(*makeLabel(l10n.localInstallHelpHint(email)), Gtk::PACK_SHRINK);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* help = Gtk::make_managed<Gtk::Button>(l10n.localInstallHelpAction());
    setAccessibilityId(*help, queue_ids::kHelpAction);
    help->get_style_context()->add_class("filled");
    // Disabled while a report is being written or mailed, and when there is no support service to
    // write one.
    help->set_sensitive(!helpWorking_ && services_.support != nullptr);
    help->signal_clicked().connect([this] { writeReportAndMail(); });
    row->pack_start(*help, Gtk::PACK_SHRINK);
    // Offered only once a report exists, and kept when the mail step fails, so the user can still
    // find the file.
    if (reportPath_) {
      auto* reveal = Gtk::make_managed<Gtk::Button>(l10n.localInstallHelpRevealFile());
      setAccessibilityId(*reveal, queue_ids::kHelpReveal);
      reveal->get_style_context()->add_class("outlined");
      reveal->signal_clicked().connect([this] { revealReport(); });
      row->pack_start(*reveal, Gtk::PACK_SHRINK);
    }
    box->pack_start(*row, Gtk::PACK_SHRINK);
    return box;
  }

  // Runs two steps in turn: write the report, then open a mail link that is built from its path. A
  // failed report ends the chain with its own notice; a missing launcher, a refused launch and an
  // exception from the launch all end in `mailFailed`.
  void writeReportAndMail() {
    // The button turns insensitive only at the next idle rebuild, so the flag itself has to stop a
    // second click before then.
    if (helpWorking_ || !services_.support) return;
    helpWorking_ = true;
    scheduleRebuild();
    auto support = services_.support;
    auto launcher = services_.urlLauncher;
    auto task = task_;
    runAsync<std::string>(
        scope_, alive_, support->writeDebugReport(task),
        [this, support, launcher, task](std::string path) {
          // Stored before the mail step, so that the reveal button does not depend on the mail
          // program opening.
          reportPath_ = path;
          scheduleRebuild();
          std::string uri = support->buildMailtoUri(path, *task);
          if (!launcher) {
            mailFailed();
            return;
          }
          runAsync<bool>(
              scope_, alive_, launcher->launchUrl(uri),
              [this](bool opened) {
                if (!opened)
                  mailFailed();
                else
                  helpDone();
              },
              [this](std::exception_ptr) { mailFailed(); });
        },
        [this](std::exception_ptr) {
          helpDone();
          services_.showNotice(services_.l10n().localInstallHelpFileFailed());
        });
  }
  void mailFailed() {
    helpDone();
    services_.showNotice(services_.l10n().localInstallHelpMailFailed());
  }
  // Ends the help action on success and failure alike; while the flag stays set, the help button
  // remains disabled.
  void helpDone() {
    helpWorking_ = false;
    scheduleRebuild();
  }
  // A false result and an exception give the same notice. This leaves `helpWorking_` alone, so the
  // help button stays usable meanwhile.
  void revealReport() {
    if (!reportPath_ || !services_.support) return;
    auto support = services_.support;
    std::string path = *reportPath_;
    runAsync<bool>(
        scope_, alive_, support->revealInFileManager(path),
        [this](bool opened) {
          if (!opened) services_.showNotice(services_.l10n().localInstallHelpRevealFailed());
        },
        [this](std::exception_ptr) { services_.showNotice(services_.l10n().localInstallHelpRevealFailed()); });
  }

  DevSetupServices services_;
  TaskPtr task_;
  Gtk::Box head_{Gtk::ORIENTATION_VERTICAL, 10};
  LiveLogView logView_;
  // Empty until the user first uses the toggle, which is different from false.
  std::optional<bool> logExpanded_;
  std::optional<std::string> reportPath_;
  bool helpWorking_ = false;
  // Not owned here: points into `head_` while the task is running and is null otherwise.
  Gtk::ProgressBar* bar_ = nullptr;
  sigc::connection pulse_;
  // Passed to each `runAsync` call of this dialog. As the last members, these two are destroyed
  // before the state that the callbacks use.
  Alive alive_ = makeAlive();
  runtime::TaskScope scope_;
};

}  // namespace

// No owner keeps the pointer: the dialog deletes itself once hidden, so it must be presented and
// not stored.
void openInstallQueueDialog(Gtk::Widget* anchor, const DevSetupServices& services) {
  if (!services.queue) return;
  (new InstallQueueDialog(anchor, services))->present();
}

// Only the task is required; without a queue the details still open and simply follow the task
// alone.
void openInstallTaskDetails(Gtk::Widget* anchor, const DevSetupServices& services, TaskPtr task) {
  if (!task) return;
  (new InstallTaskDetailsDialog(anchor, services, std::move(task)))->present();
}

// The answer callback is left empty, so a caller that must wait for the user watches the returned
// dialog's hide signal.
SelfOwnedDialog* showDockerDesktopConfirmation(Gtk::Widget* anchor, const l10n::AppLocalizations& l10n) {
  // Bringing Docker Desktop forward is not possible here: both buttons close.
  return showConfirmation(anchor, queue_ids::kDockerConfirm, "dialog-information-symbolic",
                   l10n.localDockerDesktopConfirmTitle(), l10n.localDockerDesktopConfirmBody(),
                   l10n.localDockerDesktopConfirmOpen(), l10n.localDockerDesktopConfirmContinue(), {});
}

DownloadsToolbarButton::DownloadsToolbarButton(DevSetupServices services) : services_(std::move(services)) {
  ensureDevSetupStyles();
  setAccessibilityId(*this, queue_ids::kDownloadsButton);
  set_relief(Gtk::RELIEF_NONE);
  // The badge's count is no name.
  setIconButtonText(*this, services_.l10n().localInstallQueueTooltip());
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("folder-download-symbolic", Gtk::ICON_SIZE_BUTTON);
  box_.pack_start(*icon, Gtk::PACK_SHRINK);
  badge_.get_style_context()->add_class("dev-setup-pill");
  setAccessibilityId(badge_, queue_ids::kDownloadsBadge);
  // Keeps a `show_all` on the surrounding header from revealing an empty badge; `refresh` alone
  // decides whether it shows.
  badge_.set_no_show_all(true);
  box_.pack_start(badge_, Gtk::PACK_SHRINK);
  add(box_);
  signal_clicked().connect([this] { openInstallQueueDialog(this, services_); });
  // Without a queue the button still works as a widget, but the badge stays hidden and a click
  // opens nothing.
  if (services_.queue) queueChanged_ = services_.queue->signalChanged().connect([this] { refresh(); });
  refresh();
}

// The slot holds a raw `this`, and the queue can outlive the button.
DownloadsToolbarButton::~DownloadsToolbarButton() { queueChanged_.disconnect(); }

std::string DownloadsToolbarButton::badgeText() const { return badge_.get_visible() ? badge_.get_text() : ""; }

// Active tasks take precedence over failed ones: two active and one failed show "2", none active
// and one failed show "!", and neither hides the badge.
void DownloadsToolbarButton::refresh() {
  // Built by append: g++ 12 warns falsely (-Wrestrict) on assigning a one-character literal
  // to a string that may hold a number.
  std::string text;
  if (services_.queue) {
    auto active = services_.queue->activeCount();
    if (active > 0) {
      text.append(std::to_string(active));
    } else if (services_.queue->hasFailedTasks()) {
      text.push_back('!');
    }
  }
  badge_.set_text(text);
  badge_.set_visible(!text.empty());
  // Removed on each pass, so a badge that goes from "!" back to a number loses the warning colour.
  badge_.get_style_context()->remove_class("warning");
  if (text == "!") badge_.get_style_context()->add_class("warning");
}

}  // namespace lumora::ui::dev_setup
