#include "support/fake_code_server.h"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace lumora::test {

namespace {

constexpr const char* kFakeCodeServer = R"PY(#!/usr/bin/env python3
import json, os, subprocess, sys, time
args = sys.argv[1:]
log = os.environ.get("FAKE_CODE_SERVER_LOG")
if log:
    with open(os.path.join(log, "start-%d.json" % os.getpid()), "w") as f:
        json.dump(args, f)
mode = os.environ.get("FAKE_CODE_SERVER_MODE", "serve")
if mode == "exit":
    print("error: listen EADDRINUSE: address already in use", flush=True)
    sys.exit(3)
if mode == "silent":
    while True:
        time.sleep(60)
host, port = args[args.index("--bind-addr") + 1].rsplit(":", 1)
worker = """
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
"""
subprocess.Popen([sys.executable, "-c", worker, host, port]).wait()
)PY";

}  // namespace

void writeFakeCodeServer(const std::string& path) {
  writeFile(path, kFakeCodeServer);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

namespace {

bool canBind(int port) {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  if (socket == nullptr) return false;
  GInetAddress* any = g_inet_address_new_any(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(any, static_cast<guint16>(port));
  const bool bound = g_socket_bind(socket, address, FALSE, nullptr) != FALSE;
  g_object_unref(address);
  g_object_unref(any);
  g_object_unref(socket);
  return bound;
}

// The first port the kernel hands to outgoing connections; ports below it are only taken by
// listeners, so a port found free there stays free until someone listens on it.
int ephemeralRangeStart() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range >> low;
  return low;
}

}  // namespace

std::vector<tools::DeveloperToolStatus> remoteDevelopmentToolsInstalled() {
  std::vector<tools::DeveloperToolStatus> tools;
  for (const auto& [executable, name] : {std::pair{"code-server", "Code-Server"},
                                         std::pair{"corvane-platform-extension", "Corvane Platform Extension"}}) {
    tools::DeveloperToolStatus tool;
    tool.executable = executable;
    tool.name = name;
    tool.installed = true;
    tools.push_back(std::move(tool));
  }
  return tools;
}

int freeTcpPort() {
  const int top = std::max(12000, ephemeralRangeStart()) - 40;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = g_random_int_range(10000, top);
    bool free = true;
    for (int port = base; port < base + 16 && free; ++port) free = canBind(port);
    if (free) return base;
  }
  return 0;
}

}  // namespace lumora::test
