// The overview page in headless chromium against a stand-in of the agent's API on a real
// socket: what it shows in German and English, light and dark, that it follows the agent
// through its polls, that start, clone and stop post what the agent expects and the page
// follows their answers, the missing-tools and loading overlays, the offline notice, the
// session panel's variants, and a language choice that outlives a reload. Screenshots are
// kept in the build folder (artifacts/overview-*.png).

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/server.h"
#include "remote/remote_development_config.h"
#include "remote/workspace_agent_overview.h"
#include "runtime/glib_ptr.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "runtime/text.h"
#include "support/e2e_peers.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::Json;
using runtime::runUntilComplete;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// g_uri_unescape_string gives null for a malformed escape, and then the raw text is kept, so a bad
// query never turns into an empty value. A plus sign is not turned into a space: only percent
// escapes are decoded, as in "o%27brien%20ops" becoming "o'brien ops".
std::string decodeComponent(const std::string& text) {
  runtime::GCharPtr decoded(g_uri_unescape_string(text.c_str(), nullptr));
  return decoded ? decoded.get() : text;
}

// Walks the query from one "&" to the next and decodes keys and values after splitting, so an
// escaped "&" or "=" stays inside its value. For "slug=api&status=running" the first pair ends at
// 8, the second starts at 9 and ends at the size, 23, and start then becomes 24, which ends the
// loop. When a key comes twice, the later value wins.
std::map<std::string, std::string> parseQuery(const std::string& query) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const auto pair = query.substr(start, end - start);
    const auto equals = pair.find('=');
    // Without an "=", equals is npos, so substr takes the whole pair as the key and the value is
    // empty.
    values[decodeComponent(pair.substr(0, equals))] =
        equals == std::string::npos ? "" : decodeComponent(pair.substr(equals + 1));
    start = end + 1;
  }
  return values;
}

// Sets just the four fields that all the projects here need; the constructor below adds links,
// missing tools or the clone flag where a case calls for them.
WorkspaceAgentOverviewProject project(std::string id, std::string slug, std::string name, std::string status) {
  WorkspaceAgentOverviewProject p;
  p.projectId = std::move(id);
  p.projectSlug = std::move(slug);
  p.projectName = std::move(name);
  p.status = std::move(status);
  return p;
}

// Text that would break out of an attribute or a script block if the page inserted it unescaped.
// Were the script to run, it would set window.pwned, which the page facts report as "injected".
const std::string kHostileName = "O'Brien \"ops\" </script><script>window.pwned = 1</script>";
// Holds a single quote and a space but no double quote, because card() puts the slug unescaped
// between double quotes in a CSS selector. The identifier below is not used in a selector and can
// hold both kinds.
const std::string kHostileSlug = "o'brien ops";
const std::string kHostileId = "p-'evil\"";
// Sent as the body of a 409 for the project "broken". The German run waits for its last word,
// "Java", and later compares the whole text.
const std::string kRefusal = "Es fehlen noch Tools. Bitte in der Lumora Toolbox unter Devtools installieren: Java";

// The agent as the page sees it: the page at "/", the overview API and the start and stop
// routes, answering like the agent. Routes under /test/ let a browser run steer it.
class OverviewAgentStub {
 public:
  // One start or stop request as it arrived. The slug is already decoded, and the body is a
  // discarded Json value if the request did not carry valid JSON.
  struct Action {
    std::string action;
    std::string slug;
    Json body;
    std::string language;
  };

  // Runs after all members are constructed, server_ included, so baseUrl() can already ask for the
  // port. Between them the projects cover each kind of card: running with and without a link,
  // stopped, to be cloned, missing tools, refused by the agent and hostile text.
  OverviewAgentStub() {
    // The last value is a javascript: address. The German run expects the organisation's block to
    // read "Acme / AC", with initials beside the name.
    context_ = {"Ada Lovelace", "ada@example.com", "", "Acme", "javascript:alert(1)"};
    auto web = project("p-web", "web", "Web Shop", "running");
    web.description = "Storefront and checkout";
    web.remoteUrl = baseUrl() + "/project/web/";
    auto idle = project("p-idle", "idle", "Idle Editor", "running");  // running, but no URL yet
    auto evil = project(kHostileId, kHostileSlug, kHostileName, "running");
    // A link with this scheme must not reach a button: the card is expected to offer stop alone,
    // both when first shown and after polls have redrawn it.
    evil.remoteUrl = "javascript:window.pwned = 1";
    evil.iconUrl = "javascript:window.pwned = 1";
    auto tools = project("p-tools", "tools", "Mobile App", "stopped");
    // The blank entry is there to be dropped: the overlay is expected to list two tools, not
    // three.
    tools.missingDependencies = {"Android SDK", " ", "Docker"};
    auto fresh = project("p-fresh", "fresh", "Data Lake", "stopped");
    fresh.needsClone = true;
    projects_ = {web,   project("p-api", "api", "Billing API", "stopped"), idle, evil, tools,
                 fresh, project("p-broken", "broken", "Legacy", "stopped")};
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  const std::vector<Action>& actions() const { return actions_; }
  const std::vector<std::string>& pollLanguages() const { return pollLanguages_; }
  // Counts polls already answered with an error, while failPolls_ holds how many are still to
  // fail.
  int failedPolls() const { return failedPolls_; }

  runtime::Task<void> stop() { co_await server_.stop(net::Server::StopMode::immediate); }

 private:
  // The defaults make Reply{} a plain success with an empty body, which is how the steering routes
  // under /test/ answer.
  struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
  };

  // The pointer leads into projects_, so changes made through it show up in the next poll. It
  // holds only as long as the vector itself is not changed, as /test/no-projects does.
  WorkspaceAgentOverviewProject* find(const std::string& slug) {
    for (auto& p : projects_) {
      if (p.projectSlug == slug) return &p;
    }
    return nullptr;
  }

  // Takes the exchange by value so that it lives in the coroutine while the body is read and the
  // route waits. It splits the target into path and query, hands route() a plain Request and sends
  // back whatever Reply comes out, so the routes need not touch the connection.
  runtime::Task<void> handle(net::ServerExchange exchange) {
    const std::string target = exchange.request().target;
    const auto question = target.find('?');
    Request request;
    request.method = exchange.request().method;
    request.path = target.substr(0, question);
    // With no "?" in the target, question is npos: the path is then the whole target, and the
    // query must be set to empty here, since npos + 1 wraps round to 0 and would take the path as
    // the query.
    request.query = parseQuery(question == std::string::npos ? "" : target.substr(question + 1));
    request.language = std::string(exchange.request().headers.get("Accept-Language").value_or(""));
    request.body = co_await exchange.readAll(64 * 1024);
    Reply reply = co_await route(std::move(request), exchange.cancellable());
    net::ResponseHead head;
    head.status = reply.status;
    head.headers.set("Content-Type", reply.contentType);
    // Keeps the browser from reusing an earlier answer, as each poll and each reload has to show
    // the state of this moment.
    head.headers.set("Cache-Control", "no-store");
    co_await exchange.respond(std::move(head), std::move(reply.body));
  }

  // The query is decoded here but the path is not, so route() has to decode the slug after it has
  // cut the path into pieces.
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string language;
    std::string body;
  };

  // Checks the routes in turn and answers 404 when none fits. It is a coroutine on the test's own
  // loop, so while a clone waits in here, other requests such as /test/release-clone are still
  // served.
  runtime::Task<Reply> route(Request request, GCancellable* cancellable) {
    if (request.method == "GET" && request.path == "/") {
      // A language in the address comes first, and the browser's header decides only when the
      // address names none. "/?lang=fr" therefore gives French even to a browser set to en-US.
      auto language = overviewLanguageCode(request.query["lang"]);
      if (!language) language = resolveOverviewLanguageFromAcceptLanguage(request.language);
      co_return Reply{200, "text/html; charset=utf-8",
                      buildWorkspaceAgentOverviewHtml(context_, hostLabel_, *language, projects_)};
    }
    if (request.method == "GET" && request.path == "/api/overview/projects") {
      // Noted before the failure check, so failed polls count too; /test/polls reports the size of
      // this list.
      pollLanguages_.push_back(request.language);
      if (failPolls_ > 0) {
        // Counts down by one per poll, so "count=1" spoils exactly the next poll and the one after
        // it succeeds again.
        --failPolls_;
        ++failedPolls_;
        co_return Reply{500, "text/plain", "boom"};
      }
      Json list = Json::array();
      for (const auto& p : projects_) list.push_back(p.toJson());
      co_return Reply{200, "application/json", Json{{"projects", list}}.dump()};
    }
    const std::string prefix = "/api/agent/projects/";
    if (request.method == "POST" && request.path.rfind(prefix, 0) == 0) {
      // What follows the prefix is "slug/action", split at the last slash: "web/stop" gives slug
      // "web" and action "stop". The slug is decoded only after the split, so an escaped slash in
      // it could not shift the cut.
      const auto rest = request.path.substr(prefix.size());
      const auto slash = rest.rfind('/');
      const auto slug = decodeComponent(rest.substr(0, slash));
      const auto action = rest.substr(slash + 1);
      // Recorded before any check, so refused requests appear as well; the German run expects
      // "start broken" in the list. Parsing is told not to throw, so a malformed body is recorded
      // instead of ending the request with an exception.
      actions_.push_back({action, slug, Json::parse(request.body, nullptr, false), request.language});
      auto* p = find(slug);
      if (p == nullptr) co_return Reply{409, "text/plain", "unknown project"};
      if (slug == "broken") co_return Reply{409, "text/plain; charset=utf-8", kRefusal};
      if (action == "stop") {
        p->status = "stopped";
        // The link has to go together with the status, or the next poll would still carry an
        // address for a stopped project.
        p->remoteUrl.clear();
      } else if (p->needsClone) {
        // The clone takes as long as the browser run says; the page waits for this answer.
        for (int i = 0; i < 400 && !cloneReleased_; ++i) co_await runtime::sleepFor(50ms, cancellable);
        // Reached once /test/release-clone has been called or, at the latest, after 400 waits of
        // 50 ms, about 20 seconds. The project goes straight to "running" with a link, without
        // passing through "starting", so the card can offer the open button right after the
        // answer.
        p->needsClone = false;
        p->status = "running";
        p->remoteUrl = baseUrl() + "/project/" + slug + "/";
      } else {
        // A normal start only gets this far by itself. It stays "starting", without a link, until
        // the browser run calls /test/status.
        p->status = "starting";
      }
      co_return Reply{200, "application/json", Json{{"projectId", p->projectId}, {"status", p->status}}.dump()};
    }
    if (request.method == "POST" && request.path == "/test/status") {
      auto* p = find(request.query["slug"]);
      if (p == nullptr) co_return Reply{404, "text/plain", ""};
      p->status = request.query["status"];
      // Status and link change together: "running" always brings a link and any other status
      // removes it. For the slug "api" the link ends in "/project/api/", the address the German
      // run compares.
      p->remoteUrl = request.query["status"] == "running" ? baseUrl() + "/project/" + p->projectSlug + "/" : "";
      co_return Reply{};
    }
    if (request.method == "POST" && request.path == "/test/fail-polls") {
      // Sets the number of polls to fail and does not add to an earlier one. The count must be a
      // number, as std::stoi throws on anything else.
      failPolls_ = std::stoi(request.query["count"]);
      co_return Reply{};
    }
    if (request.method == "POST" && request.path == "/test/release-clone") {
      // Stays set for the rest of the test, so a later clone would return without waiting.
      cloneReleased_ = true;
      co_return Reply{};
    }
    if (request.method == "GET" && request.path == "/test/polls") {
      co_return Reply{200, "text/plain", std::to_string(pollLanguages_.size())};
    }
    if (request.method == "POST" && request.path == "/test/session") {
      // "hostOnly" empties the context but keeps the host label, so the panel still has a host to
      // show; "none" empties both. Any other mode changes nothing.
      if (request.query["mode"] == "hostOnly") context_ = {};
      if (request.query["mode"] == "none") {
        context_ = {};
        hostLabel_.clear();
      }
      co_return Reply{};
    }
    if (request.method == "POST" && request.path == "/test/no-projects") {
      projects_.clear();
      co_return Reply{};
    }
    co_return Reply{404, "text/plain", ""};
  }

  WorkspaceAgentOverviewContext context_;
  std::string hostLabel_ = "devbox";
  std::vector<WorkspaceAgentOverviewProject> projects_;
  // In order of arrival, which the German run compares with the order of its clicks.
  std::vector<Action> actions_;
  std::vector<std::string> pollLanguages_;
  int failPolls_ = 0;
  int failedPolls_ = 0;
  bool cloneReleased_ = false;
  // Last, so it starts after and stops before everything its handler touches.
  net::Server server_{net::ServerOptions{},
                      [this](net::ServerExchange exchange) { return handle(std::move(exchange)); }};
};

// The steps of one browser run (see tests/support/browser/page_steps.mjs).
struct Plan {
  Json steps = Json::array();

  // Returns the step's position, which is also the position of its result in RunResult::results.
  // Steps without a result of interest take a place too, so a step can be put in or removed
  // without renumbering the others.
  std::size_t add(Json step) {
    steps.push_back(std::move(step));
    return steps.size() - 1;
  }
};

// ok is true only if the process succeeded and its report says so. output holds both streams, to
// be printed when a check fails.
struct RunResult {
  bool ok = false;
  Json results;
  Json report;
  std::string output;
};

// GoogleTest builds a new fixture for each test, so each starts with a fresh stub and its initial
// projects, however much the test before has steered its own.
class OverviewPageInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = test::sourceDirectory();
    ASSERT_FALSE(source_.empty()) << "LUMORA_BUILD_DIR must name this build";
    test::installPeer("browser_driver.sh");
    artifacts_ = std::string(g_getenv("LUMORA_BUILD_DIR")) + "/artifacts";
    // Does nothing if the folder exists already, so both tests can share it.
    std::filesystem::create_directories(artifacts_);
  }

  // The server is stopped while the loop can still be run, before the fixture's members are
  // destroyed.
  void TearDown() override { runUntilComplete(stub_.stop()); }

  std::string screenshot(const std::string& name) const { return artifacts_ + "/overview-" + name + ".png"; }

  // Writes the steps to a file, lets node play them in the browser and reads back the report.
  // Nothing is checked while it runs: a test first collects its steps, calls this once, and then
  // compares results by the positions that add() returned.
  RunResult play(const Plan& plan, const std::string& locale, const std::string& colorScheme) {
    // The counter gives each run within a test its own file.
    const std::string file = dir_.file("steps-" + std::to_string(++runs_) + ".json");
    test::writeFile(
        file,
        Json{{"baseUrl", stub_.baseUrl()}, {"locale", locale}, {"colorScheme", colorScheme}, {"steps", plan.steps}}
            .dump(2));
    runtime::ProcessRequest request;
    request.command.argv = {"node", source_ + "/tests/support/browser/page_steps.mjs", file, "--timeout", "150000"};
    request.timeLimit = 200s;
    // The stub answers on this loop while the browser runs.
    auto result = runUntilComplete(runtime::runProcess(std::move(request)));
    RunResult run;
    run.output = result.stdoutText + result.stderrText;
    const auto lines = runtime::splitLines(result.stdoutText);
    // The report is the last line of standard output, so other lines may come before it. A line
    // that is not JSON gives a discarded value instead of an exception, and the is_object() checks
    // below turn that into a failed run.
    run.report = lines.empty() ? Json() : Json::parse(lines.back(), nullptr, false);
    // The order matters: value() throws on anything but an object, so the type is checked first.
    run.ok = result.succeeded() && run.report.is_object() && run.report.value("ok", false);
    // Filled for failed runs as well, but then steps may lack results, which is why the tests
    // assert ok before they index into it.
    if (run.report.is_object()) run.results = run.report["results"];
    return run;
  }

  OverviewAgentStub stub_;
  test::TempDir dir_;
  std::string source_;
  std::string artifacts_;
  int runs_ = 0;
};

// Selects one card by its slug, which goes in as it is: a double quote or a backslash in it would
// break the selector.
std::string card(const std::string& slug) { return ".card[data-project-slug=\"" + slug + "\"]"; }
std::string statusOf(const std::string& slug) { return card(slug) + " [data-role=status]"; }

// What the page shows, as the checks below compare it: each card's texts and its buttons as
// "classes|icon|label|href|target|rel".
constexpr const char* kPageFacts = R"((() => {
  const card = (c) => ({
    slug: c.dataset.projectSlug,
    id: c.dataset.projectId,
    name: c.querySelector('h2').textContent,
    initials: c.querySelector('.project-icon').textContent,
    status: c.querySelector('[data-role=status]').textContent,
    statusClass: c.querySelector('[data-role=status]').className,
    actions: [...c.querySelectorAll('[data-role=actions] .button')].map((b) => [b.className,
      b.querySelector('[data-icon]').dataset.icon, b.textContent.trim(), b.getAttribute('href') || '',
      b.getAttribute('target') || '', b.getAttribute('rel') || ''].join('|')),
  });
  return {
    lang: document.documentElement.lang,
    title: document.title,
    heading: document.getElementById('page-title').textContent,
    cards: Object.fromEntries([...document.querySelectorAll('#projects .card')].map((c) => [c.dataset.projectSlug, card(c)])),
    scripts: document.scripts.length,
    injected: window.pwned === 1 || document.querySelector('#projects script, #projects b, .session-panel script') !== null,
    panel: [...document.querySelectorAll('.session-panel')].map((p) => p.className),
    panelTexts: [...document.querySelectorAll('.session-panel .session-block')].map((b) =>
      [...b.querySelectorAll('span, strong')].map((e) => e.textContent).filter((t) => t).join(' / ')),
    osIcon: getComputedStyle(document.querySelector('.session-host .os-icon') || document.body).maskImage.slice(0, 26),
    message: document.getElementById('message').className + '|' + document.getElementById('message').textContent,
  };
})())";

}  // namespace

// The steps build on each other, since each click changes the stub for good: "api" must be
// started, "fresh" cloned and "web" stopped in this order for the snapshots and the list of posted
// actions to fit. All checks come after the run and compare what was read on the way.
TEST_F(OverviewPageInBrowser, InGermanItFollowsTheAgentAndItsActions) {
  Plan plan;
  plan.add({{"goto", "/"}});
  plan.add({{"wait", statusOf("web")}, {"text", "Läuft"}});
  const auto first = plan.add({{"eval", kPageFacts}});
  plan.add({{"screenshot", screenshot("de-light")}});
  plan.add({{"colorScheme", "dark"}});
  plan.add({{"screenshot", screenshot("de-dark")}});
  // Back to light, so the later screenshots of the overlays do not depend on the dark one.
  plan.add({{"colorScheme", "light"}});

  // Start: the agent says "starting" at once and, a moment later, "running", which a poll
  // brings within two poll intervals.
  plan.add({{"click", card("api") + " button"}, {"text", "Starten"}});
  plan.add({{"wait", statusOf("api")}, {"text", "Startet"}});
  plan.add({{"fetch", "/test/status?slug=api&status=running"}, {"method", "POST"}});
  // The link is the better sign than the status text, since it needs both "running" and an address
  // from the poll.
  plan.add({{"wait", card("api") + " a.button.open"}, {"timeout", 4000}});
  // Serves three checks: the started project, and the hostile and idle cards after polls have
  // redrawn them.
  const auto started = plan.add({{"eval", kPageFacts}});

  // One poll fails: the offline notice shows, and the next good poll takes it away.
  plan.add({{"fetch", "/test/fail-polls?count=1"}, {"method", "POST"}});
  plan.add({{"wait", "#message.error"}, {"text", "offline"}, {"timeout", 5000}});
  const auto offline = plan.add({{"read", "#message"}});
  // The element itself may stay in the page. Once it loses the class "error" nothing matches this
  // selector, and that counts as detached; the waits on ".open" below work the same way.
  plan.add({{"wait", "#message.error"}, {"state", "detached"}, {"timeout", 5000}});

  // Missing tools: no request, a list instead; the close button and the background close it.
  plan.add({{"click", card("tools") + " button"}});
  plan.add({{"wait", "#missingOverlay.open"}});
  // innerText keeps the line breaks between blocks, so each entry splits into the tool's name and
  // its hint. The focused element is read too, as the close button should have the keyboard focus.
  const auto missing = plan.add({{"eval", R"(({
      title: document.getElementById('missingTitle').textContent,
      body: document.getElementById('missingBody').textContent,
      tools: [...document.querySelectorAll('#missingToolList li')].map((li) => li.innerText.split('\n')),
      focus: document.activeElement.id }))"}});
  plan.add({{"screenshot", screenshot("de-missing-tools")}});
  plan.add({{"click", "#missingClose"}});
  plan.add({{"wait", "#missingOverlay.open"}, {"state", "detached"}});
  plan.add({{"click", card("tools") + " button"}});
  // Clicks by script on the overlay element itself, so the event's target is the background and
  // not something inside the dialog.
  plan.add({{"eval", "document.getElementById('missingOverlay').click()"}});
  plan.add({{"wait", "#missingOverlay.open"}, {"state", "detached"}});

  // Clone: the loading overlay stays up, and polling rests, until the start request returns.
  plan.add({{"click", card("fresh") + " button"}});
  plan.add({{"wait", "#loadingOverlay.open"}});
  const auto loading = plan.add({{"eval", R"(({
      title: document.getElementById('loadingTitle').textContent,
      message: document.getElementById('loadingMessage').textContent }))"}});
  // Read once before and once after the pause. Polling rests if the two counts are equal.
  const auto pollsAtClone = plan.add({{"fetch", "/test/polls"}});
  plan.add({{"screenshot", screenshot("de-cloning")}});
  plan.add({{"sleep", 2600}});
  const auto pollsLater = plan.add({{"fetch", "/test/polls"}});
  const auto stillLoading =
      plan.add({{"eval", "document.getElementById('loadingOverlay').classList.contains('open')"}});
  // The waiting start request looks at the flag every 50 ms, so it returns soon after this.
  plan.add({{"fetch", "/test/release-clone"}, {"method", "POST"}});
  plan.add({{"wait", "#loadingOverlay.open"}, {"state", "detached"}});
  plan.add({{"wait", card("fresh") + " a.button.open"}});

  // A refused start shows the agent's words, which the next polls leave alone.
  plan.add({{"click", card("broken") + " button"}});
  plan.add({{"wait", "#message.error"}, {"text", "Java"}});
  plan.add({{"sleep", 2600}});
  // Reads the class along with the text, so that a message which kept its words but lost its error
  // look would fail too.
  const auto refusal = plan.add({{"eval",
                                  "document.getElementById('message').className + '|' + "
                                  "document.getElementById('message').textContent"}});

  // Stop, for the project whose name, slug and identifier hold quotes and a script tag.
  plan.add({{"click", card(kHostileSlug) + " button"}, {"text", "Stoppen"}});
  plan.add({{"wait", statusOf(kHostileSlug)}, {"text", "Gestoppt"}});
  plan.add({{"click", card("web") + " button"}, {"text", "Stoppen"}});
  plan.add({{"wait", statusOf("web")}, {"text", "Gestoppt"}});
  // Taken after both stops show in the page, so it has the final state of all the cards.
  const auto last = plan.add({{"eval", kPageFacts}});

  const auto run = play(plan, "de-DE", "light");
  // Must end the test on failure: the lines below index into results that an aborted run may not
  // have.
  ASSERT_TRUE(run.ok) << run.output;
  EXPECT_EQ(run.report["pageErrors"], Json::array()) << run.output;

  const Json& page = run.results[first];
  EXPECT_EQ(page["lang"], "de");
  EXPECT_EQ(page["title"], "Remote-Entwicklung");
  // The page has one script of its own. A second would mean that the tag in the hostile name had
  // become an element.
  EXPECT_EQ(page["scripts"], 1);
  EXPECT_EQ(page["injected"], false);
  EXPECT_EQ(page["panel"], Json::parse(R"(["session-panel"])"));
  // Each string joins the texts of one panel block. The name of the operating system is taken from
  // the page's own labels, so a changed wording there does not break this test.
  EXPECT_EQ(page["panelTexts"], Json::parse(R"([
      "AL / Angemeldet als / Ada Lovelace / ada@example.com",
      "Host / devbox / )" + overviewLabels("de")["osNames"]["linux"].get<std::string>() +
                                            R"(",
      "Organisation / Acme / AC"])"));
  // The page facts cut the mask to 26 characters, exactly the length of this prefix, so the check
  // asks for an embedded PNG without comparing its data.
  EXPECT_EQ(page["osIcon"], "url(\"data:image/png;base64");
  const std::string base = stub_.baseUrl();
  // The expected cards before any action. A button such as "button danger|stop|Stoppen|||" ends in
  // three bars because href, target and rel are empty; only the open link fills them. Initials
  // come from the first two words, "Web Shop" giving "WS" and the hostile name an O and a double
  // quote, or from the first two letters of a single word, "Legacy" giving "LE".
  const struct {
    std::string slug;
    std::string name;
    std::string initials;
    std::string status;
    std::string statusClass;
    std::vector<std::string> actions;
  } cards[] = {
      {"web",
       "Web Shop",
       "WS",
       "Läuft",
       "status running",
       {"button danger|stop|Stoppen|||", "button open|open|Öffnen|" + base + "/project/web/|_blank|noopener"}},
      {"api", "Billing API", "BA", "Gestoppt", "status", {"button success|play|Starten|||"}},
      {"idle", "Idle Editor", "IE", "Läuft", "status running", {"button danger|stop|Stoppen|||"}},
      {kHostileSlug, kHostileName, "O\"", "Läuft", "status running", {"button danger|stop|Stoppen|||"}},
      {"tools", "Mobile App", "MA", "Gestoppt", "status", {"button start-disabled|play|Starten|||"}},
      {"fresh", "Data Lake", "DL", "Gestoppt", "status", {"button success|clone|Projekt klonen|||"}},
      {"broken", "Legacy", "LE", "Gestoppt", "status", {"button success|play|Starten|||"}},
  };
  // Comparing the number first catches a card too many, which the loop over the expected ones
  // would not notice.
  ASSERT_EQ(page["cards"].size(), std::size(cards));
  for (const auto& expected : cards) {
    const Json& shown = page["cards"][expected.slug];
    EXPECT_EQ(shown["name"], expected.name) << expected.slug;
    EXPECT_EQ(shown["initials"], expected.initials) << expected.slug;
    EXPECT_EQ(shown["status"], expected.status) << expected.slug;
    EXPECT_EQ(shown["statusClass"], expected.statusClass) << expected.slug;
    EXPECT_EQ(shown["actions"], Json(expected.actions)) << expected.slug;
  }
  // The identifier holds both kinds of quotes, so it comes back whole only if the attribute was
  // escaped properly.
  EXPECT_EQ(page["cards"][kHostileSlug]["id"], kHostileId);

  EXPECT_EQ(run.results[started]["cards"]["api"]["actions"],
            Json::parse(R"(["button danger|stop|Stoppen|||", "button open|open|Öffnen|)" + base +
                        R"(/project/api/|_blank|noopener"])"));
  // By now the cards show what polls brought, straight from the API: links still checked.
  EXPECT_EQ(run.results[started]["cards"][kHostileSlug]["actions"],
            Json::parse(R"(["button danger|stop|Stoppen|||"])"));
  EXPECT_EQ(run.results[started]["cards"]["idle"]["actions"], Json::parse(R"(["button danger|stop|Stoppen|||"])"));
  EXPECT_EQ(run.results[offline],
            "Der Workspace-Agent ist offline. Bitte starte die Lumora Toolbox neu oder aktiviere Remote-Entwicklung "
            "erneut.");
  // Ties the notice to the single poll that was made to fail; no other poll was answered with an
  // error.
  EXPECT_EQ(stub_.failedPolls(), 1);

  const std::string hint = "Remote auf diesem Workspace installieren (Lumora Toolbox → Devtools).";
  EXPECT_EQ(run.results[missing],
            Json({
                {"title", "Fehlende Tools"},
                {"body",
                 "Für „Mobile App“ fehlen noch Tools. Installiere sie remote in der Lumora "
                 "Toolbox unter Devtools auf diesem Workspace und versuche es erneut."},
                {"tools", Json::array({Json::array({"Android SDK", hint}), Json::array({"Docker", hint})})},
                {"focus", "missingClose"},
            }));

  EXPECT_EQ(run.results[loading]["title"], "Projekt wird geklont");
  EXPECT_EQ(run.results[loading]["message"],
            "Data Lake wird gerade geklont. Die Remote-Entwicklung startet danach automatisch.");
  // Both bodies are the poll count as text, so equal strings mean that no poll arrived during the
  // pause.
  EXPECT_EQ(run.results[pollsLater]["body"], run.results[pollsAtClone]["body"]) << "no poll while the overlay is up";
  EXPECT_EQ(run.results[stillLoading], true);
  EXPECT_EQ(run.results[refusal], "message error|" + kRefusal);

  EXPECT_EQ(run.results[last]["cards"]["web"]["actions"], Json::parse(R"(["button success|play|Starten|||"])"));
  // Nobody clicked start after the clone, so this status comes from the clone request alone.
  EXPECT_EQ(run.results[last]["cards"]["fresh"]["status"], "Läuft");
  EXPECT_EQ(run.results[last]["injected"], false);

  // What reached the agent: every action in the page's language, for the right project.
  std::vector<std::string> posted;
  // Each action becomes one line of action, slug, body and language, so a single comparison covers
  // all four and their order.
  for (const auto& action : stub_.actions()) {
    posted.push_back(action.action + " " + action.slug + " " + action.body.dump() + " " + action.language);
  }
  // The list has to match exactly, so it also shows that the two clicks on "tools" posted nothing.
  // The hostile identifier is dumped through Json to get the same escaping as the recorded body.
  EXPECT_THAT(posted, ElementsAre(R"(start api {"projectId":"p-api"} de)", R"(start fresh {"projectId":"p-fresh"} de)",
                                  R"(start broken {"projectId":"p-broken"} de)",
                                  "stop " + kHostileSlug + " " + Json{{"projectId", kHostileId}}.dump() + " de",
                                  R"(stop web {"projectId":"p-web"} de)"));
  // Each() also holds for an empty list, so this lower bound is what gives the next check its
  // weight. The polls carry the bare code "de" although the browser runs as "de-DE".
  EXPECT_GE(stub_.pollLanguages().size(), 8u);
  EXPECT_THAT(stub_.pollLanguages(), Each(std::string("de")));
  for (const char* name : {"de-light", "de-dark", "de-missing-tools", "de-cloning"})
    EXPECT_TRUE(std::filesystem::exists(screenshot(name))) << name;
}

// Goes from the browser's language to a stored choice and then to one in the address. The session
// and project changes come last because the stub has no route to undo them.
TEST_F(OverviewPageInBrowser, InEnglishTheLanguageChoiceOutlivesAReload) {
  Plan plan;
  plan.add({{"goto", "/"}});
  plan.add({{"wait", statusOf("web")}, {"text", "Running"}});
  const auto english = plan.add({{"eval", kPageFacts}});
  plan.add({{"colorScheme", "dark"}});
  plan.add({{"screenshot", screenshot("en-dark")}});
  plan.add({{"colorScheme", "light"}});
  plan.add({{"screenshot", screenshot("en-light")}});
  plan.add({{"viewport", {{"width", 390}, {"height", 844}}}});
  plan.add({{"screenshot", screenshot("en-narrow")}});
  // Back to a wide window, so the language steps do not run in the narrow layout.
  plan.add({{"viewport", {{"width", 1280}, {"height", 800}}}});

  // Switched in the page: texts change at once, and the choice beats the browser's language.
  plan.add({{"select", "#languageSelect"}, {"value", "de"}});
  plan.add({{"wait", statusOf("web")}, {"text", "Läuft"}});
  // Read three times below. The outer parentheses make the braces an object expression and not a
  // block of statements.
  const std::string languageFacts =
      "({ lang: document.documentElement.lang, heading: document.getElementById('page-title').textContent, "
      "stored: localStorage.getItem('rd-overview-lang'), search: location.search, "
      "chosen: document.getElementById('languageSelect').value, "
      "close: document.getElementById('missingClose').getAttribute('aria-label') })";
  const auto switched = plan.add({{"eval", languageFacts}});
  plan.add({{"reload", true}});
  plan.add({{"wait", statusOf("web")}, {"text", "Läuft"}});
  // Expected to equal the facts from before the reload. Only the stored choice can bring German
  // back here, as the browser asks for English and the address names no language.
  const auto reloaded = plan.add({{"eval", languageFacts}});

  // A "lang" in the address wins; a choice made then follows it there.
  plan.add({{"goto", "/?lang=fr"}});
  plan.add({{"wait", "#page-title"}, {"text", "Développement à distance"}});
  plan.add({{"select", "#languageSelect"}, {"value", "it"}});
  plan.add({{"wait", statusOf("web")}, {"text", "In esecuzione"}});
  // The choice must show up in two places: in the address, where "lang=fr" becomes "lang=it", and
  // in the store, from which the next visit to "/" takes its Italian.
  const auto italian = plan.add({{"eval", languageFacts}});

  // The session panel's variants, and a workspace without projects.
  plan.add({{"fetch", "/test/session?mode=hostOnly"}, {"method", "POST"}});
  plan.add({{"goto", "/"}});
  plan.add({{"wait", ".session-panel"}});
  const auto hostOnly = plan.add({{"eval", kPageFacts}});
  plan.add({{"screenshot", screenshot("it-host-only")}});
  plan.add({{"fetch", "/test/session?mode=none"}, {"method", "POST"}});
  plan.add({{"fetch", "/test/no-projects"}, {"method", "POST"}});
  // The reload is needed because polls carry projects only; the context and the host label reach
  // the page through the HTML built for "/".
  plan.add({{"reload", true}});
  plan.add({{"wait", "#projects .empty"}});
  const auto empty = plan.add({{"eval",
                                "({ panels: document.querySelectorAll('.session-panel').length, "
                                "empty: document.querySelector('#projects .empty').textContent })"}});
  plan.add({{"screenshot", screenshot("it-empty")}});

  const auto run = play(plan, "en-US", "light");
  ASSERT_TRUE(run.ok) << run.output;
  EXPECT_EQ(run.report["pageErrors"], Json::array()) << run.output;

  const Json& page = run.results[english];
  EXPECT_EQ(page["lang"], "en");
  EXPECT_EQ(page["heading"], "Remote development");
  EXPECT_EQ(page["cards"]["web"]["actions"], Json::parse(R"(["button danger|stop|Stop|||", "button open|open|Open|)" +
                                                         stub_.baseUrl() + R"(/project/web/|_blank|noopener"])"));
  EXPECT_EQ(page["cards"]["fresh"]["actions"], Json::parse(R"(["button success|clone|Clone project|||"])"));
  EXPECT_EQ(page["panelTexts"][0], "AL / Signed in as / Ada Lovelace / ada@example.com");

  const Json german = Json::parse(R"({"lang": "de", "heading": "Remote-Entwicklung", "stored": "de",
                                      "search": "", "chosen": "de", "close": "Schließen"})");
  // "search" is empty in both, so a choice made on an address without a language is stored but not
  // written into the address.
  EXPECT_EQ(run.results[switched], german);
  EXPECT_EQ(run.results[reloaded], german);
  EXPECT_EQ(run.results[italian], Json::parse(R"({"lang": "it", "heading": "Sviluppo remoto", "stored": "it",
                                                  "search": "?lang=it", "chosen": "it", "close": "Chiudi"})"));

  EXPECT_EQ(run.results[hostOnly]["panel"], Json::parse(R"(["session-panel host-only"])"));
  // Compares the start of the text only; the name of the operating system that follows is left
  // open.
  EXPECT_EQ(run.results[hostOnly]["panelTexts"][0].get<std::string>().rfind("Host / devbox / ", 0), 0u)
      << run.results[hostOnly]["panelTexts"];
  EXPECT_EQ(run.results[empty],
            Json::parse(R"({"panels": 0, "empty": "Nessun progetto ancora collegato a questo workspace."})"));

  // Polls ask in the language shown at the time.
  EXPECT_EQ(stub_.pollLanguages().front(), "en");
  // How many polls fall into each language depends on timing, so only the first, the last and the
  // presence of German in between are checked.
  EXPECT_THAT(stub_.pollLanguages(), ::testing::Contains(std::string("de")));
  EXPECT_EQ(stub_.pollLanguages().back(), "it");
  for (const char* name : {"en-light", "en-dark", "en-narrow", "it-host-only", "it-empty"})
    EXPECT_TRUE(std::filesystem::exists(screenshot(name))) << name;
}
