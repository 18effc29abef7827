/*
 * Runs a check of the developer tools and shows its progress as one row per tool. Each run has its
 * own stream and its own liveness token; starting again cancels the stream and replaces the token,
 * which cuts the earlier run off from the view. Progress events update the bar and the changed
 * rows. The final event is passed on at once to one callback and, after a short pause, to another,
 * while a run that ends without it shows the error box with the retry button.
 */
#include "ui/dev_setup/tool_check_view.h"

#include <gtkmm/scrolledwindow.h>

#include <chrono>

#include "runtime/loop.h"
#include "ui/accessibility.h"
#include "ui/dev_setup/dev_setup_widgets.h"

namespace lumora::ui::dev_setup {

namespace {

// What became of one run of the check: its final statuses, or nothing when the stream ended
// without the final event.
struct CheckOutcome {
  // No value means that the final event never came, which is a failure; an empty list is still a
  // completed check.
  std::optional<std::vector<tools::DeveloperToolStatus>> tools;
};

// Reads the stream to its end instead of returning at the final event, so the pause starts once
// the stream has closed. If the run is superseded, it stops before calling onProgress, which holds
// a bare pointer to the view.
runtime::Task<CheckOutcome> followCheck(runtime::EventStream<tools::ToolCheckProgress> stream, std::weak_ptr<int> alive,
                                        std::function<void(const tools::ToolCheckProgress&)> onProgress) {
  CheckOutcome outcome;
  while (auto event = co_await stream.next()) {
    if (alive.expired()) co_return outcome;
    onProgress(*event);
    if (event->done) outcome.tools = event->completedTools();
  }
  // A failed run skips the pause, so its error shows without delay.
  if (outcome.tools) {
    // The finished list stays on screen for a moment before the window moves on.
    auto pause = std::chrono::milliseconds(700);
    co_await runtime::sleepFor(pause);
  }
  co_return outcome;
}

}  // namespace

ToolCheckView::ToolCheckView(DevSetupServices services, Completed completed, Checked checked)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      services_(std::move(services)),
      completed_(std::move(completed)),
      checked_(std::move(checked)) {
  ensureDevSetupStyles();
  setAccessibilityId(*this, check_ids::kView);
  set_border_width(32);
  set_halign(Gtk::ALIGN_CENTER);
  set_size_request(560, -1);
  const auto& l10n = services_.l10n();
  title_.set_text(l10n.localToolCheckTitle());
  title_.set_xalign(0);
  title_.get_style_context()->add_class("screen-title");
  setAccessibilityId(title_, check_ids::kTitle);
  titleRow_.pack_start(title_, Gtk::PACK_SHRINK);
  doneIcon_.set_from_icon_name("emblem-ok-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  doneIcon_.get_style_context()->add_class("success");
  setAccessibilityId(doneIcon_, check_ids::kDoneIcon);
  // Kept out of show_all(), like the error box below, because a caller showing the whole view must
  // not reveal the result of a check that is still running.
  doneIcon_.set_no_show_all(true);
  titleRow_.pack_start(doneIcon_, Gtk::PACK_SHRINK);
  pack_start(titleRow_, Gtk::PACK_SHRINK);
  subtitle_.set_text(l10n.localToolCheckSubtitle());
  subtitle_.set_xalign(0);
  subtitle_.set_line_wrap(true);
  subtitle_.get_style_context()->add_class("secondary");
  pack_start(subtitle_, Gtk::PACK_SHRINK);
  setAccessibilityId(bar_, check_ids::kProgress);
  pack_start(bar_, Gtk::PACK_SHRINK);
  progressLabel_.set_xalign(0);
  progressLabel_.get_style_context()->add_class("secondary");
  setAccessibilityId(progressLabel_, check_ids::kProgressLabel);
  pack_start(progressLabel_, Gtk::PACK_SHRINK);

  errorBox_.get_style_context()->add_class("dev-setup-error");
  setAccessibilityId(errorBox_, check_ids::kError);
  errorLabel_.set_xalign(0);
  errorLabel_.set_line_wrap(true);
  errorLabel_.set_text(l10n.localToolCheckFailed());
  errorBox_.pack_start(errorLabel_, Gtk::PACK_SHRINK);
  retry_.set_label(l10n.localActionRetry());
  retry_.get_style_context()->add_class("filled");
  retry_.set_halign(Gtk::ALIGN_START);
  setAccessibilityId(retry_, check_ids::kRetry);
  retry_.signal_clicked().connect([this] { start(); });
  errorBox_.pack_start(retry_, Gtk::PACK_SHRINK);
  errorBox_.set_no_show_all(true);
  pack_start(errorBox_, Gtk::PACK_SHRINK);

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->add(rows_);
  pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  // Comes last because start() resets the widgets set up above.
  start();
}

ToolCheckView::~ToolCheckView() {
  // The view's end also ends the check it started, if the stream is still valid.
  if (stream_ && stream_->valid()) stream_->cancel();
}

// Resets the display, then replaces stream and token before the new run is launched. Without a
// workspace it returns before changing anything.
void ToolCheckView::start() {
  if (!services_.workspace) return;
  failed_ = false;
  errorBox_.hide();
  doneIcon_.hide();
  bar_.set_fraction(0);
  progressLabel_.set_text("");
  const auto user = services_.user();
  std::optional<tools::GitIdentity> identity;
  // Either value is enough here; the identity is left out only when name and e-mail are both
  // empty.
  if (!user.name.empty() || !user.email.empty()) identity = user;
  // A run started again supersedes the one before: only the newest hands its statuses on.
  if (stream_ && stream_->valid()) stream_->cancel();
  run_ = makeAlive();
  // stream_ keeps a handle for cancelling, while followCheck() gets a copy to read from. The
  // earlier stream has to be cancelled before this assignment overwrites its handle.
  stream_ = services_.workspace->inspectToolsWithProgress(identity);
  runAsync<CheckOutcome>(
      scope_, run_,
      followCheck(*stream_, run_,
                  [this](const tools::ToolCheckProgress& p) {
                    // The rows show the final state before checked_ hears of it. completed_ gets
                    // its statuses later, from the outcome, when the pause is over.
                    show(p);
                    if (p.done && checked_) checked_(p.completedTools());
                  }),
      [this](CheckOutcome outcome) {
        if (!outcome.tools) {
          showFailure();
          return;
        }
        if (completed_) completed_(std::move(*outcome.tools));
      },
      [this](std::exception_ptr) { showFailure(); });
}

void ToolCheckView::show(const tools::ToolCheckProgress& progress) {
  const auto& l10n = services_.l10n();
  const int total = static_cast<int>(progress.items.size());
  const int finished = finishedCheckRows(progress);
  // An empty list would divide by zero, so it counts as no progress. With 3 of 12 rows finished
  // the fraction is 0.25; the cast keeps the division from rounding down to 0.
  bar_.set_fraction(total > 0 ? static_cast<double>(finished) / total : 0.0);
  progressLabel_.set_text(l10n.localToolCheckProgress(finished, total));
  if (progress.done) doneIcon_.show();
  // Every row changes twice per check, and a check sends one event per change: the rows are
  // built once per run and then only the changed ones are touched.
  if (shownRows_.size() != progress.items.size()) {
    clearBox(rows_);
    shownRows_.clear();
    for (const auto& item : progress.items) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
      row->get_style_context()->add_class("dev-setup-row");
      setAccessibilityId(*row, check_ids::kRowPrefix + item.executable);
      row->pack_start(*makeLabel(item.name, nullptr, false), Gtk::PACK_EXPAND_WIDGET);
      auto* state = makeLabel("", "secondary", false);
      setAccessibilityId(*state, check_ids::kRowPrefix + item.executable + "-status");
      row->pack_end(*state, Gtk::PACK_SHRINK);
      rows_.pack_start(*row, Gtk::PACK_SHRINK);
      // Without a status the new row differs from any state, so the loop below gives it its icon
      // and text in this same call.
      shownRows_.push_back(ShownRow{row, nullptr, state, std::nullopt});
    }
  }
  for (size_t i = 0; i < progress.items.size(); ++i) {
    const auto& item = progress.items[i];
    auto& shownRow = shownRows_[i];
    if (shownRow.status == item.status) continue;
    shownRow.status = item.status;
    tools::DeveloperToolStatus shown = item.tool.value_or(tools::DeveloperToolStatus{});
    // The item may have no tool details yet. The key is set from the item either way, so that the
    // icon can be chosen from the start.
    shown.executable = item.executable;
    ToolTint tint = item.status == tools::ToolCheckItemStatus::installed ||
                            item.status == tools::ToolCheckItemStatus::updateAvailable
                        ? ToolTint::success
                        : ToolTint::muted;
    if (shownRow.icon != nullptr) {
      // The old icon leaves the row before it is deleted, and the pointer is overwritten right
      // after.
      shownRow.row->remove(*shownRow.icon);
      delete shownRow.icon;
    }
    shownRow.icon = makeToolIcon(shown, tint, 20);
    shownRow.row->pack_start(*shownRow.icon, Gtk::PACK_SHRINK);
    // pack_start() puts the new icon behind the name that is already packed; moving it to position
    // 0 brings it back to the front.
    shownRow.row->reorder_child(*shownRow.icon, 0);
    shownRow.state->set_text(checkItemLabel(l10n, item.status));
  }
  rows_.show_all();
}

void ToolCheckView::showFailure() {
  failed_ = true;
  // show_all() does nothing on a widget marked no-show-all, so the mark has to be cleared first.
  // start() hides the box again.
  errorBox_.set_no_show_all(false);
  errorBox_.show_all();
}

}  // namespace lumora::ui::dev_setup
