#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <functional>
#include <optional>
#include <vector>

#include "runtime/event_stream.h"
#include "ui/dev_setup/dev_setup_context.h"

namespace lumora::ui::dev_setup {

namespace check_ids {
inline constexpr const char* kView = "local-tool-check-view";
inline constexpr const char* kTitle = "local-tool-check-title";
inline constexpr const char* kDoneIcon = "local-tool-check-done";
inline constexpr const char* kProgress = "local-tool-check-progress";
inline constexpr const char* kProgressLabel = "local-tool-check-progress-label";
inline constexpr const char* kError = "local-tool-check-error";
inline constexpr const char* kRetry = "local-tool-check-retry";
// Rows: "local-tool-check-row-" + key, their state "local-tool-check-row-" + key + "-status".
inline constexpr const char* kRowPrefix = "local-tool-check-row-";
}  // namespace check_ids

// Shown while a full tool check runs: one row per tool with its live state. A check that
// ends with its final event hands the statuses to `completed` after a short pause; one that
// ends without it (a failed cache write, a failed inspection) shows the failure with a
// "Retry" that runs the check again, so the window is never left waiting.
class ToolCheckView : public Gtk::Box {
 public:
  using Completed = std::function<void(std::vector<tools::DeveloperToolStatus>)>;
  // Told the statuses at once when the final event arrives, before the pause.
  using Checked = std::function<void(const std::vector<tools::DeveloperToolStatus>&)>;
  ToolCheckView(DevSetupServices services, Completed completed, Checked checked = {});
  ~ToolCheckView() override;

  // Restarts the check; the view starts it itself when it is made.
  void start();
  bool failed() const { return failed_; }

 private:
  void show(const tools::ToolCheckProgress& progress);
  void showFailure();
  DevSetupServices services_;
  Completed completed_;
  Checked checked_;
  std::optional<runtime::EventStream<tools::ToolCheckProgress>> stream_;
  bool failed_ = false;
  Gtk::Box titleRow_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  Gtk::Image doneIcon_;
  Gtk::Label subtitle_;
  Gtk::ProgressBar bar_;
  Gtk::Label progressLabel_;
  Gtk::Box errorBox_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label errorLabel_;
  Gtk::Button retry_;
  Gtk::Box rows_{Gtk::ORIENTATION_VERTICAL, 2};
  // The widgets of one row and the state they show; nothing shown yet for a new row.
  struct ShownRow {
    Gtk::Box* row;
    Gtk::Image* icon;
    Gtk::Label* state;
    std::optional<tools::ToolCheckItemStatus> status;
  };
  std::vector<ShownRow> shownRows_;
  // The current run's token.
  Alive run_;
  runtime::TaskScope scope_;
};

}  // namespace lumora::ui::dev_setup
