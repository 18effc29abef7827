#include "ui/bottom_notification.h"

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>

#include <algorithm>

#include "l10n/app_localizations.h"
#include "runtime/loop.h"
#include "ui/accessibility.h"
#include "ui/global_keys.h"

namespace lumora::ui {

namespace {

// The notice's content: the message and the button in a row, the progress line below.
class NoticeView : public Gtk::Box {
 public:
  NoticeView(const std::string& message, std::function<double()> remaining)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), row_(Gtk::ORIENTATION_HORIZONTAL, 8), remaining_(std::move(remaining)) {
    get_style_context()->add_class("bottom-notice");
    setAccessibilityId(*this, notice_ids::kNotice);
    set_halign(Gtk::ALIGN_CENTER);
    set_valign(Gtk::ALIGN_END);
    set_size_request(480, -1);

    label_.set_text(message);
    label_.set_xalign(0);
    label_.set_line_wrap(true);
    label_.set_max_width_chars(60);
    label_.set_hexpand(true);
    setAccessibilityId(label_, notice_ids::kMessage);

    button_.set_label(l10n::AppLocalizations::of(l10n::systemLanguage()).localActionOpen());
    button_.set_valign(Gtk::ALIGN_CENTER);
    button_.get_style_context()->add_class("notice-action");
    setAccessibilityId(button_, notice_ids::kOpenButton);

    progress_.set_size_request(-1, 3);
    progress_.signal_draw().connect(sigc::mem_fun(*this, &NoticeView::drawProgress));
    setAccessibilityId(progress_, notice_ids::kProgress);
    progress_.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
      progress_.queue_draw();
      return true;
    });

    row_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
    row_.pack_start(button_, Gtk::PACK_SHRINK);
    pack_start(row_, Gtk::PACK_SHRINK);
    pack_start(progress_, Gtk::PACK_SHRINK);
    show_all();
  }

  Gtk::Button& button() { return button_; }

 private:
  bool drawProgress(const Cairo::RefPtr<Cairo::Context>& cr) {
    double width = progress_.get_allocated_width();
    double height = progress_.get_allocated_height();
    cr->set_source_rgba(1, 1, 1, 0.24);
    cr->rectangle(0, 0, width, height);
    cr->fill();
    cr->set_source_rgba(1, 1, 1, 1);
    cr->rectangle(0, 0, width * std::clamp(remaining_(), 0.0, 1.0), height);
    cr->fill();
    return true;
  }

  Gtk::Box row_;
  Gtk::Label label_;
  Gtk::Button button_;
  Gtk::DrawingArea progress_;
  std::function<double()> remaining_;
};

}  // namespace

namespace detail {

enum class NoticeState { waiting, shown, closed };

struct NoticeRecord {
  std::string message;
  std::function<void()> open;
  std::function<void()> closed;
  NoticeState state = NoticeState::waiting;
  NoticeArea* area = nullptr;
  std::unique_ptr<NoticeView> view;
  sigc::connection timer;
  gint64 shownAt = 0;

  double remaining() const {
    if (state == NoticeState::waiting) return 1.0;
    if (state == NoticeState::closed) return 0.0;
    double elapsedMs = (g_get_monotonic_time() - shownAt) / 1000.0;
    return std::clamp(1.0 - elapsedMs / static_cast<double>(NoticeArea::kDisplayDuration.count()), 0.0, 1.0);
  }
};

}  // namespace detail

using detail::NoticeRecord;
using detail::NoticeState;

GlobalKey<NoticeArea> rootScaffoldMessengerKey;

void BottomNoticeHandle::close() const {
  auto record = record_.lock();
  if (record && record->area != nullptr) record->area->close(record);
}

bool BottomNoticeHandle::isShown() const {
  auto record = record_.lock();
  return record && record->state == NoticeState::shown;
}

bool BottomNoticeHandle::isClosed() const {
  auto record = record_.lock();
  return !record || record->state == NoticeState::closed;
}

double BottomNoticeHandle::remainingFraction() const {
  auto record = record_.lock();
  return record ? record->remaining() : 0.0;
}

NoticeArea::NoticeArea() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_valign(Gtk::ALIGN_END);
  set_halign(Gtk::ALIGN_CENTER);
  set_margin_start(16);
  set_margin_end(16);
  set_margin_bottom(12);
  setAccessibilityId(*this, "rootNoticeArea");
}

NoticeArea::~NoticeArea() {
  // Notices that never got to close simply go away with the screen; no callbacks run.
  if (current_) {
    if (current_->view) remove(*current_->view);
    current_->timer.disconnect();
    current_->state = NoticeState::closed;
    current_->area = nullptr;
  }
  for (auto& record : waiting_) {
    record->state = NoticeState::closed;
    record->area = nullptr;
  }
}

BottomNoticeHandle NoticeArea::show(std::string message, std::function<void()> open, std::function<void()> closed) {
  auto record = std::make_shared<NoticeRecord>();
  record->message = std::move(message);
  record->open = std::move(open);
  record->closed = std::move(closed);
  record->area = this;
  if (current_) {
    waiting_.push_back(record);
  } else {
    present(record);
  }
  return BottomNoticeHandle(record);
}

void NoticeArea::hideCurrent() {
  // A copy: close() resets current_, which must not empty the record it is closing.
  if (auto record = current_) close(record);
}

void NoticeArea::present(const std::shared_ptr<NoticeRecord>& record) {
  current_ = record;
  record->state = NoticeState::shown;
  record->shownAt = g_get_monotonic_time();
  NoticeRecord* raw = record.get();
  record->view = std::make_unique<NoticeView>(record->message, [raw] { return raw->remaining(); });
  // A notice that only informs has nothing to open.
  if (!record->open) record->view->button().hide();

  std::weak_ptr<NoticeRecord> weak = record;
  record->view->button().signal_clicked().connect([weak] {
    auto self = weak.lock();
    if (!self || self->state != NoticeState::shown || self->area == nullptr) return;
    // Off the screen first, then the action: the action may open a window or navigate.
    self->area->close(self);
    if (self->open) self->open();
  });
  record->timer = Glib::signal_timeout().connect(
      [weak] {
        auto self = weak.lock();
        if (self && self->area != nullptr) {
          self->timer = {};
          self->area->close(self);
        }
        return false;
      },
      static_cast<unsigned>(kDisplayDuration.count()));

  pack_start(*record->view, Gtk::PACK_SHRINK);
}

void NoticeArea::close(const std::shared_ptr<NoticeRecord>& record) {
  if (record->state == NoticeState::closed) return;
  bool wasShown = record->state == NoticeState::shown;
  record->state = NoticeState::closed;
  record->timer.disconnect();
  record->area = nullptr;
  if (wasShown) {
    remove(*record->view);
    current_.reset();
  } else {
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), record), waiting_.end());
  }
  // The view may be inside its own click handler: free it, and report the close, from the
  // loop once that handler has returned.
  runtime::postToLoop([record] {
    record->view.reset();
    if (record->closed) record->closed();
  });
  if (wasShown && !waiting_.empty()) {
    auto next = waiting_.front();
    waiting_.pop_front();
    present(next);
  }
}

std::optional<BottomNoticeHandle> showPlatformBottomNotification(std::string message, std::function<void()> open,
                                                                 std::function<void()> closed) {
  NoticeArea* area = rootScaffoldMessengerKey.currentState();
  if (area == nullptr) return std::nullopt;
  return area->show(std::move(message), std::move(open), std::move(closed));
}

std::optional<BottomNoticeHandle> showPlatformNotice(std::string message) {
  return showPlatformBottomNotification(std::move(message), {});
}

}  // namespace lumora::ui
