#pragma once

// Runs the real kestrix executable from a bundle laid out in a temporary folder, on a
// private X server, and watches what it prints.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "runtime/task_scope.h"

namespace lumora::test {

inline std::string buildDir() {
  const char* dir = g_getenv("LUMORA_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("LUMORA_BUILD_DIR is not set");
  return dir;
}

inline constexpr const char* kAppId = "app.lumora.Toolbox";

// A child we keep watching until we stop it.
struct ChildRun {
  std::vector<std::string> stdoutLines;
  std::vector<std::string> stderrLines;
  pid_t pid = 0;
  bool finished = false;
  std::optional<runtime::ProcessResult> result;
  runtime::Cancellable stop;

  // Either stream: GLib writes debug records to stdout and warnings to stderr.
  bool printed(const std::string& text) const {
    for (const auto* stream : {&stdoutLines, &stderrLines}) {
      for (const auto& line : *stream) {
        if (line.find(text) != std::string::npos) return true;
      }
    }
    return false;
  }
};

inline runtime::Task<void> superviseChild(runtime::ProcessRequest request, std::shared_ptr<ChildRun> run) {
  try {
    run->result = co_await runtime::runProcess(std::move(request), run->stop.get());
  } catch (const runtime::CancelledError&) {
  }
  run->finished = true;
}

inline std::shared_ptr<ChildRun> startChild(runtime::TaskScope& scope, runtime::ProcessCommand command) {
  auto run = std::make_shared<ChildRun>();
  runtime::ProcessRequest request;
  request.command = std::move(command);
  request.collectOutput = false;
  request.killGrace = std::chrono::seconds(2);
  ChildRun* raw = run.get();
  request.onStarted = [raw](const runtime::StartedProcess& process) { raw->pid = process.pid; };
  request.onLine = [raw](runtime::OutputStream stream, const std::string& line) {
    (stream == runtime::OutputStream::standardOutput ? raw->stdoutLines : raw->stderrLines).push_back(line);
  };
  scope.spawn(superviseChild(std::move(request), run));
  return run;
}

// An argument list. g++ 12 rejects braced lists inside coroutines, so coroutines build
// their lists through this (into a named variable).
template <typename... Text>
std::vector<std::string> argvOf(Text... texts) {
  std::vector<std::string> all;
  (all.push_back(std::string(texts)), ...);
  return all;
}

// Polls until the condition holds; fails the test with `what` after the limit.
//
// g++ 12 destroys non-trivial temporaries of a co_await expression twice, so callers pass
// named objects (std::move) and plain C strings, never a lambda or string made in place.
inline runtime::Task<void> waitUntil(std::function<bool()> condition, const char* what,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(std::string("timed out waiting for ") + what);
    }
    co_await runtime::sleepFor(std::chrono::milliseconds(20));
  }
}

inline runtime::Task<void> stopChild(std::shared_ptr<ChildRun> run) {
  run->stop.cancel();
  std::function<bool()> ended = [run] { return run->finished; };
  co_await waitUntil(std::move(ended), "the child to end");
}

inline runtime::Task<runtime::ProcessResult> runTool(
    std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> environment = {}) {
  runtime::ProcessRequest request;
  request.command.argv = std::move(argv);
  request.command.environment = std::move(environment);
  request.timeLimit = std::chrono::seconds(30);
  co_return co_await runtime::runProcess(std::move(request));
}

// An X server of our own, so windows of tests running side by side never overlap.
class PrivateDisplay {
 public:
  runtime::Task<void> start(runtime::TaskScope& scope) {
    server_ = startServer(scope);
    auto server = server_;
    std::function<bool()> ready = [server] { return !server->stdoutLines.empty() || server->finished; };
    co_await waitUntil(std::move(ready), "Xvfb");
    if (server_->stdoutLines.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + server_->stdoutLines.front();
  }
  runtime::Task<void> stop() {
    if (server_) co_await stopChild(server_);
  }
  const std::string& name() const { return name_; }

 private:
  static std::shared_ptr<ChildRun> startServer(runtime::TaskScope& scope) {
    runtime::ProcessCommand command;
    command.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-ac"};
    return startChild(scope, std::move(command));
  }

  std::shared_ptr<ChildRun> server_;
  std::string name_;
};

inline void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

inline std::string iconRelativePath(int size) {
  return "share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/" + kAppId + ".png";
}

// A copy of the executable with the library folder beside it and the chosen artwork.
struct BundleLayout {
  bool resourceIcon = true;
  std::vector<int> iconSizes = {32, 48, 64, 128, 256};
};

inline void makeBundle(const std::string& bundle, const BundleLayout& layout) {
  std::filesystem::create_directories(bundle);
  copyFile(buildDir() + "/kestrix", bundle + "/kestrix");
  std::filesystem::permissions(bundle + "/kestrix", std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(buildDir() + "/lib", bundle + "/lib");
  if (layout.resourceIcon) copyFile(buildDir() + "/resources/app_icon.png", bundle + "/resources/app_icon.png");
  for (int size : layout.iconSizes) {
    copyFile(buildDir() + "/" + iconRelativePath(size), bundle + "/" + iconRelativePath(size));
  }
}

// The colour of one pixel of a PNG file, as 0xRRGGBB.
inline std::uint32_t pixelAt(const std::string& png, int x, int y) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (pixbuf == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot read " + png + ": " + message);
  }
  const guchar* p =
      gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf);
  std::uint32_t rgb = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  g_object_unref(pixbuf);
  return rgb;
}

inline std::string artifactsDir() {
  std::string dir = buildDir() + "/artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace lumora::test
