#pragma once

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/http_server.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"
#include "tools/corvane_platform_extension_service.h"
#include "tools/shell_script_runner.h"

namespace lumora::test {

// An editor's command-line program as a small bash script: it records each call's
// arguments and keeps its extensions in a folder (one file per extension id holding the
// version), in its own folder or in the one named by a leading "--extensions-dir". An
// installed package's content is taken as the version it brings.
class FakeEditor {
 public:
  FakeEditor(const std::string& binFolder, const std::string& recordFolder, const std::string& name)
      : path_(binFolder + "/" + name), rec_(recordFolder + "/" + name + ".rec") {
    std::filesystem::create_directories(rec_ + "/calls");
    std::filesystem::create_directories(rec_ + "/extensions");
    std::filesystem::create_directories(binFolder);
    writeFile(path_,
              "#!/bin/bash\n"
              "rec=" +
                  tools::shellQuote(rec_) +
                  "\n"
                  // Calls may come side by side: numbering and recording are one locked step.
                  "exec 9>>\"$rec/lock\"\n"
                  "/usr/bin/flock 9\n"
                  "shopt -s nullglob; done_calls=(\"$rec\"/calls/*.argv); n=$(( ${#done_calls[@]} + 1 ))\n"
                  // Written aside and renamed, so a call is never counted before its arguments are in.
                  "printf '%s\\0' \"$@\" > \"$rec/calls/$n.tmp\"\n"
                  "/bin/mv \"$rec/calls/$n.tmp\" \"$rec/calls/$n.argv\"\n"
                  "exec 9>&-\n"
                  "ext=\"$rec/extensions\"\n"
                  "if [ \"$1\" = --extensions-dir ]; then ext=\"$2\"; shift 2; fi\n"
                  "if [ -f \"$rec/hang\" ] && [ \"$(cat \"$rec/hang\")\" = \"$1\" ]; then exec sleep 30; fi\n"
                  "case \"$1\" in\n"
                  "  --list-extensions)\n"
                  "    if [ -f \"$rec/list-fails\" ]; then echo 'cannot list' >&2; exit 1; fi\n"
                  "    for f in \"$ext\"/*; do\n"
                  "      [ -f \"$f\" ] || continue\n"
                  "      if [ \"$2\" = --show-versions ]; then echo \"$(basename \"$f\")@$(cat \"$f\")\";\n"
                  "      else basename \"$f\"; fi\n"
                  "    done ;;\n"
                  "  --install-extension)\n"
                  "    if [ -f \"$rec/install-fails\" ]; then cat \"$rec/install-fails\" >&2; exit 1; fi\n"
                  "    mkdir -p \"$ext\"\n"
                  "    cat \"$2\" > \"$ext/quistra.corvane-platform\"\n"
                  "    echo \"Extension was successfully installed.\" ;;\n"
                  "  --uninstall-extension)\n"
                  "    if [ -f \"$rec/uninstall-fails\" ]; then echo 'cannot remove' >&2; exit 1; fi\n"
                  "    if [ -f \"$ext/$2\" ]; then rm \"$ext/$2\"; echo removed;\n"
                  "    else echo \"Extension '$2' is not installed.\" >&2; exit 1; fi ;;\n"
                  "esac\n");
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& path() const { return path_; }
  std::string ownExtensions() const { return rec_ + "/extensions"; }

  // The extension (or another id) in the editor's own folder, or in `folder`.
  void hasExtension(const std::string& version, const std::string& folder = {},
                    const std::string& id = "quistra.corvane-platform") const {
    // An empty folder argument selects the editor's own folder, the one the script uses without
    // "--extensions-dir".
    auto where = folder.empty() ? ownExtensions() : folder;
    std::filesystem::create_directories(where);
    writeFile(where + "/" + id, version);
  }
  // A missing file means not installed and gives no value. Otherwise the file's whole content is
  // the version, just as the script copied it from the package.
  std::optional<std::string> versionIn(const std::string& folder) const {
    auto file = folder + "/quistra.corvane-platform";
    if (!std::filesystem::exists(file)) return std::nullopt;
    return readFile(file);
  }
  std::optional<std::string> version() const { return versionIn(ownExtensions()); }

  // The name must equal the whole command argument, such as "--install-extension". Like the other
  // markers, it stays in force for later calls, as nothing here removes it.
  void hangOn(const std::string& command) const { writeFile(rec_ + "/hang", command); }
  // The script prints the message to standard error and exits with 1 before it touches the
  // extensions folder, so a version installed earlier stays.
  void failInstall(const std::string& message) const { writeFile(rec_ + "/install-fails", message); }
  // The script tests only whether this file exists, so it can be empty.
  void failUninstall() const { writeFile(rec_ + "/uninstall-fails", ""); }
  void failListing() const { writeFile(rec_ + "/list-fails", ""); }

  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> all;
    // Stops at the first missing number. The script numbers calls from 1 without gaps under its
    // lock, so this finds them in the order they were recorded.
    for (int n = 1; std::filesystem::exists(rec_ + "/calls/" + std::to_string(n) + ".argv"); ++n) {
      std::vector<std::string> args;
      std::string current;
      for (char c : readFile(rec_ + "/calls/" + std::to_string(n) + ".argv")) {
        // Each argument ends with a NUL byte, so spaces and line breaks inside one survive. A call
        // without arguments reads back as one empty string, because printf runs its format once
        // even then.
        if (c == '\0') {
          args.push_back(current);
          current.clear();
        } else {
          current += c;
        }
      }
      all.push_back(args);
    }
    return all;
  }
  // Calls that changed something (install or uninstall), with their arguments.
  std::vector<std::vector<std::string>> changes() const {
    std::vector<std::vector<std::string>> found;
    for (auto& call : calls()) {
      // Searches the whole call, since "--extensions-dir" and its folder may come before the
      // command. The break keeps a call from being added twice.
      for (const auto& arg : call) {
        if (arg == "--install-extension" || arg == "--uninstall-extension") {
          found.push_back(call);
          break;
        }
      }
    }
    return found;
  }

 private:
  std::string path_;
  std::string rec_;
};

// The homepage's extension manifest and the package downloads on a loopback server.
struct PackageServerState {
  int manifestStatus = 200;
  runtime::Json manifest = runtime::Json::object();
  int packageStatus = 200;
  std::string packageBody = "1.4.0";
  int manifestRequests = 0;
  int packageRequests = 0;
  // When set, the package's body stalls after its first bytes and this runs instead.
  std::function<void()> onStall;
};

inline runtime::Task<runtime::HttpServerResponse> serveManifest(std::shared_ptr<PackageServerState> state) {
  // Counted before the status is looked at, so refused requests are included.
  ++state->manifestRequests;
  if (state->manifestStatus != 200) co_return runtime::HttpServerResponse::text(state->manifestStatus, "nope");
  co_return runtime::HttpServerResponse::json(200, state->manifest);
}

// The parameters are taken by value because a coroutine keeps its own copies of them across a
// suspension, while a reference could outlive what it refers to.
inline runtime::Task<std::optional<std::string>> stallingChunk(std::shared_ptr<PackageServerState> state,
                                                               std::shared_ptr<int> calls,
                                                               runtime::Cancellable clientGone) {
  // The first call hands out three bytes. The second runs onStall and then waits up to 30 seconds,
  // with the wait tied to the client's cancellable so that it need not outlast the connection.
  if ((*calls)++ == 0) co_return std::string("1.4");
  if (state->onStall) state->onStall();
  co_await runtime::sleepFor(std::chrono::seconds(30), clientGone.get());
  co_return std::nullopt;
}

inline runtime::Task<runtime::HttpServerResponse> servePackage(std::shared_ptr<PackageServerState> state,
                                                               runtime::HttpServerRequest request) {
  ++state->packageRequests;
  if (state->packageStatus != 200) co_return runtime::HttpServerResponse::text(state->packageStatus, "nope");
  if (state->onStall) {
    // Created anew for each request, so every stalled download starts with the first bytes. It is
    // shared because the counter must survive from one chunk call to the next.
    auto calls = std::make_shared<int>(0);
    auto clientGone = request.cancellable;
    co_return runtime::HttpServerResponse::streamed(
        200, "application/octet-stream",
        [state, calls, clientGone]() { return stallingChunk(state, calls, clientGone); }, 1000);
  }
  co_return runtime::HttpServerResponse::text(200, state->packageBody, "application/octet-stream");
}

class PackageServer {
 public:
  PackageServer() : state(std::make_shared<PackageServerState>()) {
    // The handlers hold the state itself, not the PackageServer. A test must therefore change the
    // fields behind the pointer; assigning a new state to the member would not reach the routes.
    auto shared = state;
    server.route("GET", "/vscode-plugin-version.json",
                 [shared](runtime::HttpServerRequest) { return serveManifest(shared); });
    // Both paths lead to the same handler, so they share one body, one status and one request
    // counter.
    for (const char* path : {"/published.vsix", "/direct.vsix"}) {
      server.route("GET", path,
                   [shared](runtime::HttpServerRequest request) { return servePackage(shared, std::move(request)); });
    }
  }

  std::string manifestUrl() const { return server.baseUrl() + "/vscode-plugin-version.json"; }
  std::string publishedUrl() const { return server.baseUrl() + "/published.vsix"; }
  std::string directUrl() const { return server.baseUrl() + "/direct.vsix"; }

  runtime::HttpServer server;
  std::shared_ptr<PackageServerState> state;
};

}  // namespace lumora::test
