#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

// The agent's checks on what a request names (Host, Origin, cookies, paths). Plain text
// functions without GLib or regular expressions: they see every byte a browser, a neighbour
// or the gateway sends, so each runs in time linear in its input and on a bounded stack.
namespace lumora::remote {

// "host" or "host:port" in lower case; brackets of IPv6 literals kept. Nothing for a
// value that is no authority (user information, paths, blanks, control characters).
std::optional<std::string> normalizedAuthority(std::string_view value);

// The authority of an Origin header ("http://host:port"); nothing for "null", other
// schemes, paths or anything unparsable. The port is as written (none when left out).
std::optional<std::string> originAuthority(std::string_view origin);
// The same with the scheme's default port filled in ("http://localhost" is "localhost:80").
std::optional<std::string> originAuthorityWithPort(std::string_view origin);

// A path segment taken from outside (a slug): non-empty, no "/", "\", "..", ".", NUL or
// other control characters.
bool isSafePathSegment(std::string_view segment);

// The authorities a request may name. A Host field may leave the port out; an Origin always
// stands for one port (the scheme's default when none is written), which must be the one
// the host was added with.
class AllowedHosts {
 public:
  // The host with the port the agent listens on.
  void add(std::string_view host, std::optional<int> port);
  // "host" (reached on the scheme's default port) or "host:port".
  void addAuthority(std::string_view authority);
  bool contains(std::string_view authority) const;
  bool containsOrigin(std::string_view origin) const;
  const std::set<std::string>& entries() const { return entries_; }

 private:
  std::set<std::string> entries_;
  std::set<std::string> origins_;  // always "host:port"
};

// The cookie that carries the local-network key, and how the key is found in a request.
inline constexpr std::string_view kAgentKeyCookie = "kestrix_agent_key";
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);
// Comparison that takes as long for every wrong key of the same length.
bool keysMatch(std::string_view a, std::string_view b);

// ---- The agent's routes ------------------------------------------------------------------

// "/xx" or "/xx/" with two lower-case letters: the letters.
std::optional<std::string> languagePathCode(std::string_view path);
// "/project/<slug>" with a non-empty slug and nothing after it: the slug as written.
std::optional<std::string> projectRootSlug(std::string_view path);
// "/projects/<slug>/start" or "/api/agent/projects/<slug>/stop" and the like.
struct ProjectAction {
  std::string slug;  // as written, not decoded
  bool start = false;
};
std::optional<ProjectAction> projectAction(std::string_view path);
// The first non-empty segment after a "/project/" anywhere in the path (a Referer's).
std::optional<std::string> projectSlugInPath(std::string_view path);
// Four dot-separated groups of one to three digits.
bool isDottedQuad(std::string_view text);
// A Location that stays on this site: the path when it starts with exactly one "/" (no
// "//host" or "/\host", which browsers read as another host), else "/".
std::string sameSitePath(std::string_view path);

}  // namespace lumora::remote
