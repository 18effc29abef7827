/*
 * Drives two self-deleting dialogs: one follows a running install session, the other shows the Git
 * identity and token. Progress events leave the session's stream one at a time, are stored in the
 * dialog's fields, and at most one redraw per loop turn copies those fields to the widgets. Work
 * that may finish after its dialog has gone carries a weak liveness token and checks it before
 * touching the dialog. The Git flow chains the two: the session dialog ends, the Git panel opens,
 * and closing that panel inspects git again and merges the result into the shared snapshot.
 */
#include "ui/dev_setup/session_dialogs.h"

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <algorithm>
#include <chrono>

#include "l10n/local_client_messages.h"
#include "ui/accessibility.h"
#include "ui/dev_setup/install_queue_dialogs.h"

namespace lumora::ui::dev_setup {

using tools::DeveloperToolInstallState;
using tools::ToolInstallProgress;

namespace {

// The opened log's height limit: up to it, the log is as tall as its lines.
constexpr int kLogMaxHeight = 260;

// The parameters are taken by value because they must live in the coroutine's frame across each
// wait. The token is tested after the wait and before onEvent, since the dialog that onEvent
// points into may have been destroyed meanwhile.
runtime::Task<void> pumpSession(runtime::EventStream<ToolInstallProgress> stream, std::weak_ptr<int> alive,
                                std::function<void(const ToolInstallProgress&)> onEvent) {
  while (auto event = co_await stream.next()) {
    if (alive.expired()) co_return;
    onEvent(*event);
  }
}

// The switch has no default, so a compiler that checks enum switches can point at a status added
// later. Until it has a case, such a value gets the empty string below.
std::string stepStatusLabel(const l10n::AppLocalizations& l10n, tools::InstallProgressStepStatus status) {
  using S = tools::InstallProgressStepStatus;
  switch (status) {
    case S::pending:
      return l10n.localToolCheckStatusPending();
    case S::running:
      return l10n.localStepStatusRunning();
    case S::done:
      return l10n.localInstallQueueStatusSuccess();
    case S::failed:
      return l10n.localInstallQueueStatusFailure();
    case S::skipped:
      return l10n.localStepStatusSkipped();
  }
  return {};
}

}  // namespace

// Builds the widgets once, fills them through rebuild(), and only then starts reading events. The
// title goes to the base without a move because the heading needs it again.
SessionProgressDialog::SessionProgressDialog(Gtk::Widget* anchor, const DevSetupServices& services, std::string title,
                                             tools::ToolInstallSession session, bool dismissible,
                                             std::function<void(bool)> finished)
    : SelfOwnedDialog(anchor, title, dismissible),
      services_(services),
      session_(std::move(session)),
      finished_(std::move(finished)) {
  setAccessibilityId(*this, session_ids::kProgressDialog);
  set_default_size(520, -1);
  const auto& l10n = services_.l10n();
  content().pack_start(*makeLabel(title, "screen-title"), Gtk::PACK_SHRINK);
  message_.set_xalign(0);
  message_.set_line_wrap(true);
  message_.get_style_context()->add_class("secondary");
  setAccessibilityId(message_, session_ids::kMessage);
  content().pack_start(message_, Gtk::PACK_SHRINK);
  setAccessibilityId(bar_, session_ids::kBar);
  bar_.set_show_text(true);
  // rebuild() decides whether the bar, the spinner, the log and the cancel button are visible.
  // Without no-show-all, a show_all() on the dialog would reveal them whatever the session's
  // state.
  bar_.set_no_show_all(true);
  content().pack_start(bar_, Gtk::PACK_SHRINK);
  spinner_.set_no_show_all(true);
  content().pack_start(spinner_, Gtk::PACK_SHRINK);
  content().pack_start(steps_box_, Gtk::PACK_SHRINK);
  logToggle_.get_style_context()->add_class("text");
  logToggle_.set_halign(Gtk::ALIGN_START);
  setAccessibilityId(logToggle_, session_ids::kLogToggle);
  logToggle_.signal_clicked().connect([this] {
    logExpanded_ = !logExpanded_;
    rebuild();
  });
  content().pack_start(logToggle_, Gtk::PACK_SHRINK);
  logView_.set_propagate_natural_height(true);
  logView_.set_max_content_height(kLogMaxHeight);
  setAccessibilityId(logView_, session_ids::kLog);
  logView_.set_no_show_all(true);
  content().pack_start(logView_, Gtk::PACK_EXPAND_WIDGET);

  cancel_.set_label(l10n.platformActionCancel());
  cancel_.get_style_context()->add_class("outlined");
  setAccessibilityId(cancel_, session_ids::kCancel);
  cancel_.set_no_show_all(true);
  cancel_.signal_clicked().connect([this] {
    std::weak_ptr<int> alive = alive_;
    confirmInstallCancel(this, services_.l10n(), get_title(), [this, alive](bool confirmed) {
      // The question can stay open while the session ends or this dialog goes away. The token must
      // be tested before terminal_, which is a member and gone with the dialog.
      if (!confirmed || alive.expired() || terminal_) return;
      // Cancelling is a request: the dialog goes on as running, with the button greyed out, until
      // the stream delivers a terminal state.
      cancelRequested_ = true;
      if (session_.requestCancel) session_.requestCancel();
      rebuild();
    });
  });
  buttons().pack_start(cancel_, Gtk::PACK_SHRINK);
  primary_.get_style_context()->add_class("filled");
  setAccessibilityId(primary_, session_ids::kPrimary);
  primary_.signal_clicked().connect([this] {
    if (terminal_) hide();
  });
  buttons().pack_start(primary_, Gtk::PACK_SHRINK);
  rebuild();

  std::weak_ptr<int> alive = alive_;
  scope_.spawn(pumpSession(session_.progress, alive, [this](const ToolInstallProgress& event) { onEvent(event); }));
}

SessionProgressDialog::~SessionProgressDialog() {
  // The pending handler holds a bare this, without a token, so it has to be disconnected before
  // the fields go.
  pendingRebuild_.disconnect();
  // Covers a dialog destroyed without a report. reported_ is shared with finishWith() and
  // on_hide() and set before the call, so finished_ runs once whichever of the three comes first.
  if (!reported_ && finished_) {
    reported_ = true;
    finished_(terminal_ == DeveloperToolInstallState::success);
  }
}

void SessionProgressDialog::onEvent(const ToolInstallProgress& event) {
  if (!event.message.empty()) log_.push_back({event.message, event.state, std::chrono::system_clock::now()});
  // A non-empty list replaces the known steps as a whole. An event without steps, such as a plain
  // log line, leaves the last list standing.
  if (!event.steps.empty()) steps_ = event.steps;
  // Several events may carry this request; the flag keeps the confirmation from opening again for
  // the same session.
  if (event.needsDockerDesktopConfirmation() && !dockerShown_) {
    dockerShown_ = true;
    showDockerDesktopConfirmation(this, services_.l10n());
  }
  if (tools::isTerminal(event.state)) {
    terminal_ = event.state;
    // Nothing runs any more that closing could break: Escape and the window's close work.
    setDismissible(true);
    if (event.state == DeveloperToolInstallState::success) {
      // Closes itself once the finished state has been drawn.
      std::weak_ptr<int> alive = alive_;
      // This idle handler is not kept in a connection that the destructor could drop, so the token
      // protects it instead. If the user closes the dialog first, on_hide() has already reported
      // success.
      Glib::signal_idle().connect_once([this, alive] {
        if (!alive.expired()) finishWith(true);
      });
    }
  }
  scheduleRebuild();
}

// Events come a line at a time: the dialog is brought up to date once per loop turn.
void SessionProgressDialog::scheduleRebuild() {
  // The connection counts as connected until its handler returns false. Twenty events in one turn
  // therefore lead to one rebuild, which reads the fields as the last event left them.
  if (pendingRebuild_.connected()) return;
  pendingRebuild_ = Glib::signal_idle().connect([this] {
    rebuild();
    return false;
  });
}

void SessionProgressDialog::finishWith(bool succeeded) {
  if (!reported_ && finished_) {
    reported_ = true;
    // The callback is copied and reported_ set before hide(): on_hide() then does not report a
    // second time, and nothing after hide() needs a member of this dialog.
    auto finished = finished_;
    hide();
    finished(succeeded);
    return;
  }
  hide();
}

void SessionProgressDialog::on_hide() {
  SelfOwnedDialog::on_hide();
  if (!reported_ && finished_) {
    reported_ = true;
    auto finished = finished_;
    // An empty terminal_ compares unequal to success, so a dialog closed while the session still
    // runs reports false, as does one closed after a failure.
    finished(terminal_ == DeveloperToolInstallState::success);
  }
}

// Derives the widgets' state from the fields alone, so it can be called at any time and in any
// order with the events.
void SessionProgressDialog::rebuild() {
  const auto& l10n = services_.l10n();
  message_.set_text(log_.empty() ? l10n.localInstallPreparing()
                                 : l10n::LocalClientMessages::localizedProgressLine(l10n, log_.back().message));
  const bool running = !terminal_;
  // A known step list gives a measurable share, shown in the bar. Without one the spinner stands
  // in, and it stops as soon as the session is terminal.
  if (!steps_.empty()) {
    bar_.show();
    spinner_.hide();
    spinner_.stop();
    int percent = finishedStepPercent(steps_);
    // Divided by a floating-point 100: 40 percent gives 0.4, where an integer division would give
    // 0 for everything below 100.
    bar_.set_fraction(percent / 100.0);
    bar_.set_text(std::to_string(percent) + " %");
  } else {
    bar_.hide();
    spinner_.set_visible(running);
    if (running)
      spinner_.start();
    else
      spinner_.stop();
  }
  // stepsShown_ starts without a value, which differs from any list, so the first pass draws even
  // an empty one. Later passes recreate the rows only after a change, not for each log line.
  if (stepsShown_ != steps_) {
    stepsShown_ = steps_;
    rebuildSteps();
  }
  logToggle_.set_label(logExpanded_ ? l10n.localInstallLogHide()
                                    : l10n.localInstallLogShow(static_cast<long long>(log_.size())));
  logView_.set_visible(logExpanded_);
  // A closed log is not kept up to date. Opening it calls rebuild(), which catches up with the
  // lines that came in meanwhile.
  if (logExpanded_) logView_.sync(log_);
  // Offered only while the session runs and when it came with a way to cancel it.
  cancel_.set_visible(running && static_cast<bool>(session_.requestCancel));
  cancel_.set_sensitive(!cancelRequested_);
  primary_.set_label(running ? l10n.localActionRunning() : l10n.platformActionClose());
  primary_.set_sensitive(!running);
}

void SessionProgressDialog::rebuildSteps() {
  const auto& l10n = services_.l10n();
  clearBox(steps_box_);
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    // The ids count from 1: the row for index 0 ends in "step-1".
    setAccessibilityId(*row, session_ids::kStepPrefix + std::to_string(i + 1));
    row->pack_start(*makeLabel(steps_[i].label), Gtk::PACK_EXPAND_WIDGET);
    row->pack_end(*makeLabel(stepStatusLabel(l10n, steps_[i].status), "secondary", false), Gtk::PACK_SHRINK);
    steps_box_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  steps_box_.show_all();
}

// ---- Git set-up --------------------------------------------------------------------------------

namespace {

struct GitPanelState {
  tools::GitIdentity identity;
  workspace::GitConnectionStatus token;
};

// Holds its own shared pointer so that the workspace outlives the waits. An exception in any of
// the three calls loses the whole result, the identity included, and ends in the caller's error
// handler.
runtime::Task<GitPanelState> loadGitPanel(std::shared_ptr<workspace::DeveloperWorkspaceService> workspace) {
  GitPanelState state;
  state.identity = co_await workspace->loadGitIdentity();
  auto stored = co_await workspace->loadLocalGitAccessToken();
  std::string token = stored.value_or(std::string());
  std::string missing;
  state.token = co_await workspace->inspectGitToken(std::move(token), std::move(missing));
  co_return state;
}

// Returns nothing: the panel reads the outcome back through loadGitPanel(). The token is stored
// locally only if the caller asked for it and the service returned one.
runtime::Task<void> ensureGitToken(std::shared_ptr<workspace::DeveloperWorkspaceService> workspace, bool storeLocally) {
  auto result = co_await workspace->ensureNativeAppGitToken();
  if (storeLocally && result.token) {
    std::string token = *result.token;
    co_await workspace->storeGitAccessTokenLocally(std::move(token));
  }
}

// Shows the identity and the state of the token, and redraws all of its content whenever loading
// starts or ends. The closed callback runs from the destructor, so it must not use the dialog.
class GitSetupDialog : public SelfOwnedDialog {
 public:
  GitSetupDialog(Gtk::Widget* anchor, DevSetupServices services, std::function<void()> closed)
      : SelfOwnedDialog(anchor, services.l10n().localGitConfigureTitle()),
        services_(std::move(services)),
        closed_(std::move(closed)) {
    setAccessibilityId(*this, session_ids::kGitSetupDialog);
    set_default_size(520, -1);
    auto* close = Gtk::make_managed<Gtk::Button>(services_.l10n().platformActionClose());
    setAccessibilityId(*close, session_ids::kGitClose);
    close->get_style_context()->add_class("filled");
    close->signal_clicked().connect([this] { hide(); });
    buttons().pack_start(*close, Gtk::PACK_SHRINK);
    rebuild();
    load();
  }
  ~GitSetupDialog() override {
    if (closed_) closed_();
  }

 private:
  void load() {
    // state_ is kept during a reload, so the name and e-mail stay on screen while the token part
    // shows the spinner.
    loading_ = true;
    rebuild();
    runAsync<GitPanelState>(
        scope_, alive_, loadGitPanel(services_.workspace),
        [this](GitPanelState state) {
          loading_ = false;
          state_ = std::move(state);
          rebuild();
        },
        [this](std::exception_ptr) {
          loading_ = false;
          // After a failure nothing old is shown: the identity reads as not set and the token line
          // says that loading failed.
          state_.reset();
          rebuild();
        });
  }

  void checkToken() {
    loading_ = true;
    rebuild();
    const bool store = !services_.user().email.empty();
    // Success and failure both go on to load(), which shows what is really stored. loading_ stays
    // true from here on, and the check button is not drawn meanwhile, so a second check cannot be
    // started.
    runAsync(
        scope_, alive_, ensureGitToken(services_.workspace, store), [this] { load(); },
        [this](std::exception_ptr) { load(); });
  }

  void rebuild() {
    const auto& l10n = services_.l10n();
    clearBox(content());
    content().pack_start(*makeLabel(l10n.localGitConfigureTitle(), "screen-title"), Gtk::PACK_SHRINK);
    const std::string root = services_.workspace ? services_.workspace->workspaceRoot() : std::string();
    const bool configured = state_ && state_->identity.isConfigured();
    auto* body = makeLabel(configured ? l10n.localGitConfiguredBody(root) : l10n.localGitNotConfiguredBody(root));
    setAccessibilityId(*body, session_ids::kGitBody);
    content().pack_start(*body, Gtk::PACK_SHRINK);
    auto value = [&l10n](const std::string& text) { return text.empty() ? l10n.localValueNotSet() : text; };
    content().pack_start(*makeLabel(value(state_ ? state_->identity.name : ""), "dev-setup-card-name"),
                         Gtk::PACK_SHRINK);
    content().pack_start(*makeLabel(value(state_ ? state_->identity.email : ""), "secondary"), Gtk::PACK_SHRINK);

    auto* panel = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    panel->get_style_context()->add_class("dev-setup-info");
    if (loading_) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->start();
      row->pack_start(*spinner, Gtk::PACK_SHRINK);
      auto* checking = makeLabel(l10n.localGitTokenChecking());
      setAccessibilityId(*checking, session_ids::kGitTokenStatus);
      row->pack_start(*checking, Gtk::PACK_EXPAND_WIDGET);
      panel->pack_start(*row, Gtk::PACK_SHRINK);
    } else {
      const bool valid = state_ && state_->token.isValid;
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto* dot = Gtk::make_managed<Gtk::Image>();
      dot->set_from_icon_name(valid ? "emblem-ok-symbolic" : "dialog-warning-symbolic", Gtk::ICON_SIZE_BUTTON);
      dot->get_style_context()->add_class(valid ? "success" : "warning");
      row->pack_start(*dot, Gtk::PACK_SHRINK);
      std::string message =
          state_ && !state_->token.message.empty() ? state_->token.message : l10n.localStatusLoadFailed();
      auto* status = makeLabel(message);
      setAccessibilityId(*status, session_ids::kGitTokenStatus);
      row->pack_start(*status, Gtk::PACK_EXPAND_WIDGET);
      auto* check = Gtk::make_managed<Gtk::Button>(l10n.localActionCheck());
      setAccessibilityId(*check, session_ids::kGitTokenCheck);
      check->get_style_context()->add_class("outlined");
      check->set_sensitive(static_cast<bool>(services_.workspace));
      check->signal_clicked().connect([this] {
        // checkToken() redraws the content and thereby destroys the button being clicked. Waiting
        // for an idle turn lets the click handler return first.
        Glib::signal_idle().connect_once([this, alive = std::weak_ptr<int>(alive_)] {
          if (!alive.expired()) checkToken();
        });
      });
      row->pack_end(*check, Gtk::PACK_SHRINK);
      panel->pack_start(*row, Gtk::PACK_SHRINK);
      if (state_) {
        std::string validity;
        // The order matters: validity means something only for a token that exists, and the expiry
        // only for a valid one.
        if (!state_->token.hasToken) {
          validity = l10n.localTokenNotStored();
        } else if (!state_->token.isValid) {
          validity = l10n.localTokenInvalidOrExpired();
        } else if (!state_->token.expiresAt) {
          validity = l10n.localTokenExpiryUnavailable();
        } else {
          // Computed at the time of drawing and not updated afterwards. An expiry two hours ahead
          // gives 7,200,000 ms.
          auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*state_->token.expiresAt -
                                                                                 std::chrono::system_clock::now());
          validity = l10n::LocalClientMessages::tokenValidityLabel(l10n, remaining);
        }
        auto* validFor = makeLabel(l10n.localTokenValidFor(validity), "secondary");
        setAccessibilityId(*validFor, session_ids::kGitTokenValidity);
        panel->pack_start(*validFor, Gtk::PACK_SHRINK);
      }
    }
    content().pack_start(*panel, Gtk::PACK_SHRINK);
    showContent();
  }

  DevSetupServices services_;
  std::function<void()> closed_;
  // Empty until the first load has finished, and again after a failed one.
  std::optional<GitPanelState> state_;
  bool loading_ = false;
  // Declared last and so destroyed first: the token expires while the other fields still exist.
  Alive alive_ = makeAlive();
  runtime::TaskScope scope_;
};

}  // namespace

void showGitSetupDialog(Gtk::Widget* anchor, const DevSetupServices& services, std::function<void()> closed) {
  (new GitSetupDialog(anchor, services, std::move(closed)))->present();
}

// Each stage starts the next from its closing callback, so the later stages run long after this
// function has returned and work on copies of services, user and done.
void configureGit(Gtk::Widget* anchor, const DevSetupServices& services, std::function<void()> done) {
  const auto& l10n = services.l10n();
  const auto user = services.user();
  // Both values are needed; a user with a name but no e-mail gets the notice and no session.
  if (user.name.empty() || user.email.empty()) {
    services.showNotice(l10n.localGitIdentityMissing());
    if (done) done();
    return;
  }
  if (!services.workspace) return;
  auto session = services.workspace->configureGitIdentitySession(user.email, user.email, user.name);
  auto refresh = [services, user, done] {
    // The window (and its snapshot) may have gone while the dialogs were open.
    auto notifier = services.snapshotHolder();
    if (notifier == nullptr || notifier->isDisposed() || !notifier->snapshot()) {
      if (done) done();
      return;
    }
    // Errors are dropped: the snapshot stays as it was.
    runAsync<workspace::DeveloperWorkspaceSnapshot>(
        detachedScope(), detachedAlive(),
        services.workspace->refreshGitToolStatus(*notifier->snapshot(), std::optional<tools::GitIdentity>(user)),
        [weak = services.notifier, done](workspace::DeveloperWorkspaceSnapshot fresh) {
          const auto* git = fresh.toolByExecutable("git");
          auto notifier = weak.lock();
          if (git != nullptr && notifier != nullptr && !notifier->isDisposed()) {
            // Copied because git points into fresh, which ends with this handler.
            tools::DeveloperToolStatus status = *git;
            // Only git's entry is replaced. fresh was built from a snapshot taken before the
            // inspection, so storing it whole would undo changes made to other tools in the
            // meantime.
            notifier->updateSnapshot([status](workspace::DeveloperWorkspaceSnapshot snapshot) {
              for (auto& tool : snapshot.tools) {
                if (tool.executable == status.executable) tool = status;
              }
              return snapshot;
            });
          }
          if (done) done();
        },
        [done](std::exception_ptr) {
          if (done) done();
        });
  };
  auto* dialog =
      new SessionProgressDialog(anchor, services, l10n.localGitConfigureTitle(), std::move(session), false,
                                [services, refresh](bool) { showGitSetupDialog(nullptr, services, refresh); });
  dialog->present();
}

}  // namespace lumora::ui::dev_setup
