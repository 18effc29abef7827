#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/dev_setup/dev_setup_context.h"
#include "ui/dev_setup/dev_setup_rules.h"

namespace lumora::ui::dev_setup {

namespace section_ids {
inline constexpr const char* kSection = "local-dev-setup";
inline constexpr const char* kLastChecked = "local-dev-setup-last-checked";
inline constexpr const char* kRefresh = "local-dev-setup-refresh";
inline constexpr const char* kFilterButton = "local-dev-setup-project-filter";
inline constexpr const char* kFilterClear = "local-dev-setup-project-filter-clear";
inline constexpr const char* kFilterHint = "local-dev-setup-project-filter-hint";
inline constexpr const char* kFilterDialog = "local-dev-setup-project-filter-dialog";
inline constexpr const char* kFilterSearch = "local-dev-setup-project-filter-search";
inline constexpr const char* kFilterAll = "local-dev-setup-project-filter-all";
inline constexpr const char* kFilterNoResults = "local-dev-setup-project-filter-no-results";
// A project's chip: this prefix and the project id.
inline constexpr const char* kFilterProjectPrefix = "local-dev-setup-project-filter-project-";
// A card: this prefix and the tool key; its parts append "-install", "-settings",
// "-status-installed", "-queue" or "-action" (a bar that cannot be clicked).
inline constexpr const char* kToolPrefix = "local-dev-setup-tool-";
}  // namespace section_ids

// The developer setup section: the header (last check, project filter, "Check again"), then
// one block per category with a card per tool. Follows the snapshot holder and the queue.
class DevSetupSection : public Gtk::Box {
 public:
  explicit DevSetupSection(DevSetupServices services);
  ~DevSetupSection() override;

  // For hosts without a snapshot holder (the holder's snapshot wins when there is one).
  void setSnapshot(workspace::DeveloperWorkspaceSnapshot snapshot);
  const std::optional<workspace::DeveloperWorkspaceSnapshot>& snapshot() const { return snapshot_; }

  // Filters the cards to one project's tools; empty clears the filter.
  void setProjectFilter(std::optional<std::string> projectId);
  const std::optional<std::string>& projectFilter() const { return projectFilter_->value(); }
  sigc::signal<void()>& signalProjectFilterChanged() { return filterChanged_; }

  // The card's primary action.
  void installTool(const tools::DeveloperToolStatus& status, bool skipGitBashCheck = false);
  // Puts the tool's removal into the queue.
  void uninstallTool(const tools::DeveloperToolStatus& status);
  void showToolSettings(const tools::DeveloperToolStatus& status);
  void configureGit();
  void openProjectFilterDialog();
  // The grid's column count at the last layout.
  int columns() const { return columns_; }

 private:
  void rebuild();
  void scheduleRebuild();
  void buildHeader();
  Gtk::Widget* buildCard(const tools::DeveloperToolStatus& status);
  Gtk::Widget* buildCardBottom(const tools::DeveloperToolStatus& status);
  void layoutGrids(int width);
  bool checkRunning() const;
  void notifyEnqueued(const tools::ToolInstallQueueService::TaskPtr& task, bool startAction);

  DevSetupServices services_;
  std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot_;
  // Shared with the window when it has one.
  std::shared_ptr<ProjectFilter> projectFilter_;
  sigc::signal<void()> filterChanged_;
  sigc::connection projectFilterChanged_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label hint_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box blocks_{Gtk::ORIENTATION_VERTICAL, 8};
  std::vector<Gtk::FlowBox*> grids_;
  int columns_ = 1;
  int lastWidth_ = 0;
  sigc::connection queueChanged_;
  sigc::connection snapshotChanged_;
  sigc::connection pendingRebuild_;
  Alive alive_ = makeAlive();
};

}  // namespace lumora::ui::dev_setup
