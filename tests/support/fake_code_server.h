#pragma once

#include <string>

namespace lumora::test {

// Writes an executable stand-in for code-server at `path`. Like the real one it serves HTTP
// on its --bind-addr from a worker process that does not carry its arguments. Environment:
// FAKE_CODE_SERVER_LOG (a folder): each start writes its arguments to start-<pid>.json there;
// FAKE_CODE_SERVER_MODE: "serve" (default), "exit" (prints an error and exits with 3) or
// "silent" (runs without ever listening).
void writeFakeCodeServer(const std::string& path);

// A loopback port nothing listens on right now, chosen by the kernel.
int freeTcpPort();

}  // namespace lumora::test
