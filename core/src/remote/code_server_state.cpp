/*
 * Picks free slots for code-servers and reads and writes the state file that holds their records.
 * Reading separates three outcomes: records, nothing to restore, and an exception for a file that
 * cannot be read or parsed.
 */
#include "remote/code_server_state.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "runtime/atomic_file.h"
#include "runtime/json.h"

namespace lumora::remote {

int nextFreeCodeServerPort(const std::vector<CodeServerInstance>& instances, int firstPort,
                           const std::function<bool(int port)>& inUse) {
  int port = firstPort;
  // With records on 9001 and 9002 and a first port of 9001 the result is 9003. The records are
  // checked before inUse is called, and an empty inUse rejects nothing.
  while (port < 65535 &&
         (std::any_of(instances.begin(), instances.end(),
                      [port](const CodeServerInstance& instance) { return instance.upstreamPort == port; }) ||
          (inUse && inUse(port)))) {
    ++port;
  }
  return port;
}

std::optional<std::vector<CodeServerStateRecord>> readCodeServerState(const std::string& path) {
  std::vector<CodeServerStateRecord> records;
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
    // The error is examined and its text copied before g_error_free releases it. Only an absent
    // file counts as "no state"; other read errors are thrown.
    const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    std::string message = error->message;
    g_error_free(error);
    if (missing) return std::nullopt;
    throw std::runtime_error(message);
  }
  std::string text(contents, length);
  g_free(contents);
  auto parsed = runtime::tryParse(text);
  if (!parsed) throw std::runtime_error("code-server state file is not valid JSON: " + path);
  if (!parsed->is_array()) return std::nullopt;
  for (const auto& entry : *parsed) {
    auto instance = codeServerInstanceFromStateJson(entry);
    if (!instance) continue;
    std::optional<int> processId;
    // Zero and negative numbers are dropped because kill() takes them as process groups, not as
    // one process.
    if (auto pid = entry.find("processId"); pid != entry.end() && pid->is_number_integer() && pid->get<int>() > 0) {
      processId = pid->get<int>();
    }
    std::optional<std::string> socketPath;
    if (auto path = entry.find("socketPath");
        path != entry.end() && path->is_string() && path->get<std::string>().starts_with("/")) {
      socketPath = path->get<std::string>();
    }
    records.push_back({std::move(*instance), processId, std::move(socketPath)});
  }
  return records;
}

void writeCodeServerState(const std::string& path, const std::vector<CodeServerInstance>& instances) {
  runtime::Json array = runtime::Json::array();
  for (const auto& instance : instances) array.push_back(instance.toJson());
  const auto folder = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, so there is no folder to create.
  if (!folder.empty()) std::filesystem::create_directories(folder);
  runtime::writeFileAtomically(path, array.dump(), runtime::FileMode::keepExistingOr(0600));
}

}  // namespace lumora::remote
