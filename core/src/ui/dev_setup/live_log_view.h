#pragma once

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include <cstddef>
#include <vector>

#include "tools/tool_install_queue_service.h"

namespace lumora::ui::dev_setup {

// A running session's log: one text buffer that new lines are appended to (never rebuilt),
// at most `kMaxShownLines` of the newest lines on screen (the task keeps the whole log for
// the support report), and the view follows the end only while it is at the end, so a user
// who scrolled back can read and select while the session runs.
class LiveLogView : public Gtk::ScrolledWindow {
 public:
  static constexpr std::size_t kMaxShownLines = 4000;

  LiveLogView();
  ~LiveLogView() override;

  // Brings the view up to `log`, appending only the entries it has not shown yet.
  void sync(const std::vector<tools::ToolInstallLogEntry>& log);
  // Lines in the buffer now.
  int shownLines() const;
  // Whether new lines scroll the view to the end.
  bool followsEnd() const { return follow_; }
  Gtk::TextView& textView() { return text_; }

 private:
  void trim();
  bool atEnd() const;

  Gtk::TextView text_;
  std::size_t appended_ = 0;
  bool follow_ = true;
  bool scrolling_ = false;
  sigc::connection valueChanged_;
  sigc::connection rangeChanged_;
};

}  // namespace lumora::ui::dev_setup
