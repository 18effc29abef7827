/*
 * Maps session states and checklist step states to fixed text names that match their enumerators.
 */
#include "tools/tool_install_session.h"

namespace lumora::tools {

std::string_view toString(DeveloperToolInstallState state) {
  switch (state) {
    case DeveloperToolInstallState::running: return "running";
    case DeveloperToolInstallState::success: return "success";
    case DeveloperToolInstallState::failure: return "failure";
    case DeveloperToolInstallState::cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer; such a
  // value reads as "running".
  return "running";
}

std::string_view toString(InstallProgressStepStatus status) {
  switch (status) {
    case InstallProgressStepStatus::pending: return "pending";
    case InstallProgressStepStatus::running: return "running";
    case InstallProgressStepStatus::done: return "done";
    case InstallProgressStepStatus::failed: return "failed";
    case InstallProgressStepStatus::skipped: return "skipped";
  }
  return "pending";
}

}  // namespace lumora::tools
