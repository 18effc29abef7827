#include "support/update_fixtures.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "runtime/loop.h"
#include "support/temp_dir.h"

namespace lumora::test {

namespace {

std::string singleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void runOrThrow(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, pointers.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                    nullptr, nullptr, &err, &status, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(argv.front() + ": " + message);
  }
  std::string stderrText = err != nullptr ? err : "";
  g_free(err);
  if (!g_spawn_check_wait_status(status, nullptr)) throw std::runtime_error(argv.front() + " failed: " + stderrText);
}

}  // namespace

UpdateRecorder::UpdateRecorder(const std::string& folder, const std::string& name)
    : folder_(folder + "/" + name + ".rec"), path_(folder + "/" + name) {
  std::filesystem::create_directories(folder_ + "/calls");
  writeFile(path_, "#!/bin/bash\n"
                   "rec=" + singleQuoted(folder_) + "\n"
                   "n=$(( $(find \"$rec/calls\" -name '*.argv' | wc -l) + 1 ))\n"
                   "if [ $# -gt 0 ]; then printf '%s\\0' \"$@\"; fi > \"$rec/calls/$n.tmp\"\n"
                   "mv \"$rec/calls/$n.tmp\" \"$rec/calls/$n.argv\"\n"
                   "if [ $# -eq 2 ] && [ \"$1\" = -n ] && [ \"$2\" = -v ]; then\n"
                   "  exit \"$(cat \"$rec/validate\" 2>/dev/null || echo 1)\"\n"
                   "fi\n"
                   "if [ -f \"$rec/hook\" ]; then source \"$rec/hook\"; fi\n"
                   "exit \"$(cat \"$rec/exit\" 2>/dev/null || echo 0)\"\n");
  ::chmod(path_.c_str(), 0755);
}

void UpdateRecorder::setExitCode(int code) const { writeFile(folder_ + "/exit", std::to_string(code)); }
void UpdateRecorder::setValidateExitCode(int code) const { writeFile(folder_ + "/validate", std::to_string(code)); }
void UpdateRecorder::setHook(const std::string& bash) const { writeFile(folder_ + "/hook", bash); }

int UpdateRecorder::callCount() const {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/calls")) {
    if (entry.path().extension() == ".argv") ++count;
  }
  return count;
}

std::vector<std::string> UpdateRecorder::arguments(int call) const {
  auto raw = readFile(folder_ + "/calls/" + std::to_string(call) + ".argv");
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::exchange(current, {}));
    } else {
      current += c;
    }
  }
  return args;
}

std::vector<std::vector<std::string>> UpdateRecorder::runs() const {
  std::vector<std::vector<std::string>> all;
  for (int call = 1; call <= callCount(); ++call) {
    auto args = arguments(call);
    if (args != std::vector<std::string>{"-n", "-v"}) all.push_back(std::move(args));
  }
  return all;
}

namespace {

// Bytes that do not compress, so the package is large enough to arrive in many pieces.
std::string noiseBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

}  // namespace

const std::string& testPackagePath() {
  static const auto folder = std::make_unique<TempDir>("lumora-test-package-XXXXXX");
  static const std::string path = [] {
    const auto root = folder->file("root");
    writeFile(root + "/DEBIAN/control",
              "Package: kestrix\n"
              "Version: 1.4.3-18\n"
              "Architecture: all\n"
              "Maintainer: Lumora Toolbox tests <tests@lumora.example>\n"
              "Description: Test package of the self-update\n");
    writeFile(root + "/opt/kestrix/kestrix", "#!/bin/sh\necho 1.4.3-18\n");
    ::chmod((root + "/opt/kestrix/kestrix").c_str(), 0755);
    writeFile(root + "/opt/kestrix/data.bin", noiseBytes(256 * 1024));
    const auto output = folder->file("kestrix_1.4.3-18_all.deb");
    runOrThrow({"dpkg-deb", "--root-owner-group", "--build", root, output});
    return output;
  }();
  return path;
}

std::string testPackageBytes() { return readFile(testPackagePath()); }

StandInProcess::StandInProcess() {
  GError* error = nullptr;
  process_ = runtime::adoptRef(g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, "sleep", "600", nullptr));
  if (!process_) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start a stand-in process: " + message);
  }
  pid_ = static_cast<pid_t>(std::stol(g_subprocess_get_identifier(process_.get())));
}

StandInProcess::~StandInProcess() { end(); }

void StandInProcess::end() {
  if (!process_ || g_subprocess_get_identifier(process_.get()) == nullptr) return;
  g_subprocess_force_exit(process_.get());
  g_subprocess_wait(process_.get(), nullptr, nullptr);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    runtime::runUntilComplete(runtime::sleepFor(std::chrono::milliseconds(20)));
  }
  return true;
}

}  // namespace lumora::test
