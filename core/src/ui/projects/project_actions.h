#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "tools/developer_tool_status.h"
#include "ui/dev_setup/dev_setup_context.h"
#include "workspace/workspace_snapshot.h"

namespace Gtk {
class Widget;
}
namespace lumora::remote {
class RemoteDevelopmentConfigService;
}
namespace lumora::session {
class AuthSessionService;
}

// The project flows the main window's sections share: cloning with its checks, opening a
// project with a tool, the missing-tools dialog, the create-project and overview links.
// Every flow is plain callbacks on the loop; none blocks, and every one ends (its `done`
// runs) in every outcome, also when the window goes away meanwhile.
namespace lumora::ui {
class MainScaffold;
}

namespace lumora::ui::projects {

namespace action_ids {
inline constexpr const char* kMissingToolsDialog = "local-missing-tools-dialog";
inline constexpr const char* kMissingToolsRowPrefix = "local-missing-tools-row-";  // + tool key
inline constexpr const char* kMissingToolsLaunchRow = "local-missing-tools-launch-tool";
inline constexpr const char* kMissingToolsClose = "local-missing-tools-close";
inline constexpr const char* kMissingToolsAnyway = "local-missing-tools-anyway";
inline constexpr const char* kMissingToolsDevSetup = "local-missing-tools-dev-setup";
inline constexpr const char* kMembershipDialog = "local-clone-membership-dialog";
inline constexpr const char* kMembershipEdit = "local-clone-membership-edit";
inline constexpr const char* kMembershipCancel = "local-clone-membership-cancel";
inline constexpr const char* kMembershipClose = "local-clone-membership-close";
}  // namespace action_ids

enum class MissingDevToolsDialogResult { openDevSetup, proceedAnyway, dismissed };

// Which projects have a flow running (a clone, an opening), so their buttons stay off
// meanwhile. One per window; every section of the window sees the same.
class ProjectActivity : public std::enable_shared_from_this<ProjectActivity> {
 public:
  bool isBusy(const std::string& projectId) const;
  // Fires whenever a project becomes busy or free.
  sigc::signal<void()>& signalChanged() { return changed_; }
  // Marks the project busy until the last copy of the returned hold is dropped. Only for an
  // activity owned by a shared_ptr.
  std::shared_ptr<void> hold(const std::string& projectId);

 private:
  void release(const std::string& projectId);
  std::map<std::string, int> counts_;
  sigc::signal<void()> changed_;
};

// What the flows need from the window that hosts them. `forWindow` fills it from the main
// window; tests may fill it by hand.
struct ProjectActionContext {
  std::shared_ptr<session::AuthSessionService> auth;
  // Workspace service, shell, URL launcher, the snapshot holder, messages and notices; the
  // progress dialog takes it as it is.
  dev_setup::DevSetupServices services;
  // The network access of remote development; null: the defaults (cloud).
  std::shared_ptr<remote::RemoteDevelopmentConfigService> remoteSettings;
  std::shared_ptr<ProjectActivity> activity = std::make_shared<ProjectActivity>();
  // Expires with the window: flows that outlive it stop quietly.
  std::weak_ptr<int> windowAlive;

  // The window's operations (none may be empty).
  std::function<void(std::optional<std::string> projectId)> activateDevSetupTab;
  std::function<void(bool quiet, bool refreshToolsOnly, bool reuseTools)> restartSnapshot;
  // Shows the project unfolded where the window lists projects; may be empty.
  std::function<void(const std::string& projectId)> expandProject;
  // Opens a link in the browser; a notice naming `label` when that fails.
  std::function<void(const std::string& url, const std::string& label)> openUrl;
  // Asks first (title, body), then opens the link.
  std::function<void(const std::string& body, const std::string& label, const std::string& title,
                     const std::string& url)>
      openBrowserPage;

  // The window's context; every call for one window shares its `activity`.
  static ProjectActionContext forWindow(MainScaffold& window);

  bool alive() const { return !windowAlive.expired(); }
  const l10n::AppLocalizations& l10n() const { return services.l10n(); }
  void notify(const std::string& message) const { services.showNotice(message); }
  // The current snapshot, if any.
  std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot() const;
};

// ---- Dialogs ----------------------------------------------------------------------------------

struct MissingDevToolsDialogOptions {
  bool allowProceedAnyway = true;
  bool forClone = false;
  std::optional<std::string> launchToolLabel;
  std::optional<std::string> projectName;
};
// The missing tools with their hints; `answer` gets the button chosen, or nothing when the
// dialog was closed by other means (Escape, the window's close button).
void showMissingDevToolsDialog(Gtk::Widget* anchor, const l10n::AppLocalizations& texts,
                               std::vector<tools::DeveloperToolStatus> missing, MissingDevToolsDialogOptions options,
                               std::function<void(std::optional<MissingDevToolsDialogResult>)> answer);

// ---- Flows --------------------------------------------------------------------------------------

// Refreshes the user's projects and tells whether the project may be cloned; if not, shows
// the membership dialog (its main button opens the project's edit page) and answers false.
void ensureAssignedBeforeClone(const ProjectActionContext& context, Gtk::Widget* anchor,
                               workspace::WorkspaceProject project, std::function<void(bool)> done);

// The membership check, the missing-tools check, the Git token, then the clone progress
// dialog; on success the project is unfolded and the snapshot fully reloaded. `done` gets
// whether the project was cloned. The project is busy while the flow runs; a second clone
// of a busy project does nothing and answers false.
void cloneProject(const ProjectActionContext& context, Gtk::Widget* anchor, workspace::WorkspaceProject project,
                  std::function<void(bool)> done = {});

// Clones first when needed, checks the tools, launches, and marks the project opened.
void openProjectTool(const ProjectActionContext& context, Gtk::Widget* anchor, std::string label,
                     std::string launchKey, workspace::WorkspaceProject project, std::function<void()> done = {});
// openProjectTool with the default tool (the project's entry for it when there is one).
void openProjectWithDefaultTool(const ProjectActionContext& context, Gtk::Widget* anchor,
                                workspace::WorkspaceProject project, std::function<void()> done = {});

// The desktop's terminal or file manager in the folder; a notice when it cannot be opened.
void openInTerminal(const ProjectActionContext& context, std::string path);
void openInFileManager(const ProjectActionContext& context, std::string path);
// Puts the text on the clipboard and says so, naming `label`.
void copyText(const ProjectActionContext& context, const std::string& text, const std::string& label);

// Asks, then opens the platform's page for creating a project.
void openCreateProjectInPlatform(const ProjectActionContext& context);

// The remote-development overview: in cloud mode through a browser session of the platform
// (signed in only), otherwise the URL itself. Failures become notices.
void openRemoteDevelopmentOverview(const ProjectActionContext& context, std::string url, std::string label);
// The missing-tools dialog for the project, without "anyway"; its main button opens the
// developer setup filtered to the project.
void showRemoteDevelopmentMissingTools(const ProjectActionContext& context, Gtk::Widget* anchor,
                                       const workspace::WorkspaceProject& project,
                                       std::vector<tools::DeveloperToolStatus> missing);
// The same without a project; its main button opens the developer setup unfiltered.
void showRemoteDevelopmentPrerequisitesMissing(const ProjectActionContext& context, Gtk::Widget* anchor,
                                               std::vector<tools::DeveloperToolStatus> missing);

// The text a failure shows: a backend error's message, else the exception's own text.
std::string errorText(std::exception_ptr error);

}  // namespace lumora::ui::projects
