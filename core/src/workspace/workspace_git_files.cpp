#include "workspace/workspace_git_files.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/build_settings.h"
#include "runtime/glib_ptr.h"
#include "runtime/text.h"

namespace lumora::workspace {

namespace {

runtime::GUriPtr parseUri(std::string_view text, GUriFlags flags, GError** error) {
  return runtime::GUriPtr(g_uri_parse(std::string(text).c_str(), flags, error));
}

std::string originWithoutSlash(std::string_view origin) {
  std::string text = runtime::trim(origin);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

int effectivePort(GUri* uri) {
  const int port = g_uri_get_port(uri);
  if (port > 0) return port;
  const char* scheme = g_uri_get_scheme(uri);
  return scheme != nullptr && g_ascii_strcasecmp(scheme, "http") == 0 ? 80 : 443;
}

bool sameHost(const char* a, const char* b) {
  return a != nullptr && b != nullptr && *a != '\0' && g_ascii_strcasecmp(a, b) == 0;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A config value as git reads it back: quoted when it would otherwise lose its comment
// characters or surrounding spaces, with quotes and backslashes escaped either way.
std::string configValue(std::string_view value) {
  std::string escaped;
  bool needsQuotes = value.empty() || value.front() == ' ' || value.back() == ' ';
  for (char c : value) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == ';' || c == '#') needsQuotes = true;
    escaped += c;
  }
  return needsQuotes ? "\"" + escaped + "\"" : escaped;
}

std::string subsectionName(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string normalizePathForGitConfig(std::string_view path) {
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(std::string(path)));
  std::string text = absolute.lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string normalizeGitdirPath(std::string_view path) {
  std::string text = normalizePathForGitConfig(path);
  if (text.back() != '/') text += '/';
  return text;
}

std::string resolvedGitdirPath(std::string_view path) {
  std::error_code error;
  const std::filesystem::path absolute(normalizePathForGitConfig(path));
  // The existing part resolved, the rest (a root not made yet) kept as it is.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return normalizeGitdirPath(error ? absolute.generic_string() : resolved.generic_string());
}

std::string gitdirPattern(std::string_view directory) {
  // gitdir: is a wildcard pattern: a literal "[", "*", "?" or "\" in a folder name must
  // not make the condition miss the root or match a sibling.
  std::string pattern;
  for (char c : directory) {
    if (c == '[' || c == '*' || c == '?' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

std::string gitScopeBlock(std::string_view workspaceRoot, std::string_view configFile) {
  if (hasLineBreak(workspaceRoot) || hasLineBreak(configFile)) {
    throw std::invalid_argument("Ein Pfad mit Zeilenumbruch kann nicht in die Git-Konfiguration geschrieben werden.");
  }
  // git compares the condition with the repository's resolved path: a root reached through
  // a symlink is written resolved, and as given as well for git's second, unresolved try.
  std::vector<std::string> roots{resolvedGitdirPath(workspaceRoot)};
  if (const std::string given = normalizeGitdirPath(workspaceRoot); given != roots.front()) roots.push_back(given);
  const std::string include = "\tpath = " + configValue(normalizePathForGitConfig(configFile)) + "\n";
  std::string block(kGitScopeBeginMarker);
  block += "\n";
  for (const auto& root : roots) {
    block += "[includeIf \"gitdir:" + subsectionName(gitdirPattern(root)) + "\"]\n" + include;
  }
  block += kGitScopeEndMarker;
  return block;
}

std::string replaceGitScopeBlock(std::string_view text, std::string_view block) {
  // The last begin marker and the end marker after it: stray markers in the wrong order
  // stay where they are, and the block appended after them is found again next time
  // instead of being appended once more on every sync.
  const auto begin = text.rfind(kGitScopeBeginMarker);
  const auto end = begin == std::string_view::npos ? std::string_view::npos : text.find(kGitScopeEndMarker, begin);
  if (begin == std::string_view::npos || end == std::string_view::npos) {
    std::string trimmed = runtime::trim(text);
    if (trimmed.empty()) return std::string(block) + "\n";
    return trimmed + "\n\n" + std::string(block) + "\n";
  }
  std::string before(text.substr(0, begin));
  while (!before.empty() && g_ascii_isspace(before.back())) before.pop_back();
  std::string_view after = text.substr(end + kGitScopeEndMarker.size());
  while (!after.empty() && g_ascii_isspace(after.front())) after.remove_prefix(1);
  // Its line break comes back below; kept, every sync would add another.
  while (!after.empty() && g_ascii_isspace(after.back())) after.remove_suffix(1);
  std::string joined;
  if (!before.empty()) joined += before + "\n\n";
  joined += block;
  if (!after.empty()) joined += "\n\n" + std::string(after);
  return joined + "\n";
}

std::string_view preCommitHookScript() {
  return "#!/bin/sh\n"
         "set -e\n"
         "if ! command -v cv >/dev/null 2>&1; then\n"
         "  echo \"cv CLI is not installed.\" >&2\n"
         "  exit 1\n"
         "fi\n"
         "exec cv git pre-commit check\n";
}

std::string webOriginHost(std::string_view webOrigin) {
  gchar* host = nullptr;
  g_uri_split(runtime::trim(webOrigin).c_str(), G_URI_FLAGS_NONE, nullptr, nullptr, &host, nullptr, nullptr, nullptr,
              nullptr, nullptr);
  runtime::GCharPtr owned(host);
  return host != nullptr ? std::string(host) : std::string();
}

std::string legacyGitlabWebOrigin() {
  const auto& legacy = app::legacyGitlabHosts();
  return legacy.empty() ? std::string() : "https://" + legacy.front();
}

std::string credentialStoreHelperValue(std::string_view storePath) {
  const bool plain = !storePath.empty() && std::all_of(storePath.begin(), storePath.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
  });
  if (plain) return "store --file " + std::string(storePath);
  std::string quoted = "'";
  for (char c : storePath) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "store --file " + quoted + "'";
}

std::string credentialUsernameKey(std::string_view webOrigin) {
  return "credential." + originWithoutSlash(webOrigin) + ".username";
}

std::optional<std::string> findStoredGitToken(std::string_view storeText, std::string_view webOrigin) {
  auto origin = parseUri(originWithoutSlash(webOrigin), G_URI_FLAGS_NONE, nullptr);
  if (!origin || g_uri_get_host(origin.get()) == nullptr || *g_uri_get_host(origin.get()) == '\0') return std::nullopt;
  for (const auto& rawLine : runtime::splitLines(std::string(storeText))) {
    const std::string line = runtime::trim(rawLine);
    if (line.empty()) continue;
    GError* error = nullptr;
    auto entry = parseUri(line, G_URI_FLAGS_ENCODED, &error);
    if (!entry) {
      // The message names the problem, never the line: it holds a token.
      std::string message = error != nullptr ? error->message : "invalid URL";
      g_clear_error(&error);
      throw std::runtime_error("Die Git-Zugangsdaten-Datei enthält eine ungültige Zeile: " + message);
    }
    // git's store writes the port into the host, encoded ("https://u:p@127.0.0.1%3a8443");
    // GUri hands that host back decoded, port and all.
    std::string host = g_uri_get_host(entry.get()) != nullptr ? g_uri_get_host(entry.get()) : "";
    int port = effectivePort(entry.get());
    if (const auto colon = host.find(':');
        g_uri_get_port(entry.get()) <= 0 && colon != std::string::npos && host.rfind(':') == colon) {
      port = std::atoi(host.c_str() + colon + 1);
      host.resize(colon);
    }
    if (!sameHost(host.c_str(), g_uri_get_host(origin.get()))) continue;
    if (port != effectivePort(origin.get())) continue;
    const char* userInfo = g_uri_get_userinfo(entry.get());
    if (userInfo == nullptr) continue;
    std::string_view info(userInfo);
    const auto colon = info.find(':');
    if (colon == std::string_view::npos || colon + 1 == info.size()) continue;
    runtime::GCharPtr decoded(g_uri_unescape_string(std::string(info.substr(colon + 1)).c_str(), nullptr));
    if (!decoded) continue;
    std::string token = runtime::trim(decoded.get());
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

std::string credentialApproveInput(std::string_view webOrigin, std::string_view token) {
  auto origin = parseUri(originWithoutSlash(webOrigin), G_URI_FLAGS_NONE, nullptr);
  const char* host = origin ? g_uri_get_host(origin.get()) : nullptr;
  if (host == nullptr || *host == '\0') throw std::invalid_argument("GitLab Web-Origin konnte nicht gelesen werden.");
  if (hasLineBreak(token) || token.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("Der GitLab Token enthält unzulässige Zeichen.");
  }
  std::string authority = std::string(host).find(':') != std::string::npos ? "[" + std::string(host) + "]" : host;
  if (g_uri_get_port(origin.get()) > 0) authority += ":" + std::to_string(g_uri_get_port(origin.get()));
  const char* scheme = g_uri_get_scheme(origin.get());
  std::string input = "protocol=" + std::string(scheme != nullptr ? scheme : "https") + "\n";
  input += "host=" + authority + "\n";
  input += "username=oauth2\n";
  input += "password=" + std::string(token) + "\n\n";
  return input;
}

}  // namespace lumora::workspace
