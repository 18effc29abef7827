#include "support/update_fixtures.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "runtime/cancellable.h"
#include "runtime/crypto.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"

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

const std::string& cpackPackagePath() {
  static const auto folder = std::make_unique<TempDir>("lumora-test-cpack-XXXXXX");
  static const std::string path = []() -> std::string {
    const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
    const std::string config = std::string(buildDir != nullptr ? buildDir : ".") + "/CPackConfig.cmake";
    if (!std::filesystem::exists(config)) return {};
    const auto output = folder->file("out");
    runOrThrow({"cpack", "-G", "DEB", "--config", config, "-B", output});
    for (const auto& entry : std::filesystem::directory_iterator(output)) {
      if (entry.path().extension() == ".deb") return entry.path().string();
    }
    throw std::runtime_error("cpack made no package in " + output);
  }();
  return path;
}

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

namespace {

struct PieceSource {
  std::string bytes;
  std::size_t sent = 0;
  std::optional<std::size_t> stallAfter;
  runtime::Cancellable gone;  // fires when the client goes away
};

runtime::Task<std::optional<std::string>> nextPiece(std::shared_ptr<PieceSource> source) {
  if (source->stallAfter && source->sent >= *source->stallAfter) {
    co_await runtime::sleepFor(std::chrono::seconds(60), source->gone.get());
  }
  if (source->sent >= source->bytes.size()) co_return std::nullopt;
  auto size = std::min<std::size_t>(16 * 1024, source->bytes.size() - source->sent);
  if (source->stallAfter) size = std::min(size, *source->stallAfter - source->sent);
  auto piece = source->bytes.substr(source->sent, size);
  source->sent += size;
  co_return piece;
}

runtime::Task<runtime::HttpServerResponse> servePackage(PackageServing serving, std::string bytes,
                                                        runtime::HttpServerRequest request) {
  using runtime::HttpServerResponse;
  constexpr const char* kType = "application/vnd.debian.binary-package";
  if (serving.status != 200) co_return HttpServerResponse::text(serving.status, "no package here");
  if (serving.announceLength && !serving.stallAfter) co_return HttpServerResponse::text(200, std::move(bytes), kType);
  auto source = std::make_shared<PieceSource>(PieceSource{std::move(bytes), 0, serving.stallAfter, request.cancellable});
  std::optional<std::uint64_t> length;
  if (serving.announceLength) length = source->bytes.size();
  co_return HttpServerResponse::streamed(200, kType, [source] { return nextPiece(source); }, length);
}

}  // namespace

PackageServer::PackageServer(std::string packageBytes, GTlsCertificate* certificate)
    : bytes(std::move(packageBytes)), server_("127.0.0.1", 0, certificate) {
  server_.setFallback([this](runtime::HttpServerRequest request) {
    ++requests;
    return servePackage(serving, bytes, std::move(request));
  });
}

std::string PackageServer::url(const std::string& path) const { return server_.baseUrl() + path; }

UpdateWorld::UpdateWorld(std::string bytes)
    : packageBytes(std::move(bytes)),
      sudo(tools.path(), "sudo"),
      pkexec(tools.path(), "pkexec"),
      program(tools.path(), "kestrix") {
  const char* recordPackage =
      R"(pkg="${@: -1}"; sha256sum "$pkg" | cut -d' ' -f1 > "$rec/digest.tmp"; mv "$rec/digest.tmp" "$rec/digest")";
  sudo.setHook(recordPackage);
  pkexec.setHook(recordPackage);
}

updates::AppUpdateOptions UpdateWorld::options() const {
  updates::AppUpdateOptions o;
  o.sudo = sudo.path();
  o.pkexec = pkexec.path();
  o.installedProgram = program.path();
  o.temporaryDirectory = temp.path();
  o.processToOutlive = running.pid();
  o.exitDelay = std::chrono::milliseconds(20);
  o.cleanupDelay = std::chrono::milliseconds(100);
  return o;
}

updates::AppUpdateService& UpdateWorld::service() {
  if (!service_) {
    service_ = std::make_unique<updates::AppUpdateService>(
        std::make_shared<runtime::HttpClient>(), [this](int code) { exits.push_back(code); },
        std::make_shared<runtime::ProcessRunner>(), options());
  }
  return *service_;
}

updates::RemoteAppUpdateAsset UpdateWorld::asset(const std::string& url) const {
  updates::RemoteAppUpdateAsset a;
  a.platform = "linux";
  a.arch = "x64";
  a.installerType = updates::AppUpdateInstallerType::deb;
  a.fileName = "kestrix_1.4.3-18_all.deb";
  a.url = url;
  a.sha256 = runtime::sha256Hex(packageBytes);
  a.sizeBytes = static_cast<std::int64_t>(packageBytes.size());
  return a;
}

std::vector<updates::AppUpdateProgress> UpdateWorld::install(const updates::RemoteAppUpdateAsset& asset) {
  return runtime::runUntilComplete(collect(service().install(asset)));
}

runtime::Task<std::vector<updates::AppUpdateProgress>> UpdateWorld::collect(updates::AppUpdateSession session) {
  std::vector<updates::AppUpdateProgress> events;
  while (auto event = co_await session.events().next()) events.push_back(std::move(*event));
  co_return events;
}

std::vector<std::string> UpdateWorld::tempEntries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

bool UpdateWorld::nothingPrivilegedRan() const { return sudo.runs().empty() && pkexec.callCount() == 0; }

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    runtime::runUntilComplete(runtime::sleepFor(std::chrono::milliseconds(20)));
  }
  return true;
}

}  // namespace lumora::test
