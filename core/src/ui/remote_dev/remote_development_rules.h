#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/code_server_instance.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "tools/developer_tool_status.h"
#include "workspace/workspace_snapshot.h"

// The remote-development section's decisions, free of widgets so they can be tested alone.
namespace lumora::ui::remote_dev {

// Project cards per row: three from 1000 pixels of width, two from 640, else one.
int projectGridColumns(int width);
// The control card's two buttons go under the status below this width.
inline constexpr int kControlButtonsStackBelow = 760;

// Switching on keeps the switched-off view until it has finished; switching off keeps the
// control card until the agent is down.
bool shownAsEnabled(bool serverRunning, bool busy, bool pendingEnable);
// The access may change only while everything is off: a running agent or code-server is
// bound to the old address.
bool networkAccessChangeable(bool shownEnabled, bool anyCodeServerRunning);
bool anyCodeServerRunning(const std::vector<remote::CodeServerInstance>& instances);
// The overview can be opened: always off the cloud, in the cloud once the tunnel is up.
bool tunnelUsable(remote::RemoteDevelopmentNetworkAccess access, remote::RemoteDevelopmentTunnelConnectionState state);

// What the control card's status says.
enum class ControlStatus { connecting, reconnecting, active };
ControlStatus controlStatus(remote::RemoteDevelopmentNetworkAccess access,
                            remote::RemoteDevelopmentTunnelConnectionState state);

// A project card's main button.
enum class ProjectAction { clone, start, stop };
ProjectAction projectAction(bool needsClone, bool running);

// What keeps remote development from starting at all: code-server when no executable is
// found, and the editor extension when the snapshot does not report it installed.
std::vector<tools::DeveloperToolStatus> missingPrerequisites(const workspace::DeveloperWorkspaceSnapshot& snapshot,
                                                             bool codeServerFound);
// The tools a project's code-server start waits for.
std::vector<tools::DeveloperToolStatus> missingProjectTools(const workspace::DeveloperWorkspaceSnapshot& snapshot,
                                                            const workspace::WorkspaceProject& project,
                                                            bool codeServerFound);

// The local-network access key in a URL ("key" query parameter); nothing without one.
std::optional<std::string> accessKeyOf(std::string_view url);
// `url` with the key as its "key" query parameter (before any fragment).
std::string withAccessKey(std::string_view url, std::string_view key);
// `url` with the value of its "key" parameter hidden, for showing on screen.
std::string maskAccessKey(std::string_view url);

// Health figures as the control card shows them; "—" when unknown.
std::string formatConnectedSince(const std::optional<std::chrono::system_clock::time_point>& since);
std::string formatRoundTrip(const std::optional<std::chrono::microseconds>& roundTrip);
std::string formatCloseReason(const std::string& reason);

}  // namespace lumora::ui::remote_dev
