/*
 * Converts one project's code-server record to state-file JSON and back, and builds what a start
 * needs: the data folder's name, the editor settings and the argument list. A record read back is
 * stopped and carries neither process id nor socket path; readCodeServerState takes those from the
 * same entry separately. The functions work only on the values passed in and touch no file or
 * process, so reading, writing and starting are left to their callers.
 */
#include "remote/code_server_instance.h"

#include <glib.h>

#include "runtime/text.h"

namespace lumora::remote {

namespace {

using runtime::Json;

std::optional<std::string> textField(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isStorageCharacter(char c) { return g_ascii_isalnum(c) || c == '_' || c == '.' || c == '-'; }

}  // namespace

// Fills a fresh record field by field, so a field added to the struct is lost on a stop unless it
// is copied here too. containerName is dropped together with processId and socketPath.
CodeServerInstance CodeServerInstance::stoppedCopy() const {
  CodeServerInstance copy;
  copy.projectId = projectId;
  copy.projectSlug = projectSlug;
  copy.upstreamPort = upstreamPort;
  copy.status = "stopped";
  copy.url = url;
  copy.workspacePath = workspacePath;
  return copy;
}

Json CodeServerInstance::toJson() const {
  Json json{{"projectId", projectId},
            {"projectSlug", projectSlug},
            {"upstreamPort", upstreamPort},
            {"status", status},
            {"url", url}};
  // An unknown folder or socket leaves its key out, while an unknown process id or container name
  // is written as null.
  if (workspacePath) json["workspacePath"] = *workspacePath;
  json["lastError"] = nullptr;
  json["processId"] = processId ? Json(*processId) : Json(nullptr);
  json["containerName"] = containerName ? Json(*containerName) : Json(nullptr);
  if (socketPath) json["socketPath"] = *socketPath;
  return json;
}

std::optional<CodeServerInstance> codeServerInstanceFromStateJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  const std::string slug = runtime::trim(textField(json, "projectSlug").value_or(""));
  if (slug.empty()) return std::nullopt;
  CodeServerInstance instance;
  instance.projectSlug = slug;
  // Without a string id the trimmed slug doubles as the id, and codeServerStorageName then gives
  // the slug alone because the two are equal.
  instance.projectId = textField(json, "projectId").value_or(slug);
  auto port = json.find("upstreamPort");
  instance.upstreamPort = port != json.end() && port->is_number_integer() ? port->get<int>() : 9001;
  instance.url = textField(json, "url").value_or("");
  instance.workspacePath = textField(json, "workspacePath");
  instance.containerName = textField(json, "containerName");
  instance.status = "stopped";
  return instance;
}

std::string codeServerStorageName(std::string_view projectId, std::string_view projectSlug) {
  const std::string slug = runtime::trim(projectSlug);
  const std::string id = runtime::trim(projectId);
  const std::string raw = !id.empty() && id != slug ? slug + "-" + id : slug;
  std::string name;
  // Slug "my app" with id "42" becomes "my app-42" and then "my-app-42". inRun folds neighbouring
  // disallowed bytes, so a two-byte UTF-8 letter costs one "-". A "-" already in the text is kept
  // and ends the run: "a -b" becomes "a--b".
  bool inRun = false;
  for (char c : raw) {
    if (isStorageCharacter(c)) {
      name += c;
      inRun = false;
    } else if (!inRun) {
      name += '-';
      inRun = true;
    }
  }
  // Non-empty raw text leaves at least one character, so the fallback is reached only when slug
  // and id are both blank.
  return name.empty() ? "project" : name;
}

Json codeServerEditorSettings() {
  const Json hidden{{"gitops-configuration", true}, {"**/gitops-configuration", true}};
  return Json{{"window.autoDetectColorScheme", true},
              {"security.workspace.trust.enabled", false},
              {"security.workspace.trust.startupPrompt", "never"},
              {"security.workspace.trust.emptyWindow", true},
              {"files.exclude", hidden},
              {"search.exclude", hidden}};
}

std::string withAutoDetectColorScheme(std::string_view text) {
  static const std::string kMember = "\"window.autoDetectColorScheme\": true";
  const std::string oneMember = "{\n  " + kMember + "\n}\n";
  if (runtime::trim(text).empty()) return oneMember;
  const std::string content(text);
  // The member as it is written, found by plain scanning (the file is the user's).
  static constexpr std::string_view kName = "\"window.autoDetectColorScheme\"";
  // A name with no colon after it, for example one used as a string value, is passed over and the
  // search resumes one character later.
  for (auto at = content.find(kName); at != std::string::npos; at = content.find(kName, at + 1)) {
    auto end = at + kName.size();
    while (end < content.size() && g_ascii_isspace(content[end])) ++end;
    if (end >= content.size() || content[end] != ':') continue;
    ++end;
    while (end < content.size() && g_ascii_isspace(content[end])) ++end;
    for (std::string_view value : {"true", "false"}) {
      if (content.compare(end, value.size(), value) == 0) {
        // Name, colon, spacing and value are exchanged as one piece and the text around them is
        // kept, so `"window.autoDetectColorScheme" : false, "b": 2` becomes
        // `"window.autoDetectColorScheme": true, "b": 2`.
        std::string replaced = content.substr(0, at) + kMember + content.substr(end + value.size());
        if (replaced.back() != '\n') replaced += '\n';
        return replaced;
      }
    }
  }
  const auto brace = content.rfind('}');
  if (brace == std::string::npos) return oneMember;
  std::string before = content.substr(0, brace);
  while (!before.empty() && g_ascii_isspace(before.back())) before.pop_back();
  // `{"a": 1}` is cut to `{"a": 1` and needs a comma before the new member; `{}` is cut to `{` and
  // must not get one, nor must a text that already ends in a comma.
  if (!before.empty() && before.back() != '{' && before.back() != ',') before += ',';
  std::string result = before + "\n  " + kMember + "\n" + content.substr(brace);
  if (content.back() != '\n') result += '\n';
  return result;
}

std::vector<std::string> codeServerArguments(std::string_view socketPath,
                                             const std::optional<std::string>& trustedOrigin,
                                             std::string_view extensionsDirectory, std::string_view userDataDirectory,
                                             std::string_view workspaceFolder) {
  std::vector<std::string> arguments{"--socket",
                                     std::string(socketPath),
                                     "--socket-mode",
                                     "600",
                                     "--auth",
                                     "none",
                                     "--disable-telemetry",
                                     "--disable-workspace-trust"};
  // An empty origin counts as none, so the flag is never passed with an empty value.
  if (trustedOrigin && !trustedOrigin->empty()) {
    arguments.push_back("--trusted-origins");
    arguments.push_back(*trustedOrigin);
  }
  arguments.insert(arguments.end(), {"--extensions-dir", std::string(extensionsDirectory), "--user-data-dir",
                                     std::string(userDataDirectory), std::string(workspaceFolder)});
  return arguments;
}

}  // namespace lumora::remote
