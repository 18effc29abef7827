#pragma once

#include <string>
#include <vector>

#include "tools/developer_tool_status.h"

namespace lumora::test {

// Writes an executable stand-in for code-server at `path`. Like the real one it serves HTTP
// on its --socket (with the file mode of --socket-mode), else on its --bind-addr, from a
// worker process that does not carry its arguments. Environment:
// FAKE_CODE_SERVER_LOG (a folder): each start writes its arguments to start-<pid>.json there;
// FAKE_CODE_SERVER_MODE: "serve" (default), "exit" (prints an error and exits with 3) or
// "silent" (runs without ever listening).
void writeFakeCodeServer(const std::string& path);

// The TCP ports the processes of this process group listen on (IPv4 and IPv6).
std::vector<int> tcpPortsListenedOnBy(int processGroup);

// Code-Server and the editor extension reported installed, as a snapshot must say before
// the agent lets a project start.
std::vector<tools::DeveloperToolStatus> remoteDevelopmentToolsInstalled();

// A port nothing is bound to right now, with the 15 after it free too, below the range the
// kernel takes ports for outgoing connections from (so parallel tests' clients never land
// on it between the choice and the bind).
int freeTcpPort();

}  // namespace lumora::test
