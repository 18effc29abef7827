/*
 * Supplies the agent's access checks with three facts: whether a peer is loopback, whether one
 * path lies strictly inside another, and under which names and addresses this machine can be
 * reached. The functions share no state, and the path test works on text alone, so neither path
 * has to exist.
 */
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

bool isLoopbackPeer(std::string_view address) {
  std::string text(address);
  if (text.rfind("::ffff:", 0) == 0) text = text.substr(7);
  runtime::GObjectPtr<GInetAddress> parsed(g_inet_address_new_from_string(text.c_str()));
  return parsed && g_inet_address_get_is_loopback(parsed.get());
}

// Under "/w", "/w/a/../b" passes as "b", while "/w/../x" gives "../x" and "/w" itself gives ".",
// so both are refused.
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
      // A Host header writes IPv6 literals in brackets.
      hosts.push_back(family == AF_INET6 ? "[" + address + "]" : address);
    }
    freeifaddrs(interfaces);
  }
  return hosts;
}

}  // namespace lumora::remote
