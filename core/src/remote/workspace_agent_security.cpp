#include "remote/workspace_agent_security.h"

#include <gio/gio.h>
#include <glib.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

#include "runtime/glib_ptr.h"
#include "runtime/text.h"

namespace lumora::remote {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return out;
}

bool isHostCharacter(char c) {
  return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
}

}  // namespace

std::optional<std::string> normalizedAuthority(std::string_view value) {
  const auto trimmed = runtime::trim(value);
  if (trimmed.empty() || trimmed.size() > 255) return std::nullopt;
  if (!std::all_of(trimmed.begin(), trimmed.end(), isHostCharacter)) return std::nullopt;
  const auto authority = lower(trimmed);
  std::string host;
  std::string port;
  if (authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    if (std::count(authority.begin(), authority.end(), ':') > 1) return std::nullopt;
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon);
    // A trailing dot names the same host; keep one spelling.
    while (!host.empty() && host.back() == '.') host.pop_back();
  }
  if (host.empty()) return std::nullopt;
  const bool bracketed = host[0] == '[';
  const auto inner = bracketed ? host.substr(1, host.size() - 2) : host;
  if (inner.empty() || inner.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (!port.empty() && (port.size() < 2 || port[0] != ':' ||
                        !std::all_of(port.begin() + 1, port.end(), [](char c) { return g_ascii_isdigit(c); }))) {
    return std::nullopt;
  }
  return host + port;
}

std::optional<std::string> originAuthority(std::string_view origin) {
  const auto text = runtime::trim(origin);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.size() > scheme.size() && g_ascii_strncasecmp(text.c_str(), scheme.data(), scheme.size()) == 0) {
      auto rest = std::string_view(text).substr(scheme.size());
      if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
      return normalizedAuthority(rest);
    }
  }
  return std::nullopt;
}

bool isLoopbackPeer(std::string_view address) {
  std::string text(address);
  if (text.rfind("::ffff:", 0) == 0) text = text.substr(7);
  runtime::GObjectPtr<GInetAddress> parsed(g_inet_address_new_from_string(text.c_str()));
  return parsed && g_inet_address_get_is_loopback(parsed.get());
}

bool isSafePathSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == ".." || segment.size() > 200) return false;
  return std::none_of(segment.begin(), segment.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '/' || c == '\\'; });
}

bool isPathBelow(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  const auto normalPath = std::filesystem::path(std::string(path)).lexically_normal();
  const auto normalRoot = std::filesystem::path(std::string(root)).lexically_normal();
  const auto relative = normalPath.lexically_relative(normalRoot);
  if (relative.empty()) return false;
  const auto first = *relative.begin();
  return first != ".." && first != "." && !relative.is_absolute();
}

std::vector<std::string> localHostNamesAndAddresses() {
  std::vector<std::string> hosts;
  const std::string name = g_get_host_name();
  hosts.push_back(name);
  hosts.push_back(name + ".local");
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    for (auto* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr) continue;
      const int family = entry->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      char text[NI_MAXHOST];
      const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (getnameinfo(entry->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      std::string address = text;
      // Link-local scopes ("%eth0") are no part of a Host header.
      if (auto percent = address.find('%'); percent != std::string::npos) address.erase(percent);
      hosts.push_back(family == AF_INET6 ? "[" + address + "]" : address);
    }
    freeifaddrs(interfaces);
  }
  return hosts;
}

void AllowedHosts::add(std::string_view host, std::optional<int> port) {
  auto normal = normalizedAuthority(host);
  if (!normal) return;
  entries_.insert(*normal);
  if (port) entries_.insert(*normal + ":" + std::to_string(*port));
}

void AllowedHosts::addAuthority(std::string_view authority) {
  if (auto normal = normalizedAuthority(authority)) entries_.insert(*normal);
}

bool AllowedHosts::contains(std::string_view authority) const {
  auto normal = normalizedAuthority(authority);
  return normal && entries_.count(*normal) != 0;
}

std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name) {
  std::size_t start = 0;
  while (start <= cookieHeader.size()) {
    auto end = cookieHeader.find(';', start);
    if (end == std::string_view::npos) end = cookieHeader.size();
    const auto pair = runtime::trim(cookieHeader.substr(start, end - start));
    const auto equals = pair.find('=');
    if (equals != std::string::npos && runtime::trim(std::string_view(pair).substr(0, equals)) == name) {
      return runtime::trim(std::string_view(pair).substr(equals + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool keysMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace lumora::remote
