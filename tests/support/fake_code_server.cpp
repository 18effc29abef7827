#include "support/fake_code_server.h"

#include <gio/gio.h>

#include <filesystem>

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

int freeTcpPort() {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
  g_socket_bind(socket, any, TRUE, nullptr);
  GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(loopback);
  g_object_unref(socket);
  return port;
}

}  // namespace lumora::test
