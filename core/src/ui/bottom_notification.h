#pragma once

#include <gtkmm/box.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumora::ui {

namespace detail {
struct NoticeRecord;
}

// Accessibility identifiers of the notice's parts.
namespace notice_ids {
inline constexpr const char* kNotice = "bottomNotice";
inline constexpr const char* kMessage = "bottomNoticeMessage";
inline constexpr const char* kOpenButton = "bottomNoticeOpen";
inline constexpr const char* kProgress = "bottomNoticeProgress";
}  // namespace notice_ids

// A shown or waiting notice. Outlives the notice safely: once it has closed, calls do nothing.
class BottomNoticeHandle {
 public:
  explicit BottomNoticeHandle(std::weak_ptr<detail::NoticeRecord> record) : record_(std::move(record)) {}

  // Takes the notice away (or out of the queue); its "closed" callback runs.
  void close() const;
  bool isShown() const;
  bool isClosed() const;
  // Share of the display time still left: 1 when it appears, 0 when it closes.
  double remainingFraction() const;

 private:
  std::weak_ptr<detail::NoticeRecord> record_;
};

// The root area for floating notices at the bottom of the window. Shows one notice at a
// time; later ones wait their turn.
class NoticeArea : public Gtk::Box {
 public:
  static constexpr std::chrono::milliseconds kDisplayDuration{5000};

  NoticeArea();
  NoticeArea(const NoticeArea&) = delete;
  NoticeArea& operator=(const NoticeArea&) = delete;
  ~NoticeArea() override;

  // A notice with `message`, an "Open" button that closes it and then runs `open`, and a
  // progress line that empties over the display time. `closed` runs once it has closed,
  // for whatever reason.
  BottomNoticeHandle show(std::string message, std::function<void()> open, std::function<void()> closed = {});

  // Closes the notice on screen, if any.
  void hideCurrent();

 private:
  friend struct detail::NoticeRecord;
  friend class BottomNoticeHandle;

  void present(const std::shared_ptr<detail::NoticeRecord>& record);
  void close(const std::shared_ptr<detail::NoticeRecord>& record);

  std::shared_ptr<detail::NoticeRecord> current_;
  std::deque<std::shared_ptr<detail::NoticeRecord>> waiting_;
};

// Shows a notice in the root notice area; absent (and nothing shown, no callback run) while
// no root screen exists.
std::optional<BottomNoticeHandle> showPlatformBottomNotification(std::string message, std::function<void()> open,
                                                                 std::function<void()> closed = {});

// The same notice without the "Open" button, for a message that only informs (an error, a
// result). Also what `NoticeArea::show` shows when `open` is empty.
std::optional<BottomNoticeHandle> showPlatformNotice(std::string message);

}  // namespace lumora::ui
