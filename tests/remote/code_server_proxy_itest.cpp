#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/body_decoder.h"
#include "net/connection_error.h"
#include "net/head_parser.h"
#include "net/server.h"
#include "net/socket.h"
#include "remote/workspace_agent_code_server_proxy.h"
#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/websocket_client.h"

using namespace std::chrono_literals;
using lumora::runtime::runUntilComplete;
using lumora::runtime::Task;

namespace lumora::remote {
namespace {

using net::RequestHead;
using net::ResponseHead;
using net::ServerExchange;

// ---- Pure rules ------------------------------------------------------------------------------

TEST(CodeServerProxyRules, PublicPrefixNamesCodeServersPortForwardingOnlyForDigits) {
  struct Case {
    std::string slug, path, prefix;
  };
  // A port segment counts only if it is digits throughout: 8080 extends the prefix, while 8080x
  // and an empty segment fall back to the project's own. The result ends in a slash even where the
  // path has none.
  const std::vector<Case> cases = {
      {"web", "/project/web/", "/project/web/"},
      {"web", "/project/web", "/project/web/"},
      {"web", "/project/web/proxy/8080/api", "/project/web/proxy/8080/"},
      {"web", "/project/web/proxy/8080", "/project/web/proxy/8080/"},
      {"web", "/project/web/proxy/8080x/api", "/project/web/"},
      {"web", "/project/web/proxy//api", "/project/web/"},
      {"web", "/project/web/proxy/", "/project/web/"},
      {"web", "/project/webby/proxy/1/", "/project/web/"},
      // The slug is literal text, not a pattern.
      {"a.b", "/project/aXb/proxy/1/x", "/project/a.b/"},
      {"a.b", "/project/a.b/proxy/1/x", "/project/a.b/proxy/1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(publicPrefixFor(c.slug, c.path), c.prefix) << c.path;
}

TEST(CodeServerProxyRules, UpstreamPathDropsOnlyTheProjectPrefix) {
  struct Case {
    std::string path;
    bool hasProjectPrefix;
    std::string upstream;
  };
  // Only a whole path segment is removed, so /project/webby/x passes unchanged although it begins
  // with the same letters. Escapes stay as sent: decoding %2F would turn one segment into two.
  // With the flag off nothing is stripped, even from a path that looks prefixed, and an empty path
  // becomes the root.
  const std::vector<Case> cases = {
      {"/project/web", true, "/"},
      {"/project/web/", true, "/"},
      {"/project/web/static/app.js", true, "/static/app.js"},
      {"/project/web/proxy/8080/api", true, "/proxy/8080/api"},
      {"/project/web/a%2Fb", true, "/a%2Fb"},
      {"/project/webby/x", true, "/project/webby/x"},
      {"/stable-123/static/app.js", false, "/stable-123/static/app.js"},
      {"/project/web/x", false, "/project/web/x"},
      {"", false, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamPathFor("web", c.path, c.hasProjectPrefix), c.upstream) << c.path;
}

TEST(CodeServerProxyRules, UpstreamQueryAddsTheFolderOnlyAtTheRootWithoutAQuery) {
  struct Case {
    std::optional<std::string> query;
    std::string upstreamPath;
    std::optional<std::string> workspace;
    std::optional<std::string> expected;
  };
  // An existing query wins, but an empty one counts as none, and an empty path counts as the root.
  // The folder is trimmed before it is encoded. A percent sign becomes %25 and a space %20, not a
  // plus, while ö is encoded byte by byte as %C3%B6.
  const std::vector<Case> cases = {
      {"x=1", "/", "/home/u/web", "x=1"},
      {std::nullopt, "/", "/home/u/web", "folder=%2Fhome%2Fu%2Fweb"},
      {"", "/", " /home/u/web ", "folder=%2Fhome%2Fu%2Fweb"},
      {std::nullopt, "", "/home/u/web", "folder=%2Fhome%2Fu%2Fweb"},
      {std::nullopt, "/", "/home/u/100% x?y&z=1", "folder=%2Fhome%2Fu%2F100%25%20x%3Fy%26z%3D1"},
      {std::nullopt, "/", "/home/jörg", "folder=%2Fhome%2Fj%C3%B6rg"},
      {std::nullopt, "/static/app.js", "/home/u/web", std::nullopt},
      {std::nullopt, "/", "  ", std::nullopt},
      {std::nullopt, "/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A folder of blanks, or none at all, must give no query instead of an empty folder value.
    EXPECT_EQ(upstreamQueryFor(c.query, c.upstreamPath, c.workspace), c.expected)
        << c.query.value_or("(none)") << " " << c.upstreamPath << " " << c.workspace.value_or("(none)");
  }
}

TEST(CodeServerProxyRules, FolderQueryIsDecodedExactlyOnce) {
  struct Case {
    std::optional<std::string> query;
    std::string folder;
    bool matches;
  };
  // One decoding turns %2525 into %25, so it matches the folder 100%25 and not 100%, which a
  // second decoding would produce. A plus reads as a space, so a literal plus has to arrive as
  // %2B. Both sides are trimmed, workspace counts only without a folder value, and empty pieces
  // between ampersands are skipped.
  const std::vector<Case> cases = {
      {std::nullopt, "/home/u/web", false},
      {"", "/home/u/web", false},
      {"folder=%2Fhome%2Fu%2Fweb", "/home/u/web", true},
      {"folder=/home/u/web", " /home/u/web ", true},
      {"folder=%20%2Fhome%2Fu%2Fweb%20", "/home/u/web", true},
      {"x=1&folder=%2Fhome%2Fu%2Fweb", "/home/u/web", true},
      {"workspace=%2Fhome%2Fu%2Fweb", "/home/u/web", true},
      {"folder=%2Fother&workspace=%2Fhome%2Fu%2Fweb", "/home/u/web", false},
      {"folder=%2Fhome%2Fu%2Fmy+web", "/home/u/my web", true},
      // A folder holding "%", "?", "&" or "+" matches the query that names it, and only that.
      {"folder=%2Fhome%2Fu%2F100%25%20x%3Fy", "/home/u/100% x?y", true},
      {"folder=%2Fhome%2Fu%2F100%2525", "/home/u/100%25", true},
      {"folder=%2Fhome%2Fu%2F100%2525", "/home/u/100%", false},
      {"folder=%2Fa%26b%3Dc%2Bd", "/a&b=c+d", true},
      // The editor reads the first value.
      {"folder=%2Fhome%2Fu%2Fweb&folder=%2Fother", "/home/u/web", true},
      {"folder=", "/home/u/web", false},
      {"folder", "/home/u/web", false},
      {"folder=%2Fhome%2Fu%2Fweb2", "/home/u/web", false},
      {"&&folder=%2Fhome%2Fu%2Fweb", "/home/u/web", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesWorkspaceFolderQuery(c.query, c.folder), c.matches)
        << c.query.value_or("(none)") << " vs " << c.folder;
  }
}

TEST(CodeServerProxyRules, BrowserIsRedirectedOnlyFromTheProjectRootWithoutTheFolder) {
  struct Case {
    std::string method, path;
    std::optional<std::string> query;
    bool hasProjectPrefix;
    std::optional<std::string> workspace;
    bool redirects;
  };
  const std::optional<std::string> ws = "/home/u/web";
  // All conditions must hold together: GET or HEAD in either letter case, the project root with
  // its prefix, a non-blank workspace, and a query that does not already name that folder. A
  // different folder is sent back to the project's own, while a POST never is, since a redirect
  // could lose its body.
  const std::vector<Case> cases = {
      {"GET", "/project/web", std::nullopt, true, ws, true},
      {"GET", "/project/web/", std::nullopt, true, ws, true},
      {"head", "/project/web/", std::nullopt, true, ws, true},
      {"GET", "/project/web/", "folder=%2Fother", true, ws, true},
      {"GET", "/project/web/", "folder=%2Fhome%2Fu%2Fweb", true, ws, false},
      {"POST", "/project/web/", std::nullopt, true, ws, false},
      {"GET", "/project/web/static/app.js", std::nullopt, true, ws, false},
      {"GET", "/", std::nullopt, false, ws, false},
      {"GET", "/project/web/", std::nullopt, true, std::string(" "), false},
      {"GET", "/project/web/", std::nullopt, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldRedirectBrowserToWorkspaceFolder(c.method, "web", c.path, c.query, c.hasProjectPrefix, c.workspace),
              c.redirects)
        << c.method << " " << c.path << "?" << c.query.value_or("");
  }
}

// The redirect target must satisfy the redirect rule, or the browser goes round for ever.
TEST(CodeServerProxyRules, TheFolderLocationEndsTheRedirect) {
  // The list holds characters with a meaning in URLs, a literal %41 that must not come back as the
  // letter A, a non-ASCII name, and blanks around a path.
  for (std::string folder : {"/home/u/web", "/home/u/100% x?y", "/home/u/a+b&c=d#e", "/home/jörg/%41", " /srv/x "}) {
    const auto location = browserWorkspaceFolderLocation("web", folder);
    // Stops the test here if the shape is wrong, because the next line cuts the query out at the
    // question mark.
    ASSERT_EQ(location.rfind("/project/web/?folder=", 0), 0u) << location;
    const auto query = location.substr(location.find('?') + 1);
    EXPECT_TRUE(matchesWorkspaceFolderQuery(query, folder)) << location;
    EXPECT_FALSE(shouldRedirectBrowserToWorkspaceFolder("GET", "web", "/project/web/", query, true, folder))
        << location;
    // A raw space would break the header value and a raw # would cut the folder off as a fragment,
    // so each must have been encoded or trimmed.
    EXPECT_EQ(location.find_first_of(" #\"<>"), std::string::npos) << location;
  }
}

TEST(CodeServerProxyRules, LocationsMoveUnderThePublicPrefix) {
  struct Case {
    std::string prefix, location;
    std::optional<std::string> host;
    std::string expected;
  };
  const std::string p = "/project/web/";
  // Paths from the root gain the prefix exactly once, whether or not it ends in a slash. Plain
  // relative ones stay, because the browser resolves them against its current address. An absolute
  // URL moves only if it is http or https and its host matches the request's: letter case is
  // ignored in the comparison but kept in the result, and a port missing from the request's host
  // does not prevent a match. Without a known host, nothing absolute is touched.
  const std::vector<Case> cases = {
      {p, "/login", std::nullopt, "/project/web/login"},
      {p, "./login", std::nullopt, "/project/web/login"},
      {p, "/", std::nullopt, "/project/web/"},
      {"/project/web", "/login?to=%2F", std::nullopt, "/project/web/login?to=%2F"},
      {p, "/project/web/login", std::nullopt, "/project/web/login"},
      {"/project/web/proxy/8080/", "/api", std::nullopt, "/project/web/proxy/8080/api"},
      {p, "login", std::nullopt, "login"},
      {p, "../login", std::nullopt, "../login"},
      {" ", "/login", std::nullopt, "/login"},
      {p, "http://dev.example.com/x", "dev.example.com", "http://dev.example.com/project/web/x"},
      {p, "https://Dev.Example.com:8443/x?a=1#f", "dev.example.com:8443",
       "https://Dev.Example.com:8443/project/web/x?a=1#f"},
      {p, "https://dev.example.com:8443/x", "dev.example.com", "https://dev.example.com:8443/project/web/x"},
      {p, "http://dev.example.com", "dev.example.com", "http://dev.example.com/project/web/"},
      {p, "http://dev.example.com/project/web/x", "dev.example.com", "http://dev.example.com/project/web/x"},
      {p, "http://other.example.com/x", "dev.example.com", "http://other.example.com/x"},
      {p, "http://dev.example.com/x", std::nullopt, "http://dev.example.com/x"},
      {p, "ftp://dev.example.com/x", "dev.example.com", "ftp://dev.example.com/x"},
      {p, "http://[::1]:9400/x", "[::1]:9400", "http://[::1]:9400/project/web/x"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> host;
    // The view points into the case's own string, which outlives the call.
    if (c.host) host = *c.host;
    EXPECT_EQ(rewriteLocationHeader(c.prefix, c.location, host), c.expected)
        << c.prefix << " " << c.location << " " << c.host.value_or("(none)");
  }
}

TEST(CodeServerProxyRules, BootstrapGoesRightAfterTheFirstHeadAndCannotEndItsScript) {
  // The second head tag inside the body shows that only the first one receives the script.
  const std::string page = "<html><head><title>x</title></head><body><head></body></html>";
  const auto injected = injectWorkspaceFolderBootstrap(page, "/home/u/web");
  const auto script = injected.find("<script id=\"cv-workspace-folder-bootstrap\">");
  // Position 12, directly behind the opening tags, so the script runs before anything else the
  // head loads.
  EXPECT_EQ(script, std::string("<html><head>").size());
  EXPECT_NE(injected.find("\"/home/u/web\""), std::string::npos);
  EXPECT_NE(injected.find("replaceState"), std::string::npos);
  // The closing script tag is 9 characters long. Everything after it must equal the page after its
  // first 12 characters, so nothing was lost or duplicated.
  EXPECT_EQ(injected.substr(injected.find("</script>") + 9), page.substr(std::string("<html><head>").size()));

  // Without a head tag, or with a blank folder, the page comes back unchanged.
  EXPECT_EQ(injectWorkspaceFolderBootstrap("<html><body>no head</body></html>", "/home/u/web"),
            "<html><body>no head</body></html>");
  EXPECT_EQ(injectWorkspaceFolderBootstrap(page, "  "), page);

  // A folder name is not markup: it cannot close the element or open a comment.
  const auto hostile = injectWorkspaceFolderBootstrap("<head>", "/tmp/</script><script>alert(1)//<!--");
  // The input page is a bare head tag, so the script is the last thing in the output. If the first
  // closing tag lies exactly 9 characters before the end, the folder name contributed none.
  EXPECT_EQ(hostile.find("</script>"), hostile.size() - 9);
  EXPECT_EQ(hostile.find("<!--"), std::string::npos);
}

// ---- Over sockets -----------------------------------------------------------------------------

struct Answer {
  ResponseHead head;
  std::string body;
};

// A minimal HTTP client that follows no redirects, so tests see the exact status and Location the
// proxy sent. Failures surface as std::runtime_error, including a connection that ends before the
// body is complete.
Task<Answer> ask(std::uint16_t port, std::string request) {
  std::string address = "127.0.0.1";
  auto socket = co_await net::Socket::connect(std::move(address), port, 5000ms);
  co_await socket->writeAll(request);
  // Bounds all the reads that follow at 10 s, so a proxy that never answers fails the test instead
  // of hanging it.
  socket->setDeadline(10000ms);
  Answer answer;
  auto parser = net::makeResponseHeadParser({});
  std::string pending;
  char buffer[65536];
  while (!parser->complete()) {
    std::size_t n = co_await socket->readSome(buffer, sizeof buffer);
    if (n == 0) throw std::runtime_error("closed before a response head");
    pending.append(buffer, n);
    // The parser reports how many bytes it used. What remains in pending after the head is already
    // the start of the body and must not be dropped.
    pending.erase(0, parser->feed(pending));
    if (parser->error() != net::ParseError::none) throw std::runtime_error("malformed response head");
  }
  answer.head = parser->takeResponseHead();
  // Framing depends on the request method: an answer to HEAD has no body, whatever its
  // Content-Length says.
  const auto method = request.substr(0, request.find(' '));
  net::BodyFraming framing;
  if (net::responseFraming(answer.head, method, framing) != net::ParseError::none) throw std::runtime_error("framing");
  net::BodyDecoder decoder(framing);
  for (;;) {
    // Decoding comes before reading, since the whole body may have arrived with the head, or there
    // may be none. Reading first would then wait for bytes that never come.
    pending.erase(0, decoder.feed(pending, answer.body));
    if (decoder.complete()) break;
    if (decoder.error() != net::ParseError::none) throw std::runtime_error("malformed body");
    std::size_t n = co_await socket->readSome(buffer, sizeof buffer);
    if (n == 0) throw std::runtime_error("closed inside the body");
    pending.append(buffer, n);
  }
  co_return answer;
}

// Builds the raw request text. Extra header lines must each end in CRLF, because the blank line
// closing the head is added right behind them. Only POST carries a body, the 4 bytes that
// Content-Length announces.
std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: dev.example.com\r\n" + extra;
  if (method == "POST")
    text += "Content-Length: 4\r\n\r\nbody";
  else
    text += "\r\n";
  return text;
}

// A code-server stand-in that records what reaches it. Test headers steer the answer:
// X-Test-Status, X-Test-Type, X-Test-Body; "/redirect" answers 302 to X-Test-Location;
// X-Test-Hop adds hop-by-hop fields to the answer; X-Test-Die breaks off inside the body.
struct Recorded {
  // The head as it came off the wire from the proxy, after its rewriting, which is what the header
  // assertions need.
  RequestHead head;
  std::string body;
};

// The list is held by pointer and must outlive the server that uses this handler. Reading the body
// is capped at 1 MiB.
Task<void> codeServerStandIn(std::vector<Recorded>* seen, ServerExchange exchange) {
  auto received = co_await exchange.readAll(1 << 20);
  Recorded record{exchange.request(), std::move(received)};
  // Recorded before any answer goes out, so a request is listed even when the handler then breaks
  // off, and is certain to be there once the client has its answer.
  seen->push_back(record);
  const auto& headers = record.head.headers;
  const std::string path = record.head.target.substr(0, record.head.target.find('?'));
  ResponseHead head;
  head.status = std::stoi(std::string(headers.get("X-Test-Status").value_or("200")));
  head.headers.add("Content-Type", std::string(headers.get("X-Test-Type").value_or("text/plain")));
  // Echoing the target by default lets a test read the rewritten path straight from the body.
  std::string body = "at " + record.head.target;
  if (auto given = headers.get("X-Test-Body")) body = *given;
  // Compares the path without its query and overrides X-Test-Status. The other headers do not
  // disturb a followed request, since its new path no longer matches here.
  if (path == "/redirect") {
    head.status = 302;
    head.headers.add("Location", std::string(headers.get("X-Test-Location").value_or("/")));
  }
  if (headers.contains("X-Test-Die")) {
    // Promises 100000 bytes and delivers 1000 before throwing, so the receiver can tell a broken
    // body from a finished one.
    head.headers.add("Content-Length", "100000");
    co_await exchange.writeHead(std::move(head));
    std::string some(1000, 'd');
    co_await exchange.write(std::move(some));
    throw std::runtime_error("code-server gives up mid-body");
  }
  if (headers.contains("X-Test-Hop")) {
    // Connection names X-Internal, which makes that field hop-by-hop as well, and X-Upstream is
    // the control that has to get through.
    static const std::pair<const char*, const char*> kHopFields[] = {
        {"Keep-Alive", "timeout=5"},  {"Proxy-Authenticate", "Basic"}, {"Trailers", "x"},  {"Accept-Encoding", "gzip"},
        {"Connection", "X-Internal"}, {"X-Internal", "secret"},        {"Upgrade", "h2c"}, {"X-Upstream", "kept"}};
    for (const auto& [name, value] : kHopFields) head.headers.add(name, value);
  }
  co_await exchange.respond(std::move(head), std::move(body));
}

net::ServerOptions loopbackOptions() {
  net::ServerOptions options;
  options.lingerTimeout = 100ms;
  return options;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The agent's side: a request under /project/web/ carries the project prefix; any other
// path stands for one the agent matched by the stable-path or referer rule.
struct ProxyRig {
  explicit ProxyRig(std::optional<std::string> workspace = "/home/u/web")
      : upstream(loopbackOptions(),
                 [seen = &seen](ServerExchange exchange) { return codeServerStandIn(seen, std::move(exchange)); }),
        front(loopbackOptions(), [this](ServerExchange exchange) { return route(this, std::move(exchange)); }) {
    instance.projectId = "p-1";
    instance.projectSlug = "web";
    instance.status = "running";
    instance.upstreamPort = upstream.port();
    instance.workspacePath = std::move(workspace);
    // The sink is global to the process, so the former one is kept and put back by the destructor.
    previousSink_ = runtime::AppLogger::setSinkForTesting(
        [this](runtime::LogLevel, const std::string& text) { logs.push_back(text); });
  }
  // The sink goes first because it captures this rig, and log lines written while the servers stop
  // must not land in it. The front then stops before the server it depends on.
  ~ProxyRig() {
    runtime::AppLogger::setSinkForTesting(previousSink_);
    runUntilComplete(front.stop(net::Server::StopMode::immediate));
    runUntilComplete(upstream.stop(net::Server::StopMode::immediate));
  }

  // Plays the agent's routing: it works out the public prefix and whether the path carries the
  // project prefix, then lets the proxy answer.
  static Task<void> route(ProxyRig* rig, ServerExchange exchange) {
    const auto& target = exchange.request().target;
    const auto path = target.substr(0, target.find('?'));
    // Requires the exact path or a following slash, so /project/webby does not count as prefixed.
    const bool prefixed = path == "/project/web" || startsWith(path, "/project/web/");
    auto prefix = publicPrefixFor("web", path);
    // Copied for each request, so a change a test makes to the rig's instance applies from the
    // next request on.
    auto instance = rig->instance;
    co_await rig->proxy.handle(std::move(instance), std::move(prefix), std::move(exchange), prefixed);
  }

  Answer get(const std::string& method, const std::string& target, const std::string& extra = "") {
    return runUntilComplete(ask(front.port(), request(method, target, extra)));
  }
  std::vector<std::string> upstreamTargets() const {
    std::vector<std::string> targets;
    for (const auto& r : seen) targets.push_back(r.head.target);
    return targets;
  }
  // Matches the beginning of a line only, so assertions hold whatever error detail follows.
  bool logged(const std::string& text) const {
    return std::any_of(logs.begin(), logs.end(), [&](const auto& line) { return startsWith(line, text); });
  }

  // The lists come before the servers in declaration order, so they exist before a handler can
  // write to them and are destroyed after the servers.
  std::vector<Recorded> seen;
  std::vector<std::string> logs;
  CodeServerInstance instance;
  WorkspaceAgentCodeServerProxy proxy;
  net::Server upstream;
  net::Server front;

 private:
  runtime::AppLogger::Sink previousSink_;
};

TEST(CodeServerProxy, StripsThePrefixAndRewritesLocationsForTheBrowser) {
  ProxyRig rig;
  auto script = rig.get("GET", "/project/web/static/app.js?v=2");
  EXPECT_EQ(script.head.status, 200);
  EXPECT_EQ(script.body, "at /static/app.js?v=2");

  auto forwarded = rig.get("GET", "/project/web/proxy/8080/api");
  EXPECT_EQ(forwarded.body, "at /proxy/8080/api");
  // Code-server has to learn the longer prefix including the forwarded port, or links from the
  // forwarded program would lose that part.
  EXPECT_EQ(rig.seen.back().head.headers.get("X-Forwarded-Prefix"), "/project/web/proxy/8080/");

  // A POST's redirect reaches the browser, under the prefix.
  auto posted = rig.get("POST", "/project/web/redirect", "X-Test-Location: /login?to=%2F\r\n");
  EXPECT_EQ(posted.head.status, 302);
  EXPECT_EQ(posted.head.headers.get("Location"), "/project/web/login?to=%2F");
  EXPECT_EQ(rig.seen.back().body, "body");

  // An absolute URL on the public host moves under the prefix too.
  auto absolute = rig.get("GET", "/project/web/redirect", "X-Test-Location: https://dev.example.com/x\r\n");
  EXPECT_EQ(absolute.head.status, 302);
  EXPECT_EQ(absolute.head.headers.get("Location"), "https://dev.example.com/project/web/x");
}

TEST(CodeServerProxy, FirstVisitIsSentToTheFolderAndTheFolderUrlIsServed) {
  // These names need encoding, so one missing or extra decoding step between redirect and request
  // would send the browser round again.
  for (std::string folder : {"/home/u/web", "/home/u/100% x?y", "/home/jörg/a+b&c=%41"}) {
    ProxyRig rig(folder);
    for (std::string root : {"/project/web", "/project/web/"}) {
      auto first = rig.get("GET", root);
      // Ends the test at the first wrong status, since the steps below depend on the Location.
      ASSERT_EQ(first.head.status, 302) << folder;
      EXPECT_EQ(first.body, "");
      const std::string location(first.head.headers.get("Location").value_or(""));
      EXPECT_EQ(location, browserWorkspaceFolderLocation("web", folder));

      auto second = rig.get("GET", location);
      EXPECT_EQ(second.head.status, 200) << "redirected again: " << location;
      ASSERT_FALSE(rig.seen.empty());
      // Only the path is stripped. The query reaches code-server exactly as the redirect wrote it,
      // without being decoded and encoded again.
      EXPECT_EQ(rig.seen.back().head.target, "/" + location.substr(location.find('?'))) << folder;
    }
    // Two spellings of the root, each with one redirect and one served page, leave two recorded
    // requests and not four.
    EXPECT_EQ(rig.seen.size(), 2u) << "the redirects themselves never reach code-server";

    // A POST to the root is proxied, with the folder added.
    rig.get("POST", "/project/web/");
    // With no query of its own, the request takes the folder from the same function the rule tests
    // cover.
    EXPECT_EQ(rig.seen.back().head.target, "/?" + *upstreamQueryFor(std::nullopt, "/", folder));
  }
}

TEST(CodeServerProxy, RewritesForwardingFieldsAndDropsHopByHopFieldsBothWays) {
  ProxyRig rig;
  const std::string port = std::to_string(rig.upstream.port());
  // Mixes fields to rewrite, fields to drop and fields to keep in one request, so a rule that
  // reaches too far shows up beside one that does too little.
  auto answer = rig.get("GET", "/project/web/api",
                        "Origin: https://dev.example.com\r\n"
                        "X-Forwarded-Host: public.example.com, inner.example\r\n"
                        "X-Forwarded-Proto:  HTTPS , http\r\n"
                        "X-Forwarded-Prefix: /elsewhere/\r\n"
                        "Forwarded: for=192.0.2.1\r\n"
                        "Accept-Encoding: gzip, br\r\n"
                        "Keep-Alive: timeout=5\r\nTE: trailers\r\nTrailers: x\r\n"
                        "Proxy-Authorization: Basic eDp5\r\n"
                        "Connection: keep-alive, X-Private\r\nX-Private: 1\r\n"
                        "Cookie: a=1\r\nX-Multi: one\r\nX-Multi: two\r\n"
                        "X-Test-Hop: 1\r\n");
  ASSERT_EQ(answer.head.status, 200);
  const auto& sent = rig.seen.back().head.headers;
  // Host must name code-server's own address and occur once: an appended second Host would make
  // the request ambiguous.
  EXPECT_EQ(sent.get("Host"), "127.0.0.1:" + port);
  EXPECT_EQ(sent.count("Host"), 1u);
  // Origin is changed along with Host, so that the two agree when code-server compares them.
  EXPECT_EQ(sent.get("Origin"), "http://127.0.0.1:" + port);
  // From a list, the first entry counts, which is the one the outermost hop added. The protocol is
  // also trimmed and lowercased, so HTTPS with blanks around it becomes https.
  EXPECT_EQ(sent.get("X-Forwarded-Host"), "public.example.com");
  EXPECT_EQ(sent.get("X-Forwarded-Proto"), "https");
  // The prefix comes from the proxy's own routing and replaces whatever the request claimed.
  EXPECT_EQ(sent.get("X-Forwarded-Prefix"), "/project/web/");
  // An uncompressed answer is required because the bootstrap script is inserted by searching the
  // page text for its head tag.
  EXPECT_EQ(sent.get("Accept-Encoding"), "identity");
  EXPECT_EQ(sent.get("Cookie"), "a=1");
  // Repeated fields stay separate and keep their order, instead of being merged or cut to the last
  // one.
  EXPECT_EQ(sent.getAll("X-Multi"), (std::vector<std::string_view>{"one", "two"}));
  // X-Private is an ordinary field, dropped only because the request's Connection header lists it.
  for (const char* gone : {"Forwarded", "Keep-Alive", "TE", "Trailers", "Proxy-Authorization", "X-Private"}) {
    EXPECT_FALSE(sent.contains(gone)) << gone;
  }

  const auto& back = answer.head.headers;
  EXPECT_EQ(back.get("X-Upstream"), "kept");
  // The same holds on the way back, where X-Internal disappears because the answer's Connection
  // field names it.
  for (const char* gone :
       {"Keep-Alive", "Proxy-Authenticate", "Trailers", "Accept-Encoding", "X-Internal", "Upgrade"}) {
    EXPECT_FALSE(back.contains(gone)) << gone;
  }

  // Without forwarding fields: the browser's own host, plain http.
  rig.get("GET", "/project/web/api");
  EXPECT_EQ(rig.seen.back().head.headers.get("X-Forwarded-Host"), "dev.example.com");
  EXPECT_EQ(rig.seen.back().head.headers.get("X-Forwarded-Proto"), "http");
}

// "/" stands for the editor page reached by the referer rule (no prefix, no redirect).
TEST(CodeServerProxy, InjectsTheBootstrapOnlyIntoTheEditorPage) {
  const std::string page = "<html><head><title>editor</title></head><body></body></html>";
  struct Case {
    std::string target, type, body;
    int status;
    bool injected;
  };
  // Injection needs all of these at once: the root path without a query, an HTML type in any
  // letter case or with parameters, status 200, and a head tag to insert after. Each false case
  // breaks a single condition.
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", page, 200, true},
      {"/", "TEXT/HTML", page, 200, true},
      {"/", "application/javascript", page, 200, false},
      {"/", "application/json", page, 200, false},
      {"/", "text/html", "<html><body>no head</body></html>", 200, false},
      {"/", "text/html", page, 404, false},
      {"/?folder=%2Fhome%2Fu%2Fweb", "text/html", page, 200, false},
      {"/index.html", "text/html", page, 200, false},
  };
  ProxyRig rig;
  for (const auto& c : cases) {
    auto answer = rig.get("GET", c.target,
                          "X-Test-Type: " + c.type + "\r\nX-Test-Status: " + std::to_string(c.status) +
                              "\r\nX-Test-Body: " + c.body + "\r\n");
    EXPECT_EQ(answer.head.status, c.status);
    const bool injected = answer.body.find("cv-workspace-folder-bootstrap") != std::string::npos;
    EXPECT_EQ(injected, c.injected) << c.target << " " << c.type << " " << c.status;
    // The expected page comes from the injection function itself, so only the decision and the
    // transport are tested here.
    const auto expected = c.injected ? injectWorkspaceFolderBootstrap(c.body, "/home/u/web") : c.body;
    EXPECT_EQ(answer.body, expected) << c.target << " " << c.type;
    // The script makes the page longer, so code-server's own length would cut it off at the
    // browser.
    EXPECT_EQ(answer.head.headers.get("Content-Length"), std::to_string(answer.body.size()));
  }
}

TEST(CodeServerProxy, FollowsRedirectsOnThisCodeServerOnlyAndForReadsOnly) {
  ProxyRig rig;
  const std::string port = std::to_string(rig.upstream.port());
  auto other = std::make_shared<std::vector<Recorded>>();
  // A second server that really listens, so a request wrongly sent there would succeed and be
  // recorded instead of failing unnoticed.
  net::Server elsewhere(loopbackOptions(), [other](ServerExchange exchange) {
    return codeServerStandIn(other.get(), std::move(exchange));
  });
  struct Case {
    std::string method, location;
    int status;
    std::string browserLocation;  // empty when followed
    std::string followedTo;
  };
  const std::string away = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/secret";
  // A redirect is followed only for GET and HEAD, and only to this code-server under a loopback
  // name, with plain http and the same port. A location starting with two slashes would mean
  // another host to a browser, so it is treated as a path and gets the prefix. Other foreign
  // addresses go to the browser unchanged.
  const std::vector<Case> cases = {
      {"GET", "/next?x=1", 200, "", "/next?x=1"},
      {"GET", "./next", 200, "", "/next"},
      {"HEAD", "/next", 200, "", "/next"},
      {"GET", "http://localhost:" + port + "/next", 200, "", "/next"},
      {"GET", "http://127.0.0.1:" + port + "/next", 200, "", "/next"},
      {"GET", away, 302, away, ""},
      {"GET", "http://localhost:1/next", 302, "http://localhost:1/next", ""},
      {"GET", "http://evil.example:" + port + "/next", 302, "http://evil.example:" + port + "/next", ""},
      {"GET", "https://127.0.0.1:" + port + "/next", 302, "https://127.0.0.1:" + port + "/next", ""},
      {"GET", "//evil.example/next", 302, "/project/web//evil.example/next", ""},
      {"POST", "/next", 302, "/project/web/next", ""},
      {"DELETE", "/next", 302, "/project/web/next", ""},
  };
  for (const auto& c : cases) {
    // The rig is shared by all cases, and the checks below compare the complete list of recorded
    // requests.
    rig.seen.clear();
    auto answer = rig.get(c.method, "/project/web/redirect", "X-Test-Location: " + c.location + "\r\n");
    EXPECT_EQ(answer.head.status, c.status) << c.method << " " << c.location;
    if (c.browserLocation.empty()) {
      // Exactly two requests: the original and the followed one. The browser sees the final answer
      // and no trace of the redirect.
      EXPECT_EQ(rig.upstreamTargets(), (std::vector<std::string>{"/redirect", c.followedTo})) << c.location;
      EXPECT_FALSE(answer.head.headers.contains("Location"));
    } else {
      EXPECT_EQ(answer.head.headers.get("Location"), c.browserLocation) << c.location;
      EXPECT_EQ(rig.seen.size(), 1u) << c.location;
    }
  }
  EXPECT_TRUE(other->empty()) << "the proxy fetched from another host";

  // A loop ends after five followed redirects; the sixth goes to the browser.
  rig.seen.clear();
  auto loop = rig.get("GET", "/project/web/redirect", "X-Test-Location: /redirect\r\n");
  EXPECT_EQ(loop.head.status, 302);
  EXPECT_EQ(rig.seen.size(), 6u);
  runUntilComplete(elsewhere.stop(net::Server::StopMode::immediate));
}

// Binding to port 0 lets the system choose an unused number. The socket closes on return, so a
// connection to that port is refused straight away.
std::uint16_t portNobodyListensOn() {
  auto socket = net::Socket::listen("127.0.0.1", 0);
  return socket->localPort();
}

TEST(CodeServerProxy, AnswersBadGatewayWhenCodeServerIsNotListening) {
  ProxyRig rig;
  rig.instance.upstreamPort = portNobodyListensOn();
  auto answer = rig.get("GET", "/project/web/static/app.js");
  EXPECT_EQ(answer.head.status, 502);
  EXPECT_EQ(answer.body, "Code-Server nicht erreichbar.");
  EXPECT_TRUE(rig.logged("[WorkspaceAgentProxy] HTTP proxy failed"));
  // HTTP and WebSocket failures have separate log texts, and this confirms that the plain request
  // did not produce the other one.
  EXPECT_FALSE(rig.logged("[WorkspaceAgentProxy] WebSocket proxy failed"));

  // The rig is passed as a parameter, so the pointer lives in the coroutine's frame and not in a
  // capture of the lambda object.
  auto session = [](ProxyRig* rig) -> Task<int> {
    runtime::WebSocketClient client;
    runtime::WebSocketConnectRequest connect;
    connect.url = "ws://127.0.0.1:" + std::to_string(rig->front.port()) + "/project/web/ws";
    try {
      co_await client.connect(std::move(connect));
    } catch (const runtime::HttpStatusError& error) {
      co_return error.status();
    }
    // Reached only if the handshake succeeds. 101 is the status for that, so the comparison below
    // fails with a telling number.
    co_return 101;
  };
  // A plain 502 is possible only because the proxy connects to code-server before it accepts the
  // browser's upgrade.
  EXPECT_EQ(runUntilComplete(session(&rig)), 502);
  EXPECT_TRUE(rig.logged("[WorkspaceAgentProxy] WebSocket proxy failed"));
}

// The editor page is collected before anything is sent, so a break there still gets a
// clear answer; any other body is under way when it breaks, and only a cut says so.
TEST(CodeServerProxy, ABreakInsideTheBodyIsABadGatewayOnlyBeforeTheBrowserHasTheHead) {
  ProxyRig rig;
  auto page = rig.get("GET", "/", "X-Test-Type: text/html\r\nX-Test-Die: 1\r\n");
  EXPECT_EQ(page.head.status, 502);
  EXPECT_EQ(page.body, "Code-Server nicht erreichbar.");
  EXPECT_TRUE(rig.logged("[WorkspaceAgentProxy] HTTP proxy failed"));

  // Cleared so that the last check cannot be satisfied by the line the first request logged.
  rig.logs.clear();
  // The client already has a 200 head promising 100000 bytes, so the status can no longer change.
  // It throws when the connection closes inside the body.
  EXPECT_THROW(rig.get("GET", "/project/web/big.js", "X-Test-Die: 1\r\n"), std::runtime_error);
  EXPECT_TRUE(rig.logged("[WorkspaceAgentProxy] HTTP proxy failed"));
}

TEST(CodeServerProxy, RelaysWebSocketFramesWithCodeServersOwnOriginAndPrefix) {
  struct Handshake {
    // Copies of what the upgrade request carried, since they are compared after the connection has
    // ended.
    std::string path;
    std::optional<std::string> reconnect;
    runtime::HttpHeaders headers;
  };
  runtime::HttpServer codeServer;
  auto handshakes = std::make_shared<std::vector<Handshake>>();
  // Echoes each message until the peer closes. The second callback sees the request before the
  // upgrade, and returning no response lets the handshake go ahead.
  codeServer.addWebSocket(
      "/stable-1/ws",
      [](runtime::HttpServerRequest, runtime::WebSocketConnection connection) -> Task<void> {
        while (auto message = co_await connection.receive()) connection.send(*message);
      },
      [handshakes](const runtime::HttpServerRequest& request) -> std::optional<runtime::HttpServerResponse> {
        handshakes->push_back(Handshake{request.path, request.queryValue("reconnect"), request.headers});
        return std::nullopt;
      });
  ProxyRig rig;
  rig.instance.upstreamPort = codeServer.port();

  auto session = [](ProxyRig* rig) -> Task<void> {
    runtime::WebSocketClient client;
    runtime::WebSocketConnectRequest connect;
    connect.url = "ws://127.0.0.1:" + std::to_string(rig->front.port()) + "/project/web/stable-1/ws?reconnect=1";
    connect.origin = "https://dev.example.com";
    connect.headers.add("X-Forwarded-Host", "public.example.com");
    connect.headers.add("X-Forwarded-Proto", "https");
    auto connection = co_await client.connect(std::move(connect));
    std::string bytes;
    // All 256 byte values, including zero and sequences that are not valid UTF-8, so a relay
    // treating binary data as text would damage them.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    // The last message, at 200000 bytes, is larger than a 16-bit frame length can express (65535)
    // and larger than a single small read.
    const std::vector<runtime::WebSocketMessage> messages = {
        {runtime::WebSocketMessage::Type::text, "Zürich ✓"},
        {runtime::WebSocketMessage::Type::binary, bytes},
        {runtime::WebSocketMessage::Type::text, std::string(200000, 't')},
    };
    // Everything is sent before anything is read back, so the echoes also have to arrive in order.
    for (const auto& message : messages) connection.send(message);
    for (const auto& message : messages) {
      auto echoed = co_await connection.receive();
      // EXPECT and not ASSERT, because a failing ASSERT executes a plain return, which a coroutine
      // does not allow.
      EXPECT_TRUE(echoed && *echoed == message) << message.data.size() << " bytes";
    }
    connection.close();
    // Waits for the closing handshake to finish, so the log check at the end covers the shutdown
    // of the relay too.
    co_await connection.waitClosed();
  };
  runUntilComplete(session(&rig));

  ASSERT_EQ(handshakes->size(), 1u);
  const auto& handshake = handshakes->front();
  const std::string port = std::to_string(codeServer.port());
  EXPECT_EQ(handshake.path, "/stable-1/ws");
  EXPECT_EQ(handshake.reconnect, "1");
  EXPECT_EQ(handshake.headers.get("Host"), "127.0.0.1:" + port);
  EXPECT_EQ(handshake.headers.get("Origin"), "http://127.0.0.1:" + port);
  EXPECT_EQ(handshake.headers.get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(handshake.headers.get("X-Forwarded-Prefix"), "/project/web/");
  // Unlike an HTTP request, the handshake reaches code-server without the forwarded host, although
  // the client sent one. Protocol and prefix are still passed on.
  EXPECT_FALSE(handshake.headers.contains("X-Forwarded-Host"));
  // An orderly close is not a failure and must leave no proxy line in the log.
  EXPECT_FALSE(rig.logged("[WorkspaceAgentProxy]"));
}

}  // namespace
}  // namespace lumora::remote
