#include "support/fake_code_server.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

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
worker = """
import http.server, os, socketserver, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def address_string(self):
        return "local"
    def log_message(self, *args):
        pass
if sys.argv[1] == "socket":
    class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
        daemon_threads = True
    path, mode = sys.argv[2], sys.argv[3]
    if os.path.exists(path):
        os.unlink(path)
    server = Server(path, Handler)
    if mode:
        os.chmod(path, int(mode, 8))
    server.serve_forever()
http.server.ThreadingHTTPServer((sys.argv[2], int(sys.argv[3])), Handler).serve_forever()
"""
# Like the real one: a Unix socket with --socket (its mode from --socket-mode), else TCP.
if "--socket" in args:
    mode = args[args.index("--socket-mode") + 1] if "--socket-mode" in args else ""
    where = ["socket", args[args.index("--socket") + 1], mode]
else:
    bind = args[args.index("--bind-addr") + 1] if "--bind-addr" in args else "127.0.0.1:8080"
    where = ["tcp"] + bind.rsplit(":", 1)
subprocess.Popen([sys.executable, "-c", worker] + where).wait()
)PY";

}  // namespace

void writeFakeCodeServer(const std::string& path) {
  writeFile(path, kFakeCodeServer);
  // Without the execute bit the script could not be started directly through its #! line.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

namespace {

// Tests a port by binding it on all IPv4 addresses without address reuse, so a listener on just
// one address also counts as taken. Dropping the last reference closes the socket, which frees the
// port again before the caller uses it.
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
  // If the file cannot be opened, the read leaves low at 32768.
  range >> low;
  return low;
}

}  // namespace

std::vector<int> tcpPortsListenedOnBy(int processGroup) {
  // Listening sockets by inode, from the kernel's tables.
  std::map<unsigned long, int> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      // 0A is the kernel's code for a listening socket; established connections on the same port
      // are left out.
      if (state != "0A") continue;
      // Address and port are hexadecimal: "0100007F:1F90" gives 8080. Searching for the last colon
      // suits both tables.
      listening[inode] = static_cast<int>(std::strtol(local.c_str() + local.rfind(':') + 1, nullptr, 16));
    }
  }
  std::set<int> ports;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    // Entries that are not processes, such as "self", convert to 0 and are skipped.
    const auto pid = std::atoi(process.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream statFile(process.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain blanks or parentheses, so
    // fields are read after the last one: "42 (a b) S 1 42" gives state S, parent 1, group 42. If
    // the process has already ended the text is empty, the read fails and the entry is skipped.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    int parent = 0;
    int group = 0;
    if (!(rest >> state >> parent >> group) || group != processGroup) continue;
    std::error_code fdError;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const auto target = std::filesystem::read_symlink(fd.path(), linkError).string();
      unsigned long inode = 0;
      // Descriptors for files and pipes don't match this pattern.
      if (!linkError && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && listening.count(inode) != 0) {
        // The set reports a port once even when several processes share the socket or it is
        // listened on over both IPv4 and IPv6.
        ports.insert(listening.at(inode));
      }
    }
  }
  return {ports.begin(), ports.end()};
}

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
  // With a range starting at 32768, top is 32728, so the highest base is 32727 and its block ends
  // at 32742. The floor of 12000 keeps top above the lower bound of 10000 when the range starts
  // very low.
  const int top = std::max(12000, ephemeralRangeStart()) - 40;
  // Gives up after 200 random blocks and returns 0, which callers must treat as no port found.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = g_random_int_range(10000, top);
    bool free = true;
    for (int port = base; port < base + 16 && free; ++port) free = canBind(port);
    if (free) return base;
  }
  return 0;
}

}  // namespace lumora::test
