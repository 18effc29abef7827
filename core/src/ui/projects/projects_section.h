#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/grid.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "runtime/http_client.h"
#include "ui/projects/project_actions.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::ui {
class MainScaffold;
}

namespace lumora::ui::projects {

namespace section_ids {
inline constexpr const char* kSection = "local-projects-section";
inline constexpr const char* kNoOrganization = "local-projects-no-organization";
inline constexpr const char* kEmpty = "local-projects-empty";
inline constexpr const char* kEmptyCreate = "local-projects-empty-create";
inline constexpr const char* kGrid = "local-projects-grid";
inline constexpr const char* kHeadingPrefix = "local-projects-heading-";  // + today, last-7-days, ...
// Per project: "local-project-" + slug + one of these.
inline constexpr const char* kCardSuffix = "-card";
inline constexpr const char* kDetailsSuffix = "-details";
inline constexpr const char* kOpenSuffix = "-open";
}  // namespace section_ids

std::string projectWidgetId(const std::string& slug, const char* suffix);
const char* recencyGroupId(workspace::ProjectRecencyGroup group);

// The projects of the selected organization as cards grouped by when they were last opened
// here. Follows the window's snapshot, the session and which projects are busy.
class ProjectsSection : public Gtk::Box {
 public:
  using Clock = std::function<workspace::DateTime()>;

  // `now` decides the recency groups; empty: the system clock.
  ProjectsSection(ProjectActionContext context, std::shared_ptr<runtime::HttpClient> http, Clock now = {});
  ~ProjectsSection() override;

  int columns() const { return columns_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  struct Card {
    std::string projectId;
    Gtk::EventBox* box = nullptr;
    Gtk::Button* details = nullptr;
    Gtk::Button* open = nullptr;
  };
  // What the content was built from; a change of any of it builds it anew.
  struct Shown {
    bool hasSnapshot = false;
    std::optional<std::string> organizationId;
    std::vector<workspace::WorkspaceProject> projects;
    int columns = 0;
    int windowHeight = 0;  // of the empty state only
    bool operator==(const Shown&) const = default;
  };

  Shown current() const;
  int toplevelHeight() const;
  void scheduleRebuild();
  void rebuild();
  Gtk::Widget* buildNoOrganization();
  Gtk::Widget* buildEmpty();
  Gtk::Widget* buildGrid(const std::vector<workspace::WorkspaceProject>& projects);
  Gtk::Widget* buildCard(const workspace::WorkspaceProject& project);
  void refreshBusy();
  void focusCard(int index);
  bool onCardKey(GdkEventKey* event, std::size_t index);
  void openDetails(const std::string& projectId);
  void openDefault(const std::string& projectId);
  std::optional<workspace::WorkspaceProject> projectById(const std::string& id) const;

  ProjectActionContext context_;
  std::shared_ptr<runtime::HttpClient> http_;
  Clock now_;
  int columns_ = 1;
  double availableWidth_ = 0;
  // The section has had its first width.
  bool allocated_ = false;
  std::optional<Shown> shown_;
  Gtk::Widget* content_ = nullptr;
  std::vector<Card> cards_;
  sigc::connection rebuildIdle_;
  std::vector<sigc::connection> connections_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace lumora::ui::projects

namespace lumora::ui {

// The section as the main window hosts it.
Gtk::Widget* buildProjectsSection(MainScaffold& window);

}  // namespace lumora::ui
