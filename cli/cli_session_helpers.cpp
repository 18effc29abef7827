// Helpers the session-backed commands share: finding a project, following a watchable
// session, and the signals that stop it.

#include <glib-unix.h>

#include <csignal>
#include <iostream>

#include "cli_session.h"
#include "runtime/text.h"

namespace lumora::cli {

// GLib keeps the address of each slot, so the object must stay where it was built. The callback
// receives a single pointer, which is why a slot carries both the owner and the signal number.
// GLib runs the callback from the main loop and not inside the signal handler, so onStop may do
// ordinary work, but only while the loop turns.
StopSignals::StopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  const std::array<int, 3> numbers = {SIGINT, SIGTERM, SIGHUP};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    slots_[i].owner = this;
    slots_[i].number = numbers[i];
    slots_[i].source = g_unix_signal_add(numbers[i], &StopSignals::onSignal, &slots_[i]);
  }
}

StopSignals::~StopSignals() {
  for (auto& slot : slots_) {
    if (slot.source != 0) g_source_remove(slot.source);
  }
}

// SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
int StopSignals::exitCode() const { return 128 + (received_ != 0 ? received_ : SIGINT); }

gboolean StopSignals::onSignal(gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  auto* self = slot->owner;
  // Later signals call onStop again but leave the first number in place, so the exit code doesn't
  // change.
  if (self->received_ == 0) self->received_ = slot->number;
  // Asked again, it asks again: a cancel under way ignores it.
  if (self->onStop_) self->onStop_();
  // Keeps the source installed, so the id the destructor removes is still valid.
  return G_SOURCE_CONTINUE;
}

std::optional<session::UserProject> findSelectedOrganizationProject(const session::AuthSessionService& session,
                                                                    std::string_view key) {
  const std::string wanted = runtime::trim(key);
  // The first project in list order that matches by id or slug wins, and a copy of it is returned.
  for (const auto& project : session.projects()) {
    if (project.id == wanted || project.slug == wanted) return project;
  }
  std::cerr << "No project \"" << wanted << "\" in the selected organization.\n";
  return std::nullopt;
}

std::unique_ptr<StopSignals> cancelOnInterrupt(tools::ToolInstallSession& session) {
  return std::make_unique<StopSignals>([&session] {
    // requestCancel is looked up when the signal arrives, and an empty one is skipped.
    if (session.requestCancel) session.requestCancel();
  });
}

std::optional<remote::RemoteDevelopmentNetworkAccess> takeNetworkAccessOption(Arguments& args) {
  auto name = args.takeOption("--network");
  if (!name) return std::nullopt;
  auto access = remote::networkAccessFromName(*name);
  if (!access) throw UsageError("--network takes localhost, allInterfaces or cloud");
  return access;
}

const char* stepMark(tools::InstallProgressStepStatus status) {
  switch (status) {
    case tools::InstallProgressStepStatus::pending:
      return "[ ]";
    case tools::InstallProgressStepStatus::running:
      return "[>]";
    case tools::InstallProgressStepStatus::done:
      return "[x]";
    case tools::InstallProgressStepStatus::failed:
      return "[!]";
    case tools::InstallProgressStepStatus::skipped:
      return "[-]";
  }
  // Reached only by a value outside the named steps, which is shown as pending.
  return "[ ]";
}

}  // namespace lumora::cli
