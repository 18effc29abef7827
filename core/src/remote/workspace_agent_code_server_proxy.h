#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/server_exchange.h"
#include "net/upstream.h"
#include "net/upstream_client.h"
#include "remote/code_server_instance.h"
#include "runtime/task.h"

namespace lumora::remote {

// "/project/<slug>/proxy/<N>/" when the path is under code-server's port forwarding of N,
// otherwise "/project/<slug>/".
std::string publicPrefixFor(std::string_view slug, std::string_view requestPath);

// The path code-server sees: the project prefix removed when the request carries it.
std::string upstreamPathFor(std::string_view slug, std::string_view requestPath, bool hasProjectPrefix);

// The request's query when it has one; for the editor's root without one, the folder query
// that opens the workspace; otherwise none.
std::optional<std::string> upstreamQueryFor(const std::optional<std::string>& requestQuery,
                                            std::string_view upstreamPath,
                                            const std::optional<std::string>& workspacePath);

// Whether the query's "folder" (else "workspace") parameter names `folder`. Parameters are
// decoded exactly once, so a folder holding "%" or "?" matches the query that names it.
bool matchesWorkspaceFolderQuery(const std::optional<std::string>& query, std::string_view folder);

// Whether a browser asking for the project's root should first be sent to the URL that
// names the workspace folder.
bool shouldRedirectBrowserToWorkspaceFolder(std::string_view method, std::string_view slug, std::string_view path,
                                            const std::optional<std::string>& query, bool hasProjectPrefix,
                                            const std::optional<std::string>& workspacePath);

// "/project/<slug>/?folder=<the folder as a query component>".
std::string browserWorkspaceFolderLocation(std::string_view slug, std::string_view workspacePath);

// A Location from code-server as the browser must see it: paths under the public prefix,
// and absolute URLs on the public host moved under it too. Others stay as they are.
std::string rewriteLocationHeader(std::string_view publicPrefix, std::string_view location,
                                  std::optional<std::string_view> publicHost = std::nullopt);

// `html` with a script after its first "<head>" that puts the folder into the address bar's
// query without a reload, so a reload or a shared link opens the same folder.
std::string injectWorkspaceFolderBootstrap(std::string_view html, std::string_view folder);

// Forwards the browser's requests and WebSocket sessions under "/project/<slug>/" to the
// project's code-server on 127.0.0.1. Keeps no state between requests beyond idle
// upstream connections.
class WorkspaceAgentCodeServerProxy {
 public:
  explicit WorkspaceAgentCodeServerProxy(net::UpstreamClientOptions options = {});

  // Serves one request the agent routed to `instance`. `publicPrefix` is publicPrefixFor's
  // answer for the request path; `hasProjectPrefix` says whether the path starts with the
  // project's prefix (false when the agent matched the instance another way).
  runtime::Task<void> handle(CodeServerInstance instance, std::string publicPrefix, net::ServerExchange exchange,
                             bool hasProjectPrefix) const;

 private:
  // One client for every instance and request: its pool keeps connections to each
  // code-server open between requests, which saves a connect per request (a fresh client
  // per request would open and close one each time).
  std::shared_ptr<net::UpstreamClient> client_;
};

}  // namespace lumora::remote
