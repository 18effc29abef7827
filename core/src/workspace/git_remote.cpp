/*
 * Takes Git remotes apart and puts them together again as web or clone addresses on the current
 * GitLab host. parseGitRemote reduces both the "git@host:path" form and URLs to host, path, scheme
 * and port; the other functions decide on the host and let webOriginOf write the front part. User
 * information has no field in the parsed form, so it cannot reach a rebuilt address. Input that
 * does not fit gives an empty result, not an exception.
 */
#include "workspace/git_remote.h"

#include <glib.h>

#include "app/build_settings.h"
#include "app/platform_links.h"
#include "runtime/glib_ptr.h"
#include "runtime/text.h"

namespace lumora::workspace {

using runtime::toLowerAscii;
using runtime::trim;

namespace {

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// scheme://host[:port] of a parsed remote for the browser or a clone: http(s) keeps its
// own scheme and port, anything else (SSH, git) becomes https on the default port.
std::string webOriginOf(const ParsedGitRemote& remote, std::string_view host) {
  // An IPv6 literal needs its brackets back in a URL.
  const std::string authority =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  if (!isWebScheme(remote.scheme)) return "https://" + authority;
  std::string origin = remote.scheme + "://" + authority;
  if (remote.port) origin += ":" + std::to_string(*remote.port);
  return origin;
}

// Expects a host already in lower case; only the configured names are lowered here.
bool isLegacyGitlabHost(std::string_view lowerHost) {
  for (const auto& legacy : app::legacyGitlabHosts()) {
    if (toLowerAscii(trim(legacy)) == lowerHost) return true;
  }
  return false;
}

}  // namespace

// Slashes go first so that a ".git" in front of them is found: "/group/app.git/" becomes
// "group/app". Only one suffix is cut, so "app.git.git" keeps "app.git". Text made of slashes
// alone gives an empty path.
std::string stripGitPath(std::string_view text) {
  std::string path = trim(text);
  const auto first = path.find_first_not_of('/');
  path = first == std::string::npos ? std::string() : path.substr(first);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with(".git")) path.resize(path.size() - 4);
  return path;
}

std::optional<ParsedGitRemote> parseGitRemote(std::string_view text) {
  const std::string remote = trim(text);
  if (remote.empty()) return std::nullopt;
  // The "://" test leaves real URLs to the parser below, even if they begin with "git@". In
  // "git@host:group/app.git" the colon is at 8, so the host is the 4 characters from position 4.
  if (remote.starts_with("git@") && remote.find(':') != std::string::npos && remote.find("://") == std::string::npos) {
    const auto colon = remote.find(':');
    ParsedGitRemote parsed{trim(remote.substr(4, colon - 4)), stripGitPath(remote.substr(colon + 1)), "ssh",
                           std::nullopt};
    if (parsed.host.empty() || parsed.path.empty()) return std::nullopt;
    return parsed;
  }
  // The parser wants an absolute URI, so a local path such as "/srv/app" gives nothing. The
  // ENCODED flag keeps percent escapes as written, so "a%20b" can go back into a URL unchanged.
  runtime::GUriPtr uri(g_uri_parse(remote.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') return std::nullopt;
  ParsedGitRemote parsed{host, stripGitPath(g_uri_get_path(uri.get())), toLowerAscii(g_uri_get_scheme(uri.get())),
                         std::nullopt};
  // GLib reports -1 when the URL names no port.
  if (const int port = g_uri_get_port(uri.get()); port > 0) parsed.port = port;
  if (parsed.path.empty()) return std::nullopt;
  return parsed;
}

std::optional<std::string> gitlabBrowserUrlFromRemote(std::string_view remote) {
  auto parsed = parseGitRemote(remote);
  if (!parsed) return std::nullopt;
  return webOriginOf(*parsed, app::canonicalGitlabHostOf(parsed->host)) + "/" + parsed->path;
}

std::optional<std::string> migratedGitlabRemoteUrl(std::string_view remote) {
  const std::string trimmed = trim(remote);
  auto parsed = parseGitRemote(trimmed);
  if (!parsed) return std::nullopt;
  const std::string host = toLowerAscii(parsed->host);
  const std::string& canonical = app::canonicalGitlabHost();
  if (canonical.empty()) return std::nullopt;
  std::string origin;
  // Compared without regard to case, but the configured spelling goes into the new address.
  if (host == toLowerAscii(canonical)) {
    origin = webOriginOf(*parsed, canonical);
  } else if (isLegacyGitlabHost(host)) {
    // The former host's port and scheme say nothing about the current one.
    origin = "https://" + canonical;
  } else {
    return std::nullopt;
  }
  std::string candidate = origin + "/" + parsed->path + ".git";
  if (candidate == trimmed) return std::nullopt;
  return candidate;
}

std::optional<std::string> gitlabCloneOrigin(std::string_view webOrigin) {
  const std::string origin = app::canonicalizeGitlabWebOrigin(webOrigin);
  runtime::GUriPtr uri(g_uri_parse(origin.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') return std::nullopt;
  ParsedGitRemote parsed{host, "", toLowerAscii(g_uri_get_scheme(uri.get())), std::nullopt};
  // The origin comes from the backend; its scheme must not pick another git transport.
  if (!isWebScheme(parsed.scheme)) return std::nullopt;
  if (const int port = g_uri_get_port(uri.get()); port > 0) parsed.port = port;
  // Just scheme, host and port are rebuilt; a path or user information in the given origin is left
  // behind.
  return webOriginOf(parsed, parsed.host);
}

}  // namespace lumora::workspace
