/*
 * Decides on request data by looking at text alone: host names, origins, cookies, keys and paths.
 * normalizedAuthority is the base of the host checks: AllowedHosts runs both the names it stores
 * and the names it is asked about through it, so a plain lookup is enough to compare them. Origins
 * take one more step that adds the scheme's default port, and are kept in a set separate from the
 * hosts. The route functions cut slugs and codes out of a path without decoding it, and give
 * nullopt when the shape doesn't fit.
 */
#include "remote/workspace_agent_request_rules.h"

#include <algorithm>

namespace lumora::remote {

namespace {

// These helpers compare plain byte ranges, so the locale has no influence and bytes above 0x7F are
// neither digits, letters nor white space.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

// Colon and brackets are let through for ports and IPv6 literals; where they may stand is checked
// in normalizedAuthority. "/", "@" and "%" are not in the set, so paths and user names can't slip
// into an authority.
bool isHostCharacter(char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
}

// Colons inside brackets belong to an IPv6 address, so only one behind the last "]" counts:
// "[::1]" has no port, "[::1]:8080" has one.
bool hasPort(std::string_view authority) {
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  return colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
}

// A slug as a route captures it: non-empty, no "/".
bool isSegment(std::string_view text) { return !text.empty() && text.find('/') == std::string_view::npos; }

}  // namespace

// " Example.COM.:8080 " becomes "example.com:8080". The limit of 255 applies after trimming and
// includes the port.
std::optional<std::string> normalizedAuthority(std::string_view value) {
  const auto trimmedValue = trimmed(value);
  if (trimmedValue.empty() || trimmedValue.size() > 255) return std::nullopt;
  if (!std::all_of(trimmedValue.begin(), trimmedValue.end(), isHostCharacter)) return std::nullopt;
  std::string authority(trimmedValue);
  std::transform(authority.begin(), authority.end(), authority.begin(), lowerAscii);
  std::string host;
  std::string port;
  if (authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    // Without brackets, a second colon would leave open where the address ends and the port
    // begins, so a bare "::1" is refused.
    if (std::count(authority.begin(), authority.end(), ':') > 1) return std::nullopt;
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // The port keeps its colon, so that host and port can simply be joined at the end and an empty
    // port means none was given.
    if (colon != std::string::npos) port = authority.substr(colon);
    // A trailing dot names the same host; keep one spelling.
    while (!host.empty() && host.back() == '.') host.pop_back();
  }
  // Reached with an empty host for input such as ":80" or one made of dots only.
  if (host.empty()) return std::nullopt;
  const bool bracketed = host[0] == '[';
  // A bracketed host holds at least "[]", so subtracting 2 can't wrap around. The next check then
  // refuses "[]" itself and stray brackets, as in "a]b".
  const auto inner = bracketed ? host.substr(1, host.size() - 2) : host;
  if (inner.empty() || inner.find_first_of("[]") != std::string::npos) return std::nullopt;
  // Accepts a colon with one to five digits. This also catches text directly behind a bracket,
  // such as "[::1]x", and a colon with nothing after it.
  if (!port.empty() &&
      (port.size() < 2 || port.size() > 6 || port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), isDigit))) {
    return std::nullopt;
  }
  return host + port;
}

namespace {

// The authority of an Origin and its scheme's default port.
std::optional<std::pair<std::string, int>> originParts(std::string_view origin) {
  const auto text = trimmed(origin);
  for (const auto& [scheme, port] : {std::pair<std::string_view, int>{"http://", 80}, {"https://", 443}}) {
    if (text.size() > scheme.size() && startsWithIgnoringCase(text, scheme)) {
      auto rest = text.substr(scheme.size());
      // One closing slash is tolerated; anything more, such as a path, a query or a user name,
      // refuses the origin.
      if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
      auto authority = normalizedAuthority(rest);
      if (!authority) return std::nullopt;
      return std::make_pair(std::move(*authority), port);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> originAuthority(std::string_view origin) {
  auto parts = originParts(origin);
  if (!parts) return std::nullopt;
  return std::move(parts->first);
}

std::optional<std::string> originAuthorityWithPort(std::string_view origin) {
  auto parts = originParts(origin);
  if (!parts) return std::nullopt;
  if (hasPort(parts->first)) return std::move(parts->first);
  return parts->first + ":" + std::to_string(parts->second);
}

// Bytes are tested as unsigned, so those of UTF-8 characters above 0x7F are not mistaken for
// control characters and names such as "é" pass.
bool isSafePathSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == ".." || segment.size() > 200) return false;
  return std::none_of(segment.begin(), segment.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '/' || c == '\\'; });
}

// add("LocalHost", 8080) stores the hosts "localhost" and "localhost:8080" and the origin
// "localhost:8080". Without a port the host is accepted but no origin is. A host that can't be
// normalized is dropped without notice. The port is appended to the text, so host must not carry
// one already.
void AllowedHosts::add(std::string_view host, std::optional<int> port) {
  auto normal = normalizedAuthority(host);
  if (!normal) return;
  entries_.insert(*normal);
  if (port) {
    entries_.insert(*normal + ":" + std::to_string(*port));
    origins_.insert(*normal + ":" + std::to_string(*port));
  }
}

void AllowedHosts::addAuthority(std::string_view authority) {
  auto normal = normalizedAuthority(authority);
  if (!normal) return;
  entries_.insert(*normal);
  // With a port, only that exact pair is stored: "example.com:8443" doesn't admit plain
  // "example.com".
  if (hasPort(*normal)) {
    origins_.insert(*normal);
  } else {
    // A public name without a port is reached on the default port of either scheme.
    origins_.insert(*normal + ":80");
    origins_.insert(*normal + ":443");
  }
}

bool AllowedHosts::contains(std::string_view authority) const {
  auto normal = normalizedAuthority(authority);
  return normal && entries_.count(*normal) != 0;
}

// Looks up host and port together; the scheme matters only for the default port it supplies. An
// origin that can't be parsed is refused.
bool AllowedHosts::containsOrigin(std::string_view origin) const {
  auto authority = originAuthorityWithPort(origin);
  return authority && origins_.count(*authority) != 0;
}

// Returns the first cookie of that name, compared with case. The split is at the first "=", so
// "b=x=y" gives "x=y" for "b"; parts without "=" are skipped, and quotes or escapes in the value
// stay as they are.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name) {
  std::size_t start = 0;
  while (start <= cookieHeader.size()) {
    auto end = cookieHeader.find(';', start);
    if (end == std::string_view::npos) end = cookieHeader.size();
    const auto pair = trimmed(cookieHeader.substr(start, end - start));
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name) {
      return std::string(trimmed(pair.substr(equals + 1)));
    }
    // After the last part end equals the header's size, so start moves one past it and the loop
    // ends.
    start = end + 1;
  }
  return std::nullopt;
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken
// doesn't tell how much of a key was right. Empty keys never match, so an unset key doesn't admit
// a request that sends none.
bool keysMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// ---- The agent's routes ------------------------------------------------------------------

std::optional<std::string> languagePathCode(std::string_view path) {
  // "/de" and "/de/" both give "de", while "/DE" and "/deu" give nothing. Whether such a language
  // exists is left to the caller.
  if (path.size() == 4 && path.back() == '/') path.remove_suffix(1);
  if (path.size() != 3 || path[0] != '/') return std::nullopt;
  const auto code = path.substr(1);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  return std::string(code);
}

// Matches the path without a closing slash only: "/project/demo" gives "demo", "/project/demo/"
// gives nothing.
std::optional<std::string> projectRootSlug(std::string_view path) {
  constexpr std::string_view kPrefix = "/project/";
  if (!startsWith(path, kPrefix)) return std::nullopt;
  const auto slug = path.substr(kPrefix.size());
  if (!isSegment(slug)) return std::nullopt;
  return std::string(slug);
}

std::optional<ProjectAction> projectAction(std::string_view path) {
  if (startsWith(path, "/api/agent/projects/")) {
    // Drops only "/api/agent", so the rest starts with "/projects/" and both forms share the
    // parsing below.
    path.remove_prefix(std::string_view("/api/agent").size());
  }
  constexpr std::string_view kPrefix = "/projects/";
  if (!startsWith(path, kPrefix)) return std::nullopt;
  auto rest = path.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto slug = rest.substr(0, slash);
  const auto action = rest.substr(slash + 1);
  // The action is everything after the slug's slash, so "start/" or "start/x" is refused too.
  if (!isSegment(slug) || (action != "start" && action != "stop")) return std::nullopt;
  return ProjectAction{std::string(slug), action == "start"};
}

// Finds the marker anywhere in the path, so "/x/project/demo/file" gives "demo". An empty slug
// moves the search on: "/project//project/demo" also gives "demo".
std::optional<std::string> projectSlugInPath(std::string_view path) {
  constexpr std::string_view kMarker = "/project/";
  for (auto at = path.find(kMarker); at != std::string_view::npos; at = path.find(kMarker, at + 1)) {
    const auto rest = path.substr(at + kMarker.size());
    const auto slug = rest.substr(0, rest.find('/'));
    if (!slug.empty()) return std::string(slug);
  }
  return std::nullopt;
}

bool isDottedQuad(std::string_view text) {
  int groups = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The loop runs one step past the text so that its end closes the last group just as a dot
    // does; "1.2.3." and empty text fail there for having no digits.
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || digits > 3) return false;
      ++groups;
      digits = 0;
    } else if (isDigit(text[i])) {
      ++digits;
    } else {
      return false;
    }
  }
  return groups == 4;
}

std::string sameSitePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "/";
  // Browsers read a path starting with "//" or "/\" as the name of another host, so both become
  // "/".
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return "/";
  return std::string(path);
}

}  // namespace lumora::remote
