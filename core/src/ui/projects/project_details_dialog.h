#pragma once

#include <memory>

#include "runtime/http_client.h"
#include "ui/projects/project_actions.h"
#include "workspace/workspace_snapshot.h"

namespace Gtk {
class Widget;
}

namespace lumora::ui::projects {

namespace details_ids {
inline constexpr const char* kDialog = "local-project-details-dialog";
inline constexpr const char* kClose = "local-project-details-close";
inline constexpr const char* kName = "local-project-details-name";
inline constexpr const char* kPath = "local-project-details-path";
inline constexpr const char* kClone = "local-action-clone-project";
inline constexpr const char* kFileManager = "local-action-open-file-manager";
inline constexpr const char* kTerminal = "local-action-open-terminal";
inline constexpr const char* kCopyPath = "local-action-copy-path";
inline constexpr const char* kPlatform = "local-action-open-in-platform";
inline constexpr const char* kOpenWithPrefix = "local-open-with-";  // + launch key
inline constexpr const char* kRepositoryPrefix = "local-repository-";  // + position, from 1
inline constexpr const char* kGitlab = "local-link-gitlab";
}  // namespace details_ids

// The project's details: path, actions, the launchers, its repositories and links. Every
// action closes the dialog first. Deletes itself when closed.
void openLocalProjectOverviewDetails(const ProjectActionContext& context, Gtk::Widget* anchor,
                                     workspace::WorkspaceProject project,
                                     std::shared_ptr<runtime::HttpClient> http = nullptr);

}  // namespace lumora::ui::projects
