#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumora::workspace {

// A Git remote split into where it points. `scheme` is "ssh" for the "git@host:path"
// form; `port` is set only when the URL names one.
struct ParsedGitRemote {
  std::string host;
  // Without leading or trailing "/" and without a ".git" suffix.
  std::string path;
  std::string scheme;
  std::optional<int> port;

  bool operator==(const ParsedGitRemote&) const = default;
};

// Trimmed, without leading and trailing "/" and one trailing ".git".
std::string stripGitPath(std::string_view text);

// The "git@host:path" form or an absolute URL with a host and a path; nothing otherwise.
std::optional<ParsedGitRemote> parseGitRemote(std::string_view text);

// Where a remote's repository is seen in the browser, on the current GitLab host. An http(s)
// remote keeps its scheme and port; other remotes are shown over https.
std::optional<std::string> gitlabBrowserUrlFromRemote(std::string_view remote);

// The plain remote a checkout of the platform's GitLab should have: the current host, no
// user information, no SSH. An http(s) remote on the current host keeps its scheme and
// port (a GitLab on its own port stays reachable). Nothing when the remote belongs to
// another host or is already right.
std::optional<std::string> migratedGitlabRemoteUrl(std::string_view remote);

// scheme://host[:port] of a GitLab web origin, the base of its clone URLs (the host mapped
// to the current one). Nothing when the origin has no host or is not http(s).
std::optional<std::string> gitlabCloneOrigin(std::string_view webOrigin);

}  // namespace lumora::workspace
