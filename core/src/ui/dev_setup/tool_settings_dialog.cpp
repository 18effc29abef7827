/*
 * Shows what is known about one tool and offers its actions: configuring, listing versions,
 * uninstalling and previewing the install steps. The settings dialog keeps its own copy of the
 * tool's status, refreshes it from the shared snapshot, and redraws itself when the snapshot or
 * the install queue changes. The uninstall and Git configuration are left to the caller's
 * callbacks, which run after the dialog has been hidden. Versions and install plans are loaded
 * before their dialogs are created, so these tasks run detached from the dialog that asked and
 * report a failure as a notice.
 */
#include "ui/dev_setup/tool_settings_dialog.h"

#include <glibmm/main.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/spinner.h>

#include "l10n/local_client_messages.h"
#include "runtime/text.h"
#include "ui/accessibility.h"
#include "ui/dev_setup/dev_setup_widgets.h"

namespace lumora::ui::dev_setup {

using l10n::LocalClientMessages;
using tools::DeveloperToolStatus;

namespace {

// A key without a translated name is shown as it is, so an editor added later still gets a
// readable row.
std::string editorName(const l10n::AppLocalizations& l10n, const std::string& key) {
  if (key == "code") return l10n.localToolExtensionEditorVscode();
  if (key == "cursor") return l10n.localToolExtensionEditorCursor();
  if (key == "antigravity") return l10n.localToolExtensionEditorAntigravity();
  if (key == "code-server") return l10n.localToolExtensionEditorCodeServer();
  return key;
}

// An installed editor with a known path gets two lines, the status and the path. A state other
// than "installed" or "missing" reads as unavailable.
std::string editorState(const l10n::AppLocalizations& l10n, const ExtensionEditorRow& row) {
  if (row.state == "installed") {
    std::string text = l10n.localToolExtensionStatusInstalled();
    if (row.cliPath) text += "\n" + *row.cliPath;
    return text;
  }
  return row.state == "missing" ? l10n.localToolExtensionStatusMissing() : l10n.localToolExtensionStatusUnavailable();
}

// Returns a managed button that the container it is packed into will own. run is called without a
// test at each click, so it must not be empty.
Gtk::Widget* actionRow(const std::string& id, const std::string& title, const std::string& subtitle,
                       const char* iconName, bool sensitive, std::function<void()> run) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->get_style_context()->add_class("outlined");
  setAccessibilityId(*button, id);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->pack_start(*makeLabel(title, "dev-setup-card-name"), Gtk::PACK_SHRINK);
  texts->pack_start(*makeLabel(subtitle, "secondary"), Gtk::PACK_SHRINK);
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  button->add(*row);
  button->set_sensitive(sensitive);
  button->signal_clicked().connect(std::move(run));
  return button;
}

class ToolSettingsDialog : public SelfOwnedDialog {
 public:
  ToolSettingsDialog(Gtk::Widget* anchor, DevSetupServices services, DeveloperToolStatus status,
                     ToolSettingsCallbacks callbacks)
      : SelfOwnedDialog(anchor, status.name),
        services_(std::move(services)),
        status_(std::move(status)),
        callbacks_(std::move(callbacks)) {
    setAccessibilityId(*this, settings_ids::kDialog);
    set_default_size(520, -1);
    // The dialog must never offer a change to a tool that the queue is changing, and must
    // show what the tool is now: both sources rebuild it.
    if (services_.queue) connections_.push_back(services_.queue->signalChanged().connect([this] { schedule(); }));
    if (auto notifier = services_.snapshotHolder()) {
      connections_.push_back(notifier->signalChanged().connect([this] {
        auto holder = services_.snapshotHolder();
        if (holder && holder->snapshot()) {
          // status_ is brought up to date before the redraw is scheduled. A tool that is missing
          // from the new snapshot keeps its last known status instead of emptying the dialog.
          if (const auto* fresh = holder->snapshot()->toolByExecutable(status_.executable)) status_ = *fresh;
        }
        schedule();
      }));
    }
    rebuild();
  }
  ~ToolSettingsDialog() override {
    // Destroying a sigc::connection does not disconnect it. Without this, a later change of the
    // queue or the snapshot, or the pending redraw, would call into a destroyed dialog.
    for (auto& connection : connections_) connection.disconnect();
    pending_.disconnect();
  }

 private:
  // Merges the changes of one loop turn into one redraw and keeps that redraw out of the signal's
  // own handler. Returning false removes the idle source, which allows the next one.
  void schedule() {
    if (pending_.connected()) return;
    pending_ = Glib::signal_idle().connect([this] {
      rebuild();
      return false;
    });
  }

  // Null means that the tool is free, either because there is no queue or because the queue has no
  // active task for it.
  tools::ToolInstallQueueService::TaskPtr activeTask() const {
    return services_.queue ? services_.queue->activeTaskFor(status_.executable) : nullptr;
  }

  // Redraws the whole content from status_ and the queue's current task. The widgets hold no state
  // of their own that has to survive, since clearBox() discards them all.
  void rebuild() {
    const auto& l10n = services_.l10n();
    clearBox(content());
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    head->pack_start(*makeToolIcon(status_, toolTint(status_), 36), Gtk::PACK_SHRINK);
    head->pack_start(*makeLabel(status_.name, "screen-title"), Gtk::PACK_EXPAND_WIDGET);
    auto* close = makeIconButton("window-close-symbolic", l10n.platformActionClose());
    setAccessibilityId(*close, settings_ids::kClose);
    close->signal_clicked().connect([this] { hide(); });
    head->pack_end(*close, Gtk::PACK_SHRINK);
    content().pack_start(*head, Gtk::PACK_SHRINK);

    const std::string hint = LocalClientMessages::localizedToolInstallHint(l10n, status_);
    content().pack_start(*makeLabel(hint, "secondary"), Gtk::PACK_SHRINK);
    if (status_.infoText && !runtime::trim(*status_.infoText).empty()) {
      std::string info = LocalClientMessages::localizedToolInfoText(l10n, status_);
      // The hint and the info text can come out the same; the info box is then left out so that
      // the sentence does not appear twice.
      if (info != hint) content().pack_start(*makeLabel(info, "dev-setup-info"), Gtk::PACK_SHRINK);
    }

    content().pack_start(*makeLabel(l10n.localToolSettingsInformationSection(), "dev-setup-category-title"),
                         Gtk::PACK_SHRINK);
    auto* version = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    version->pack_start(*makeLabel(l10n.localToolSettingsVersion(), "secondary", false), Gtk::PACK_SHRINK);
    version->pack_start(*makeLabel(LocalClientMessages::localizedToolVersionLabel(l10n, status_)),
                        Gtk::PACK_EXPAND_WIDGET);
    content().pack_start(*version, Gtk::PACK_SHRINK);
    // A path of nothing but spaces counts as none, so neither the path nor the button that reveals
    // it is drawn.
    if (status_.executablePath && !runtime::trim(*status_.executablePath).empty()) {
      content().pack_start(*makeLabel(l10n.localToolSettingsInstallPath(), "secondary"), Gtk::PACK_SHRINK);
      auto* pathRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto* path = makeLabel(*status_.executablePath, "dev-setup-mono");
      path->set_selectable(true);
      setAccessibilityId(*path, settings_ids::kPath);
      pathRow->pack_start(*path, Gtk::PACK_EXPAND_WIDGET);
      auto* reveal = Gtk::make_managed<Gtk::Button>(LocalClientMessages::openInFileManagerLabel(l10n));
      reveal->get_style_context()->add_class("outlined");
      setAccessibilityId(*reveal, settings_ids::kRevealPath);
      reveal->signal_clicked().connect([this] { revealPath(); });
      pathRow->pack_end(*reveal, Gtk::PACK_SHRINK);
      content().pack_start(*pathRow, Gtk::PACK_SHRINK);
    }

    auto editors = extensionEditorRows(status_);
    if (!editors.empty()) {
      content().pack_start(*makeLabel(l10n.localToolExtensionEditorsSection(), "dev-setup-category-title"),
                           Gtk::PACK_SHRINK);
      for (const auto& editor : editors) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
        auto* icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name("accessories-text-editor-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
        row->pack_start(*icon, Gtk::PACK_SHRINK);
        row->pack_start(*makeLabel(editorName(l10n, editor.key), nullptr, false), Gtk::PACK_SHRINK);
        auto* state = makeLabel(editorState(l10n, editor), editor.state == "installed" ? "success" : "muted");
        state->set_xalign(1);
        // Selectable when there is a path in the text, so that the user can copy it.
        state->set_selectable(editor.cliPath.has_value());
        row->pack_end(*state, Gtk::PACK_EXPAND_WIDGET);
        content().pack_start(*row, Gtk::PACK_SHRINK);
      }
    }

    const bool supportsUninstall =
        services_.workspace && services_.workspace->supportsToolUninstall(status_.executable);
    auto task = activeTask();
    // A running task is passed in here, and actions.enabled then sets the sensitivity of the
    // configure and uninstall rows below.
    const auto actions = toolSettingsActions(status_, supportsUninstall, task != nullptr);
    // The step preview is offered for each tool except the one with the extension key, and it
    // stays usable while a task runs because it changes nothing.
    const bool hasPlan = status_.executable != kExtensionKey;
    if (actions.configureGit || actions.manageVersions || actions.uninstall || hasPlan) {
      content().pack_start(*makeLabel(l10n.localSectionActions(), "dev-setup-category-title"), Gtk::PACK_SHRINK);
    }
    if (task) {
      auto* busy = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      busy->get_style_context()->add_class("dev-setup-badge");
      setAccessibilityId(*busy, settings_ids::kBusyHint);
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->start();
      busy->pack_start(*spinner, Gtk::PACK_SHRINK);
      busy->pack_start(
          *makeLabel(task->name() + " · " +
                     taskStatusLabel(l10n, task->status(), LocalClientMessages::toolIsStartAction(l10n, status_))),
          Gtk::PACK_EXPAND_WIDGET);
      content().pack_start(*busy, Gtk::PACK_SHRINK);
    }
    if (actions.configureGit || actions.manageVersions) {
      std::string subtitle =
          actions.configureGit ? l10n.localGitConfigureTitle() : l10n.localToolVersionsTitle(status_.name);
      // One row serves both cases, and Git comes first if both apply. The flag is captured by
      // value because actions is gone by the time of the click.
      bool git = actions.configureGit;
      content().pack_start(*actionRow(settings_ids::kConfigure, l10n.localActionConfigure(), subtitle,
                                      "emblem-system-symbolic", actions.enabled,
                                      [this, git] {
                                        if (git) {
                                          // Copied out before hide(), so that starting the Git
                                          // flow does not depend on this dialog still existing.
                                          // The versions branch leaves the dialog open and uses it
                                          // as the anchor.
                                          auto configure = callbacks_.configureGit;
                                          hide();
                                          if (configure) configure();
                                        } else {
                                          showToolVersions(this, services_, status_);
                                        }
                                      }),
                           Gtk::PACK_SHRINK);
    }
    if (actions.uninstall) {
      content().pack_start(*actionRow(settings_ids::kUninstall, l10n.localActionUninstall(),
                                      l10n.localToolUninstallDescription(status_.name), "user-trash-symbolic",
                                      actions.enabled, [this] { confirmUninstall(); }),
                           Gtk::PACK_SHRINK);
    }
    if (hasPlan) {
      auto* steps = Gtk::make_managed<Gtk::Button>(l10n.localToolStepsAction());
      steps->get_style_context()->add_class("text");
      steps->set_halign(Gtk::ALIGN_START);
      setAccessibilityId(*steps, settings_ids::kShowSteps);
      steps->signal_clicked().connect([this] { showToolPlanSteps(this, services_, status_, false); });
      content().pack_start(*steps, Gtk::PACK_SHRINK);
    }
    showContent();
  }

  // The path is copied because a snapshot change can replace status_ while the file manager is
  // being opened. The handler works on its own copy of services and reports only a refusal.
  void revealPath() {
    if (!services_.shell || !status_.executablePath) return;
    auto shell = services_.shell;
    std::string path = *status_.executablePath;
    auto services = services_;
    runAsync<bool>(scope_, alive_, shell->revealPathInFileManager(path), [services](bool opened) {
      if (!opened) services.showNotice(services.l10n().localToolOpenPathFailed());
    });
  }

  void confirmUninstall() {
    // Asked again at the click: the queue may have taken the tool since the last rebuild.
    if (activeTask()) return;
    const auto& l10n = services_.l10n();
    // The confirmation can outlast this dialog, so what the answer needs is copied now. The status
    // handed to uninstall is the one the user was asked about, even if a newer one has arrived
    // since.
    std::weak_ptr<int> alive = alive_;
    auto uninstall = callbacks_.uninstall;
    auto status = status_;
    auto* confirm = showConfirmation(this, settings_ids::kUninstallConfirm, "user-trash-symbolic",
                                     l10n.localToolUninstallConfirmTitle(status_.name),
                                     l10n.localToolUninstallConfirmBody(status_.name), l10n.platformActionCancel(),
                                     l10n.localActionUninstall(), [this, alive, uninstall, status](bool confirmed) {
                                       if (!confirmed) return;
                                       // Hiding needs the dialog and is skipped when it has gone;
                                       // the confirmed uninstall goes ahead in both cases, since
                                       // it uses the captured copies.
                                       if (!alive.expired()) hide();
                                       if (uninstall) uninstall(status);
                                     });
    auto* steps = Gtk::make_managed<Gtk::Button>(l10n.localToolStepsAction());
    steps->get_style_context()->add_class("text");
    setAccessibilityId(*steps, std::string(settings_ids::kUninstallConfirm) + "-steps");
    auto services = services_;
    steps->signal_clicked().connect(
        [confirm, services, status] { showToolPlanSteps(confirm, services, status, true); });
    confirm->buttons().pack_start(*steps, Gtk::PACK_SHRINK);
    // Moves the button to the front of the row, before the buttons the confirmation already has.
    confirm->buttons().reorder_child(*steps, 0);
    confirm->show_all();
  }

  DevSetupServices services_;
  // A copy, not a reference into the snapshot, because snapshots are replaced while the dialog is
  // open.
  DeveloperToolStatus status_;
  ToolSettingsCallbacks callbacks_;
  std::vector<sigc::connection> connections_;
  sigc::connection pending_;
  // Declared after the data, so the token expires before the other fields are destroyed.
  Alive alive_ = makeAlive();
  runtime::TaskScope scope_;
};

}  // namespace

void showToolSettings(Gtk::Widget* anchor, const DevSetupServices& services, DeveloperToolStatus status,
                      ToolSettingsCallbacks callbacks) {
  (new ToolSettingsDialog(anchor, services, std::move(status), std::move(callbacks)))->present();
}

void showToolVersions(Gtk::Widget* anchor, const DevSetupServices& services, const DeveloperToolStatus& status,
                      std::function<void()> opened) {
  // Returns silently, without a notice and without calling opened, when there is no workspace or
  // the tool has no versions dialog.
  if (!services.workspace || !versionsDialogApplies(status)) return;
  // The versions are loaded before the dialog opens; the anchor may be gone by then.
  auto parent = std::make_shared<WindowRef>(anchor);
  auto workspace = services.workspace;
  // Detached, so closing the dialog that asked does not stop the load. The handler asks parent for
  // the window only at the moment the new dialog is created.
  runAsync<std::vector<std::string>>(
      detachedScope(), detachedAlive(), workspace->loadManagedToolVersions(status),
      [services, status, opened, parent](std::vector<std::string> versions) {
        const auto& l10n = services.l10n();
        auto* dialog = new SelfOwnedDialog(parent->get(), l10n.localToolVersionsTitle(status.name));
        setAccessibilityId(*dialog, settings_ids::kVersionsDialog);
        dialog->set_default_size(420, -1);
        dialog->content().pack_start(*makeLabel(l10n.localToolVersionsTitle(status.name), "screen-title"),
                                     Gtk::PACK_SHRINK);
        dialog->content().pack_start(
            *makeLabel(LocalClientMessages::localizedToolInstallHint(l10n, status), "secondary"), Gtk::PACK_SHRINK);
        if (versions.empty()) {
          dialog->content().pack_start(*makeLabel(l10n.localToolVersionsNoneInstalled(), "dev-setup-card-name"),
                                       Gtk::PACK_SHRINK);
          auto* empty = makeLabel(l10n.localToolVersionsEmpty(), "dev-setup-info");
          setAccessibilityId(*empty, settings_ids::kVersionsEmpty);
          dialog->content().pack_start(*empty, Gtk::PACK_SHRINK);
        } else {
          dialog->content().pack_start(*makeLabel(l10n.localToolVersionsInstalledHeading(), "dev-setup-card-name"),
                                       Gtk::PACK_SHRINK);
          auto* chips = Gtk::make_managed<Gtk::FlowBox>();
          chips->set_selection_mode(Gtk::SELECTION_NONE);
          for (const auto& version : versions) {
            auto* chip = makeLabel(version, "dev-setup-pill", false);
            // The chips share one id, so a lookup by id does not tell the versions apart; their
            // text does.
            setAccessibilityId(*chip, settings_ids::kVersionChip);
            chips->add(*chip);
          }
          dialog->content().pack_start(*chips, Gtk::PACK_SHRINK);
        }
        auto* close = Gtk::make_managed<Gtk::Button>(l10n.platformActionClose());
        // The dialog owns this button, so the bare pointer is valid for as long as a click can
        // happen.
        close->signal_clicked().connect([dialog] { dialog->hide(); });
        dialog->buttons().pack_start(*close, Gtk::PACK_SHRINK);
        dialog->present();
        // Runs after the dialog has been presented; a failed load shows the notice and never calls
        // it.
        if (opened) opened();
      },
      [services](std::exception_ptr) { services.showNotice(services.l10n().localStatusLoadFailed()); });
}

// Lists a plan that is already loaded. The plan is read only during this call and the close
// handler keeps just the dialog, so a temporary may be passed, as showToolPlanSteps() does.
void showPlanSteps(Gtk::Widget* anchor, const l10n::AppLocalizations& l10n, const std::string& title,
                   const tools::InstallPlan& plan) {
  auto* dialog = new SelfOwnedDialog(anchor, l10n.localToolStepsTitle(title));
  setAccessibilityId(*dialog, settings_ids::kStepsDialog);
  dialog->set_default_size(760, 560);
  dialog->content().pack_start(*makeLabel(l10n.localToolStepsTitle(title), "screen-title"), Gtk::PACK_SHRINK);
  dialog->content().pack_start(*makeLabel(l10n.localToolStepsIntro(), "secondary"), Gtk::PACK_SHRINK);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  // An empty plan still opens the dialog, with a line saying that there are no steps.
  if (plan.empty()) {
    auto* none = makeLabel(l10n.localToolStepsNone(), "dev-setup-info");
    setAccessibilityId(*none, settings_ids::kStepsEmpty);
    list->pack_start(*none, Gtk::PACK_SHRINK);
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& step = plan[i];
    // Steps are numbered from 1 in the heading as well as in the ids: index 0 gives "1. " before
    // the label and an id ending in 1, and its script's id ends in the same number.
    const std::string number = std::to_string(i + 1);
    std::string runner;
    switch (stepRunner(step)) {
      case StepRunner::user:
        runner = l10n.localToolStepsRunsAsUser();
        break;
      case StepRunner::root:
        runner = l10n.localToolStepsRunsAsRoot();
        break;
      case StepRunner::homebrewRoutine:
        runner = l10n.localToolStepsRunsHomebrew();
        break;
    }
    auto* head = makeLabel(number + ". " + step.label + " — " + runner, "dev-setup-card-name");
    setAccessibilityId(*head, settings_ids::kStepPrefix + number);
    // Steps that run as root stand out through the warning style, in addition to the words in the
    // heading.
    if (stepRunner(step) == StepRunner::root) head->get_style_context()->add_class("warning");
    list->pack_start(*head, Gtk::PACK_SHRINK);
    // A step without a script gets its heading and no empty frame below it.
    if (!step.script.empty()) {
      // A selectable label sizes itself to the whole script, which a text view in a scrolled
      // list does not.
      auto* view = makeLabel(step.script, "dev-setup-mono");
      view->set_selectable(true);
      // Scripts contain long runs without spaces, such as paths. The list does not scroll
      // sideways, so lines have to be able to break at any character.
      view->set_line_wrap_mode(Pango::WRAP_CHAR);
      view->set_valign(Gtk::ALIGN_START);
      setAccessibilityId(*view, settings_ids::kScriptPrefix + number);
      auto* frame = Gtk::make_managed<Gtk::Box>();
      frame->get_style_context()->add_class("dev-setup-info");
      frame->pack_start(*view, Gtk::PACK_EXPAND_WIDGET);
      list->pack_start(*frame, Gtk::PACK_SHRINK);
    }
  }
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Scrolls vertically only: the width follows the dialog and long plans run on downwards.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->add(*list);
  dialog->content().pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  auto* close = Gtk::make_managed<Gtk::Button>(l10n.platformActionClose());
  close->signal_clicked().connect([dialog] { dialog->hide(); });
  dialog->buttons().pack_start(*close, Gtk::PACK_SHRINK);
  dialog->present();
  // Focus on a script would select all of it.
  close->grab_focus();
}

void showToolPlanSteps(Gtk::Widget* anchor, const DevSetupServices& services, const DeveloperToolStatus& status,
                       bool uninstall) {
  if (!services.workspace) return;
  // The uninstall steps are available at once, so the dialog opens within this call and can use
  // the anchor directly. The install steps are loaded asynchronously further down.
  if (uninstall) {
    showPlanSteps(anchor, services.l10n(), status.name,
                  services.workspace->previewUninstallationSteps(status.executable));
    return;
  }
  // The caller's status is a reference that may not last until the plan arrives, so the handler
  // gets its own copy of the name.
  std::string name = status.name;
  // Over the dialog that asked, when it is still there once the plan is loaded.
  auto parent = std::make_shared<WindowRef>(anchor);
  runAsync<tools::InstallPlan>(
      detachedScope(), detachedAlive(), services.workspace->previewInstallationSteps(status.executable),
      [services, name, parent](tools::InstallPlan plan) { showPlanSteps(parent->get(), services.l10n(), name, plan); },
      [services](std::exception_ptr) { services.showNotice(services.l10n().localStatusLoadFailed()); });
}

}  // namespace lumora::ui::dev_setup
