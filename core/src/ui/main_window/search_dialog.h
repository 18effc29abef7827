#pragma once

#include <gtkmm/box.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sigc++/sigc++.h>

#include "l10n/language.h"
#include "runtime/http_client.h"
#include "runtime/task.h"
#include "session/auth_models.h"
#include "ui/main_window/desktop_section.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::l10n {
class AppLocalizations;
}

namespace lumora::ui {

// Accessibility identifiers of the search dialog. Entries append their kind and id:
// "local-search-entry-section-projects", "local-search-entry-docs",
// "local-search-entry-project-<id>", "local-search-entry-organization-<id>".
namespace search_ids {
inline constexpr const char* kDialog = "local-search-dialog";
inline constexpr const char* kField = "local-search-field";
inline constexpr const char* kList = "local-search-list";
inline constexpr const char* kNoResults = "local-search-no-results";
inline constexpr const char* kEntryPrefix = "local-search-entry-";
}  // namespace search_ids

// One entry of the search.
struct SearchTarget {
  std::string title;
  std::string subtitle;
  DesktopSection section = DesktopSection::projects;
  std::optional<std::string> projectId;
  std::optional<std::string> organizationId;
  bool isDocs = false;
  std::optional<workspace::WorkspaceProject> project;
  std::optional<session::UserOrganization> organization;
  std::optional<std::string> iconUrl;

  // The entry's accessibility identifier.
  std::string accessibilityId() const;
};

// The window's entries in their order: the sections, the documentation, the snapshot's
// projects, the session's organizations.
// A project's icon comes from the session's project of the same id.
std::vector<SearchTarget> buildSearchTargets(const l10n::AppLocalizations& texts,
                                             const std::vector<workspace::WorkspaceProject>& projects,
                                             const std::vector<session::UserProject>& sessionProjects,
                                             const std::vector<session::UserOrganization>& organizations);

// The entries whose title or subtitle contains the trimmed query in any letter case; all of
// them for an empty query. Order is kept.
std::vector<SearchTarget> filterSearchTargets(const std::vector<SearchTarget>& targets, std::string_view query);

// The search: a field focused at once and the matching entries; choosing one closes it.
class SearchDialog : public Gtk::Dialog {
 public:
  struct Options {
    std::vector<SearchTarget> targets;
    // Resolves an organization's logo path to an address; empty: letters only.
    std::function<std::string(const std::optional<std::string>&)> resolveLogoUrl;
    std::shared_ptr<runtime::HttpClient> http;
    l10n::Language language = l10n::Language::de;
  };

  SearchDialog(Gtk::Window* parent, Options options);
  ~SearchDialog() override;

  // Once: the chosen entry, or nothing when closed without one.
  sigc::signal<void(std::optional<SearchTarget>)>& signalFinished() { return finished_; }

  void setQuery(const std::string& query);
  // Closes with the shown entry of this identifier (as a click on it does); false when none.
  bool choose(const std::string& accessibilityId);
  void dismiss();
  std::vector<std::string> shownEntryIds() const;

 protected:
  void on_response(int responseId) override;

 private:
  void rebuildList();
  void finish(std::optional<SearchTarget> choice);

  Options options_;
  Gtk::Entry field_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 2};
  std::vector<SearchTarget> shown_;
  bool done_ = false;
  sigc::signal<void(std::optional<SearchTarget>)> finished_;
};

// Shows the search over the window of `anchor` (only read before it shows) and completes
// once it has closed, with the chosen entry or nothing.
runtime::Task<std::optional<SearchTarget>> showSearchDialog(Gtk::Widget& anchor, SearchDialog::Options options);

// The dialog open now, if any (for the window's own tests and keyboard shortcuts).
SearchDialog* openSearchDialog();

}  // namespace lumora::ui
