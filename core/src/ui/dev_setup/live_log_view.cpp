#include "ui/dev_setup/live_log_view.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/stylecontext.h>

#include <string>

namespace lumora::ui::dev_setup {

namespace {

// What a line carries of its entry's state, so a failure stands out without an icon per row.
const char* stateTag(tools::DeveloperToolInstallState state) {
  switch (state) {
    case tools::DeveloperToolInstallState::success:
      return "success";
    case tools::DeveloperToolInstallState::failure:
      return "failure";
    case tools::DeveloperToolInstallState::cancelled:
      return "cancelled";
    case tools::DeveloperToolInstallState::running:
      break;
  }
  return nullptr;
}

}  // namespace

LiveLogView::LiveLogView() {
  set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  text_.set_editable(false);
  text_.set_cursor_visible(false);
  text_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  text_.set_monospace(true);
  text_.get_style_context()->add_class("dev-setup-mono");
  auto buffer = text_.get_buffer();
  for (const char* name : {"success", "failure", "cancelled"}) {
    auto tag = buffer->create_tag(name);
    tag->property_weight() = Pango::WEIGHT_BOLD;
  }
  add(text_);
  // Shown by itself: the owner may keep the window out of show_all.
  text_.show();
  // The adjustment belongs to this window for its whole life: connected once, never replaced.
  auto adjustment = get_vadjustment();
  valueChanged_ = adjustment->signal_value_changed().connect([this] {
    if (!scrolling_) follow_ = atEnd();
  });
  rangeChanged_ = adjustment->signal_changed().connect([this] {
    if (!follow_) return;
    auto range = get_vadjustment();
    scrolling_ = true;
    range->set_value(range->get_upper() - range->get_page_size());
    scrolling_ = false;
  });
}

LiveLogView::~LiveLogView() {
  valueChanged_.disconnect();
  rangeChanged_.disconnect();
}

bool LiveLogView::atEnd() const {
  auto adjustment = const_cast<LiveLogView*>(this)->get_vadjustment();
  return adjustment->get_value() + adjustment->get_page_size() >= adjustment->get_upper() - 2.0;
}

int LiveLogView::shownLines() const {
  auto buffer = const_cast<Gtk::TextView&>(text_).get_buffer();
  const int lines = buffer->get_line_count();
  // An empty buffer still counts one (empty) line.
  return buffer->size() == 0 ? 0 : lines;
}

void LiveLogView::sync(const std::vector<tools::ToolInstallLogEntry>& log) {
  auto buffer = text_.get_buffer();
  if (log.size() < appended_) {
    // Another log (or a shorter one): start over.
    buffer->set_text("");
    appended_ = 0;
  }
  if (log.size() == appended_) return;
  // Only the newest lines can stay on screen; older ones are not even inserted.
  std::size_t from = appended_;
  if (log.size() - from > kMaxShownLines) from = log.size() - kMaxShownLines;
  std::string plain;
  for (std::size_t i = from; i < log.size(); ++i) {
    const char* tag = stateTag(log[i].state);
    if (tag == nullptr) {
      if (buffer->size() > 0 || !plain.empty()) plain += '\n';
      plain += log[i].message;
      continue;
    }
    if (!plain.empty()) {
      buffer->insert(buffer->end(), plain);
      plain.clear();
    }
    if (buffer->size() > 0) buffer->insert(buffer->end(), "\n");
    buffer->insert_with_tag(buffer->end(), log[i].message, tag);
  }
  if (!plain.empty()) buffer->insert(buffer->end(), plain);
  appended_ = log.size();
  trim();
}

void LiveLogView::trim() {
  auto buffer = text_.get_buffer();
  const int lines = buffer->get_line_count();
  const int limit = static_cast<int>(kMaxShownLines);
  // Removing lines above a reader would move the text under them: while the user reads
  // further up, the buffer may grow to twice the limit before it is cut.
  if (lines <= limit || (!follow_ && lines <= 2 * limit)) return;
  buffer->erase(buffer->begin(), buffer->get_iter_at_line(lines - limit));
}

}  // namespace lumora::ui::dev_setup
