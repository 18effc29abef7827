// The overview page as the agent builds it: how outside values are encoded for each place in
// the page, which links survive, the initials, the texts per language, and what the page's
// script receives. How the page then looks and behaves is checked in chromium
// (workspace_agent_overview_e2etest.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "l10n/app_localizations.h"
#include "remote/workspace_agent_overview.h"
#include "runtime/json.h"

using namespace lumora;
using namespace lumora::remote;
using runtime::Json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Fills only the four fields the tests vary. Links, description, clone flag and missing
// dependencies keep their defaults, so a test that needs them sets them on the returned object.
WorkspaceAgentOverviewProject project(std::string id, std::string slug, std::string name, std::string status) {
  WorkspaceAgentOverviewProject p;
  p.projectId = std::move(id);
  p.projectSlug = std::move(slug);
  p.projectName = std::move(name);
  p.status = std::move(status);
  return p;
}

// The value the page's script is given for `name` ("const name = VALUE;" on one line).
Json scriptValue(const std::string& html, const std::string& name) {
  // Both declaration forms are tried, so a script variable can change between const and let
  // without breaking the tests.
  for (const std::string& prefix : {"const " + name + " = ", "let " + name + " = "}) {
    // The leading newline ties the match to the start of a line. An indented declaration, or the
    // same words inside another value, is not found.
    const auto start = html.find("\n" + prefix);
    if (start == std::string::npos) continue;
    const auto valueStart = start + 1 + prefix.size();
    // The value ends at the first semicolon followed by a line break. A semicolon inside a text
    // does not cut it short, because compact JSON writes a line break in a string as an escape.
    // This only works while the page puts each value on one line.
    const auto end = html.find(";\n", valueStart);
    return Json::parse(html.substr(valueStart, end - valueStart));
  }
  // This records a failure without stopping the test, so the caller goes on with a null value and
  // its own expectation fails as well.
  ADD_FAILURE() << "the page has no script value " << name;
  return nullptr;
}

// Counts matches byte by byte and case-sensitively; callers that look for HTML tags lower the text
// first.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string lowerCase(std::string text) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values, and the
  // bytes of UTF-8 letters are negative where char is signed.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The expected values cover both text and quoted attributes, since both kinds of quote are encoded
// along with the ampersand and angle brackets. The ampersand in an existing entity is encoded
// again, so "&lt;" shows up as typed. Letters outside ASCII pass through unchanged.
TEST(OverviewEncoding, HtmlTextAndAttributesCannotBeLeft) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a & b", "a &amp; b"},
      {"&lt;", "&amp;lt;"},  // an entity in the input stays text
      {"<script>", "&lt;script&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"O'Brien", "O&#39;Brien"},
      {"Größe → ✓", "Größe → ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
}

// Two parsers read these strings. For JavaScript, quotes, backslashes and line ends are escaped;
// for HTML, which looks for the closing tag before any script runs, "<" becomes \x3C. The
// greater-than sign can stay, because no tag or comment opens without "<".
TEST(OverviewEncoding, ScriptStringsCannotBeLeftOrEndTheScriptBlock) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain Ünïcode", "plain Ünïcode"},
      {"it's", "it\\'s"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\path\\'", "C:\\\\path\\\\\\'"},  // a backslash cannot swallow the escape of a quote
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\tbell\x07", "tab\\tbell\\x07"},
      {"</script><script>alert(1)</script>", "\\x3C/script>\\x3Cscript>alert(1)\\x3C/script>"},
      {"<!-- x", "\\x3C!-- x"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsString(c.in), c.out) << c.in;

  // Keys need the same escaping as values, as the key "it's" shows. Entries keep the order they
  // were given in.
  EXPECT_EQ(jsObjectLiteral({}), "{}");
  EXPECT_EQ(jsObjectLiteral({{"failed", "Nope"}, {"it's", "</script>"}}),
            "{'failed': 'Nope', 'it\\'s': '\\x3C/script>'}");
}

TEST(OverviewEncoding, ScriptJsonKeepsItsValueAndHidesEveryAngleBracket) {
  // The "lines" text is split into two literals because a C++ hex escape takes every hex digit
  // that follows; written as one, the "c" would become part of \xA8.
  const Json value = {
      {"name", "</script><script>alert('x')</script>"},
      {"quote", "\"'"},
      {"lines",
       "a\nb\xE2\x80\xA8"
       "c"},
      {"list", {"<!--", "-->"}},
  };
  const auto text = scriptJson(value);
  // Escaping must not change the data: parsing the text gives back an equal value, so the script
  // sees the original strings.
  EXPECT_EQ(Json::parse(text), value);
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos) << "U+2028 ends a line for older script parsers";
  EXPECT_THAT(text, HasSubstr("\\u003c/script>"));
  EXPECT_EQ(text.find('\n'), std::string::npos) << "compact: the page reads each value from one line";
}

// A link that passes is returned with its outer whitespace trimmed and its letter case kept; any
// other gives an empty string. Rejected inputs include other schemes, relative links, a missing
// host, and whitespace, quotes or angle brackets inside the link.
TEST(OverviewEncoding, OnlyAbsoluteHttpLinksAreKept) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"https://ok.example/project/web/", "https://ok.example/project/web/"},
      {"  HTTP://ok.example:8080/a?b=1#c \n", "HTTP://ok.example:8080/a?b=1#c"},
      {"http://[::1]:9400/", "http://[::1]:9400/"},
      {"", ""},
      {"javascript:alert(1)", ""},
      {" JavaScript:alert(document.cookie)", ""},
      {"java\nscript:alert(1)", ""},
      {"data:text/html,<script>alert(1)</script>", ""},
      {"vbscript:msgbox", ""},
      {"ftp://files.example/x", ""},
      {"//evil.example/x", ""},
      {"/project/web/", ""},
      {"https://", ""},
      {"http:///no-host", ""},
      {"https://exa mple.com/", ""},
      {"https://ok.example/\"onmouseover=alert(1)", ""},
      {"https://ok.example/<img>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(httpLinkOrEmpty(c.in), c.out) << c.in;
}

// Two or more words give the first letter of the first two, so "x_y.z" becomes "XY"; a single word
// gives its first two letters, so "Acme" becomes "AC". Spaces, hyphens, underscores and dots
// separate words. The fallback counts only when the name is blank. Upper-casing works on whole
// characters, not bytes, as "ÜS" needs.
TEST(OverviewInitials, FollowTheNameElseTheFallback) {
  const struct {
    std::string name;
    std::string fallback;
    std::string initials;
  } projects[] = {
      {"Web Shop", "web", "WS"},
      {"  billing-api  ", "", "BA"},
      {"x_y.z", "", "XY"},
      {"Acme", "", "AC"},
      {"ab", "", "AB"},
      {"q", "", "Q"},
      {"über straße", "", "ÜS"},
      {"---", "", "-"},  // nothing but separators: the first character
      {"   ", "mobile-app", "MA"},
      {"", "", "?"},
      {" \t", " ", "?"},
  };
  for (const auto& c : projects) EXPECT_EQ(projectInitials(c.name, c.fallback), c.initials) << c.name;

  // Without a name, the part of the address before the @ is split like a name: "x.y" gives "XY"
  // and "grace" gives "GR". If that part is empty too, the result is a question mark.
  EXPECT_EQ(userInitials("Ada Lovelace", "ada@example.com"), "AL");
  EXPECT_EQ(userInitials("", "x.y@example.com"), "XY");
  EXPECT_EQ(userInitials("  ", " grace@example.com"), "GR");
  EXPECT_EQ(userInitials("", "@example.com"), "?");
  EXPECT_EQ(userInitials("", ""), "?");

  EXPECT_EQ(organizationInitials("Acme"), "AC");
  EXPECT_EQ(organizationInitials("Lumora Labs"), "LL");
  // A blank organization name gives the fixed letters "OR" where a user would get a question mark.
  EXPECT_EQ(organizationInitials("  "), "OR");
}

// Case and outer spaces do not matter. Linux distributions share one key, and an unknown or empty
// name becomes "other", so the result can always be used as a key.
TEST(OverviewLabels, OperatingSystemNamesAreNormalised) {
  const struct {
    std::string name;
    std::string key;
  } cases[] = {
      {"macOS", "macos"},     {" Mac OS ", "macos"}, {"OSX", "macos"},     {"darwin", "macos"},
      {"Windows", "windows"}, {"win32", "windows"},  {"Linux", "linux"},   {"ubuntu", "linux"},
      {"Debian", "linux"},    {"fedora", "linux"},   {"FreeBSD", "other"}, {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(overviewOsKey(c.name), c.key) << c.name;
}

TEST(OverviewLabels, EveryLanguageHasEveryTextAndUnknownOnesAreGerman) {
  const Json german = overviewLabels("de");
  EXPECT_EQ(german["title"], "Remote-Entwicklung");
  EXPECT_EQ(german["userLabel"], "Angemeldet als");
  EXPECT_EQ(german["clone"], "Projekt klonen");
  EXPECT_EQ(german["statuses"]["running"], "Läuft");
  EXPECT_EQ(german["osNames"]["macos"], "macOS");

  const Json english = overviewLabels("en");
  EXPECT_EQ(english["title"], "Remote development");
  EXPECT_EQ(english["stop"], "Stop");
  EXPECT_EQ(english["actions"]["agentOffline"],
            "The workspace agent is offline. Restart the Lumora Toolbox or re-enable remote development.");
  EXPECT_EQ(overviewLabels("fr")["statuses"]["stopped"], "Arrêté");
  EXPECT_EQ(overviewLabels("pl")["actions"]["missingDependenciesTitle"], "Brakujące narzędzia");

  // Not an overview language, or a variant of one.
  EXPECT_EQ(overviewLabels("pt"), german);
  EXPECT_EQ(overviewLabels(""), german);
  // The language code is matched without regard to case, and the region after the hyphen is
  // ignored.
  EXPECT_EQ(overviewLabels("EN-gb"), english);

  // Going through the application's own language list means a newly added language is checked here
  // without touching the test.
  for (const auto language : l10n::kAllLanguages) {
    const auto code = std::string(l10n::languageCode(language));
    const Json labels = overviewLabels(code);
    for (const char* key : {"title", "subtitle", "userLabel", "organizationLabel", "hostLabel", "emptyProjects",
                            "languageLabel", "start", "clone", "stop", "open", "close"}) {
      EXPECT_FALSE(labels[key].get<std::string>().empty()) << code << " " << key;
    }
    // The exact counts catch a missing or an extra key in any language; they have to change
    // together with the set of texts.
    EXPECT_EQ(labels["actions"].size(), 8u) << code;
    EXPECT_EQ(labels["statuses"].size(), 4u) << code;
    for (const auto& [key, text] : labels["actions"].items()) EXPECT_FALSE(text.get<std::string>().empty()) << key;
    // The page fills these in the browser.
    EXPECT_THAT(labels["actions"]["missingDependenciesBody"].get<std::string>(), HasSubstr("{project}")) << code;
    EXPECT_THAT(labels["actions"]["cloneInProgressMessage"].get<std::string>(), HasSubstr("{project}")) << code;
    EXPECT_EQ(labels["osNames"]["linux"], german["osNames"]["linux"]) << "the host's own name, in every language";
  }
}

// The dumps are compared as strings, so key order counts as well as content. An empty description
// or link would still be a field, but the icon key is present only when an icon is set.
TEST(OverviewProject, JsonKeepsTheApiOrderAndLeavesOutAMissingIcon) {
  auto p = project("p-1", "web", "Web", "running");
  p.description = "Shop";
  p.remoteUrl = "https://c-1.example/project/web/";
  p.missingDependencies = {"Docker"};
  EXPECT_EQ(p.toJson().dump(),
            R"({"projectId":"p-1","projectSlug":"web","projectName":"Web","description":"Shop","status":"running",)"
            R"("remoteUrl":"https://c-1.example/project/web/","needsClone":false,"missingDependencies":["Docker"]})");
  p.iconUrl = "https://media.example/web.png";
  p.needsClone = true;
  // The icon takes its place before missingDependencies instead of being appended at the end.
  EXPECT_EQ(p.toJson().dump(),
            R"({"projectId":"p-1","projectSlug":"web","projectName":"Web","description":"Shop","status":"running",)"
            R"("remoteUrl":"https://c-1.example/project/web/","needsClone":true,)"
            R"("iconUrl":"https://media.example/web.png","missingDependencies":["Docker"]})");
}

TEST(OverviewSessionPanel, ShowsWhatIsKnownWithSafePictures) {
  // The padded values show that names and the address are trimmed before display. The forbidden
  // logo link becomes an empty string, not a missing key, and the initials remain as the picture's
  // substitute.
  WorkspaceAgentOverviewContext everyone{" Ada Lovelace ", " ada@example.com ", "https://media.example/ada.png",
                                         " Acme ", "javascript:alert(1)"};
  const Json full = overviewSessionPanel(everyone, " devbox ");
  EXPECT_EQ(full, Json::parse(R"({
    "user": {"name": "Ada Lovelace", "email": "ada@example.com", "avatarUrl": "https://media.example/ada.png",
             "initials": "AL"},
    "host": {"name": "devbox", "os": "linux"},
    "organization": {"name": "Acme", "logoUrl": "", "initials": "AC"}})"));

  // A user known only by e-mail address is not shown; the host alone still is.
  WorkspaceAgentOverviewContext emailOnly{"", "x.y@example.com", "", "", ""};
  EXPECT_EQ(overviewSessionPanel(emailOnly, "devbox"), Json::parse(R"({"host": {"name": "devbox", "os": "linux"}})"));
  EXPECT_EQ(overviewSessionPanel({}, "  "), Json::object()) << "nothing to show: no panel";
  // Each part of the panel stands alone: an organization is shown without a user or a host.
  EXPECT_EQ(overviewSessionPanel({"", "", "", "Acme", ""}, "")["organization"]["initials"], "AC");
}

TEST(OverviewPage, IsOneDocumentInTheRequestedLanguageWithEveryPlaceholderFilled) {
  const auto html = buildWorkspaceAgentOverviewHtml({}, "devbox", "en", {project("p-1", "web", "Web", "stopped")});
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: nothing may come before the doctype.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_THAT(html, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(html, HasSubstr("<title>Remote development</title>"));
  EXPECT_THAT(html, HasSubstr("aria-label=\"Close\""));
  // Double braces mark the template's placeholders. Single ones such as {project} may remain,
  // since the browser fills those.
  EXPECT_THAT(html, Not(HasSubstr("{{")));
  EXPECT_THAT(html, HasSubstr("rel=\"icon\" type=\"image/png\" sizes=\"160x160\" href=\"data:image/png;base64,"));
  EXPECT_EQ(scriptValue(html, "activeLanguage"), "en");
  EXPECT_EQ(scriptValue(html, "overviewI18n").size(), 7u);
  EXPECT_EQ(scriptValue(html, "overviewUi")["stop"], "Stop");
  // One entry per project, in project order; "Web" is a single word, so it gives its first two
  // letters.
  EXPECT_EQ(scriptValue(html, "cardInitials"), Json::parse(R"(["WE"])"));
  // Checked as plain text because this value is a JavaScript literal with single quotes, which the
  // JSON parser in scriptValue would refuse.
  EXPECT_THAT(html, HasSubstr("let labels = {'failed': 'Action failed. Please try again.', "));
  // Nothing is fetched from anywhere but the agent: every picture is inline.
  EXPECT_THAT(html, Not(HasSubstr("src=\"http")));
  EXPECT_THAT(html, Not(HasSubstr("href=\"http")));

  // The page must name the language it really uses: for "pt" both the lang attribute and the
  // script value say "de". With no projects, user or host the script still gets an empty array and
  // an empty object, never null.
  const auto portuguese = buildWorkspaceAgentOverviewHtml({}, "", "pt", {});
  EXPECT_THAT(portuguese, HasSubstr("<html lang=\"de\">"));
  EXPECT_THAT(portuguese, HasSubstr("<h1 id=\"page-title\">Remote-Entwicklung</h1>"));
  EXPECT_EQ(scriptValue(portuguese, "activeLanguage"), "de");
  EXPECT_EQ(scriptValue(portuguese, "overviewSnapshot"), Json::array());
  EXPECT_EQ(scriptValue(portuguese, "overviewSession"), Json::object());
}

TEST(OverviewPage, HostileValuesStayDataAndForbiddenLinksAreDropped) {
  // One string combines both kinds of quote, a closing and an opening script tag, a comment start
  // and U+2028, and is then used as project, user, organization and host name.
  const std::string hostile = "O'Brien \"ops\" </script><script>alert(1)</script> <!-- \xE2\x80\xA8";
  auto evil = project("p-'1\"", "ops</script>", hostile, "running");
  // Upper case on purpose: HTML tag names ignore case, so this would end the script block just as
  // well. That is why the counts below run on lowered text.
  evil.description = "</SCRIPT>";
  evil.remoteUrl = "javascript:alert(1)";
  evil.iconUrl = "data:image/svg+xml,<svg onload=alert(1)>";
  evil.missingDependencies = {"Docker</script>", "it's"};
  auto fine = project("p-2", "web", "Web", "running");
  fine.remoteUrl = "https://c-1.example/project/web/";
  fine.iconUrl = "https://media.example/web.png";
  WorkspaceAgentOverviewContext context{hostile, "a@example.com", "javascript:alert(1)", hostile, ""};

  const auto html = buildWorkspaceAgentOverviewHtml(context, hostile, "de", {evil, fine});

  // One script block, opened and closed once: no value ended it.
  EXPECT_EQ(occurrences(lowerCase(html), "<script"), 1u);
  EXPECT_EQ(occurrences(lowerCase(html), "</script"), 1u);
  EXPECT_EQ(occurrences(html, "<!--"), 1u) << "only the template's own comment";

  const Json snapshot = scriptValue(html, "overviewSnapshot");
  // A fatal check, because the lines below index both entries.
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0]["projectName"], hostile);
  EXPECT_EQ(snapshot[0]["projectId"], "p-'1\"");
  EXPECT_EQ(snapshot[0]["projectSlug"], "ops</script>");
  EXPECT_EQ(snapshot[0]["missingDependencies"], Json::parse(R"(["Docker</script>", "it's"])"));
  // A dropped project link stays as an empty string, while a dropped icon link removes its key.
  EXPECT_EQ(snapshot[0]["remoteUrl"], "");
  EXPECT_FALSE(snapshot[0].contains("iconUrl"));
  // The second project's links survive, so filtering works link by link and one bad project does
  // not affect its neighbour.
  EXPECT_EQ(snapshot[1]["remoteUrl"], "https://c-1.example/project/web/");
  EXPECT_EQ(snapshot[1]["iconUrl"], "https://media.example/web.png");

  const Json session = scriptValue(html, "overviewSession");
  // Session names are trimmed, which here also removes the U+2028 at the end together with the
  // space before it. The project name above is kept exactly as given.
  EXPECT_EQ(session["user"]["name"], "O'Brien \"ops\" </script><script>alert(1)</script> <!--");
  EXPECT_EQ(session["user"]["avatarUrl"], "");
  EXPECT_EQ(session["host"]["name"], session["user"]["name"]);
}
