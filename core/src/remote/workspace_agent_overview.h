#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/json.h"

namespace lumora::remote {

// One project as the overview page and the agent's overview API show it.
struct WorkspaceAgentOverviewProject {
  std::string projectId;
  std::string projectSlug;
  std::string projectName;
  std::string description;
  // "running", "stopped", or a status text from the workspace configuration.
  std::string status;
  // Opens the project's editor; may be empty.
  std::string remoteUrl;
  bool needsClone = false;
  // Absolute; empty when there is none (the key is then left out).
  std::string iconUrl;
  // Display names of the tools to install first.
  std::vector<std::string> missingDependencies;

  // Keys in the API's order: projectId, projectSlug, projectName, description, status,
  // remoteUrl, needsClone, iconUrl (only when there is one), missingDependencies.
  runtime::Json toJson() const;

  bool operator==(const WorkspaceAgentOverviewProject&) const = default;
};

// Who is signed in and where, for the page's session panel.
struct WorkspaceAgentOverviewContext {
  std::string userName;
  std::string userEmail;
  std::string userAvatarUrl;
  std::string organizationName;
  std::string organizationLogoUrl;
};

// Encodings of the values the page embeds.
//
// Element text and attribute values: &, <, >, " and ' as entities.
std::string escapeHtml(std::string_view text);
// The inside of a quoted script string: backslash, both quotes, line breaks (also U+2028 and
// U+2029) and other control characters escaped, and "<" as \x3C so that no "</script" or
// "<!--" can end or disturb the script block.
std::string jsString(std::string_view text);
// A script object literal of texts: {'key': 'value', ...}, keys and values through jsString.
std::string jsObjectLiteral(const std::vector<std::pair<std::string, std::string>>& entries);
// JSON for a script block: compact, every "<" written as \u003c, U+2028 and U+2029 escaped.
std::string scriptJson(const runtime::Json& value);
// The trimmed text when it is an absolute http or https URL with a host and without
// characters a URL never holds unencoded (spaces, quotes, angle brackets, ...); empty
// otherwise, so a "javascript:" or "data:" link never reaches the page.
std::string httpLinkOrEmpty(std::string_view url);

// Initials shown where a picture is missing.
//
// The trimmed name, else the trimmed fallback, split at runs of white space, ".", "_" and
// "-": two parts give their first letters, one part its first two letters, no part the first
// character; upper-cased. Nothing at all gives "?".
std::string projectInitials(std::string_view name, std::string_view fallback);
// The name's initials, else those of the e-mail address's part before the "@".
std::string userInitials(std::string_view name, std::string_view email);
// The name's initials, with "org" standing in for a blank name.
std::string organizationInitials(std::string_view name);

// "macos", "windows", "linux" or "other" for an operating-system name.
std::string overviewOsKey(std::string_view osName);

// The page's texts of one overview language (else German), keyed as the page's script reads
// them: title, subtitle, ..., actions{...}, statuses{...}, osNames{...}.
runtime::Json overviewLabels(std::string_view language);

// The session panel as the page draws it: "user", "host" and "organization", each present
// only when its name is not blank, with links checked and initials worked out.
runtime::Json overviewSessionPanel(const WorkspaceAgentOverviewContext& context, std::string_view hostLabel);

// The overview page: one self-contained HTML document in `language` (an overview language,
// else German) listing `projects`, which keeps itself current through the agent's API.
std::string buildWorkspaceAgentOverviewHtml(const WorkspaceAgentOverviewContext& context, std::string_view hostLabel,
                                            std::string_view language,
                                            const std::vector<WorkspaceAgentOverviewProject>& projects);

}  // namespace lumora::remote
