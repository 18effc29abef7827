#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/event_stream.h"

namespace lumora::tools {

// `running` marks an intermediate event; the other three end a session.
enum class DeveloperToolInstallState { running, success, failure, cancelled };

std::string_view toString(DeveloperToolInstallState state);
inline bool isTerminal(DeveloperToolInstallState state) { return state != DeveloperToolInstallState::running; }

enum class InstallProgressStepStatus { pending, running, done, failed, skipped };

std::string_view toString(InstallProgressStepStatus status);

// One checklist row of a multi-phase session (cloning); tool sessions have none.
struct InstallProgressStep {
  std::string id;
  std::string label;
  InstallProgressStepStatus status = InstallProgressStepStatus::pending;

  bool operator==(const InstallProgressStep&) const = default;
};

inline constexpr const char* kDockerDesktopConfirmAction = "docker-desktop-confirm";

// One event of a watchable long operation: a log line, a step announcement or the result.
struct ToolInstallProgress {
  std::string message;
  DeveloperToolInstallState state = DeveloperToolInstallState::running;
  std::vector<InstallProgressStep> steps;
  std::optional<std::string> userAction;

  bool needsDockerDesktopConfirmation() const { return userAction == kDockerDesktopConfirmAction; }
  bool operator==(const ToolInstallProgress&) const = default;
};

// Handle of every session the user can watch and cancel: installs, removals, the editor
// extension, Git set-up and cloning. `progress` buffers until read and ends after exactly
// one terminal event; `requestCancel` may be called at any time, also after the end.
struct ToolInstallSession {
  runtime::EventStream<ToolInstallProgress> progress;
  std::function<void()> requestCancel;
};

}  // namespace lumora::tools
