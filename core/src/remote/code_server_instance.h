#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.h"

namespace lumora::remote {

// One project's code-server as the controller records it.
struct CodeServerInstance {
  std::string projectId;
  std::string projectSlug;
  int upstreamPort = 0;
  // "running" or "stopped".
  std::string status = "stopped";
  std::string url;
  std::optional<std::string> workspacePath;
  std::optional<int> processId;
  // Kept from the state file; never set here.
  std::optional<std::string> containerName;
  // The Unix socket the code-server listens on (the port is only the project's slot).
  std::optional<std::string> socketPath;

  bool running() const { return status == "running"; }
  // The record after a stop: same project, port, URL and folder; no process, no socket.
  CodeServerInstance stoppedCopy() const;
  // Keys in the state file's order; "lastError" is always null; "socketPath" last and only
  // when known.
  runtime::Json toJson() const;

  bool operator==(const CodeServerInstance&) const = default;
};

// A state-file entry as restore reads it: nothing unless it is an object with a non-blank
// "projectSlug". The port defaults to 9001; the status is always "stopped"; an absent URL
// stays empty for the caller to compute.
std::optional<CodeServerInstance> codeServerInstanceFromStateJson(const runtime::Json& json);

// The folder name of a project's code-server data: the slug, or slug-id when the id differs,
// with every run of characters outside [A-Za-z0-9_.-] made one "-"; "project" when empty.
std::string codeServerStorageName(std::string_view projectId, std::string_view projectSlug);

// The editor settings each project's code-server starts with (workspace trust off, light or
// dark with the system, the GitOps configuration folder hidden from files and search).
runtime::Json codeServerEditorSettings();

// `text` (a code-server settings.json) with "window.autoDetectColorScheme" set to true:
// replaced in place when present, else added before the last brace; a text without a
// brace becomes the one-member object. Ends with a line break.
std::string withAutoDetectColorScheme(std::string_view text);

// code-server's command-line arguments, in the order it is started with. It listens on a
// Unix socket only its user may open: it runs without a password of its own, so the agent's
// checks in front of it are the only way in.
std::vector<std::string> codeServerArguments(std::string_view socketPath,
                                             const std::optional<std::string>& trustedOrigin,
                                             std::string_view extensionsDirectory, std::string_view userDataDirectory,
                                             std::string_view workspaceFolder);

}  // namespace lumora::remote
