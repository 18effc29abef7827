/*
 * Builds the overview page by filling an HTML template with texts, projects and session details,
 * each encoded for the spot where it lands. Element text goes through escapeHtml, quoted script
 * strings through jsString and JSON for script blocks through scriptJson; fillTemplate then
 * inserts the results unchanged, so a value has to be encoded before it enters the map. Text for
 * initials is first made valid UTF-8 and trimmed, because the helpers after that step walk it
 * character by character with GLib. The script JSON of all languages and the system's display name
 * are worked out once per process and kept; the rest is computed on each call.
 */
#include "remote/workspace_agent_overview.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "l10n/app_localizations.h"
#include "remote/remote_development_config.h"
#include "runtime/glib_ptr.h"
#include "runtime/text.h"

namespace lumora::remote {

// data/overview/overview.html with its images, compiled in by data/overview/overview_page.cmake.
std::string_view overviewPageTemplate();

namespace {

using runtime::Json;

// UTF-8 of U+2028 and U+2029: line terminators to older script parsers, though JSON allows them.
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

// GLib's character functions used below expect valid UTF-8. Bytes that don't fit become U+FFFD
// here, a NUL inside the text included, so the loops that run to the terminating NUL don't stop
// early.
std::string validUtf8(std::string_view text) {
  runtime::GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid.get();
}

bool isInitialsSeparator(gunichar c) { return g_unichar_isspace(c) || c == '.' || c == '_' || c == '-'; }

// Without white space at either end, Unicode's included.
std::string trimmed(std::string_view text) {
  // The pointers below move inside this copy, so it must live until the result has been built from
  // them.
  const std::string valid = validUtf8(text);
  const char* begin = valid.c_str();
  const char* end = begin + valid.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  // Stepping back has to land on the first byte of a character, as U+3000, for one, takes three
  // bytes. Text of nothing but white space has already moved begin up to end, so this loop doesn't
  // run and the result is empty.
  while (end > begin) {
    const char* previous = g_utf8_find_prev_char(begin, end);
    if (previous == nullptr || !g_unichar_isspace(g_utf8_get_char(previous))) break;
    end = previous;
  }
  return std::string(begin, end);
}

// Counts code points, not bytes: one character of "élan" is the two bytes of "é". Shorter text
// comes back whole. The text must be valid UTF-8, or a step could jump over the terminating NUL.
std::string firstCharacters(const std::string& text, long count) {
  const char* end = text.c_str();
  for (long i = 0; i < count && *end != '\0'; ++i) end = g_utf8_next_char(end);
  return std::string(text.c_str(), end);
}

// Upper-casing can lengthen text: "ß" becomes "SS". projectInitials therefore cuts to the wanted
// letters first and converts last.
std::string upperCase(const std::string& text) {
  runtime::GCharPtr upper(g_utf8_strup(text.c_str(), static_cast<gssize>(text.size())));
  return upper.get();
}

// Stores a part only when it holds something, so leading, trailing and repeated separators leave
// no empty parts: "-web..shop-" gives "web" and "shop", and "--" gives an empty list.
std::vector<std::string> initialsParts(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    const char* next = g_utf8_next_char(p);
    if (isInitialsSeparator(g_utf8_get_char(p))) {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next part
      // starts.
      current.clear();
    } else {
      current.append(p, next);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// Fills each {{name}} of the template with its value. Values are inserted as given (each is
// encoded for its place by the caller) and never scanned again.
std::string fillTemplate(std::string_view page, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(page.size() + 16 * 1024);
  std::size_t position = 0;
  while (true) {
    // For "ab {{title}} cd" open is 3 and close is 10; the name is the 5 characters from 5 on, and
    // copying resumes at 12.
    const auto open = page.find("{{", position);
    if (open == std::string_view::npos) break;
    const auto close = page.find("}}", open + 2);
    if (close == std::string_view::npos) throw std::logic_error("overview template: unclosed placeholder");
    const auto name = page.substr(open + 2, close - open - 2);
    const auto value = values.find(name);
    // A name without a value stops the page instead of leaving a gap, so a placeholder added to
    // the template needs an entry in buildWorkspaceAgentOverviewHtml's map. Entries the template
    // doesn't use are ignored.
    if (value == values.end()) throw std::logic_error("overview template: no value for " + std::string(name));
    out.append(page.substr(position, open - position));
    out.append(value->second);
    position = close + 2;
  }
  // Copies what follows the last placeholder, or the whole template when it has none.
  out.append(page.substr(position));
  return out;
}

// The distribution's name ("Debian GNU/Linux", "Ubuntu") for the host panel.
std::string linuxDisplayName() {
  runtime::GCharPtr name(g_get_os_info(G_OS_INFO_KEY_NAME));
  // GLib returns null when it finds no name; that and a blank name both end in the generic
  // "Linux".
  const std::string text = name ? trimmed(name.get()) : std::string();
  return text.empty() ? "Linux" : text;
}

runtime::Json labelsOf(l10n::Language language) {
  const auto& t = l10n::AppLocalizations::of(language);
  // Looked up on the first call and shared by all languages, as the distribution's name isn't
  // translated.
  static const std::string linuxName = linuxDisplayName();
  Json labels = Json::object();
  labels["title"] = t.localRemoteDevelopmentTitle();
  labels["subtitle"] = t.localRemoteOverviewSubtitle();
  labels["userLabel"] = t.localRemoteOverviewUserLabel();
  labels["organizationLabel"] = t.localRemoteOverviewOrganizationLabel();
  labels["hostLabel"] = t.localRemoteOverviewHostLabel();
  labels["emptyProjects"] = t.localRemoteOverviewEmptyProjects();
  labels["languageLabel"] = t.localRemoteOverviewLanguageLabel();
  labels["start"] = t.localActionStart();
  labels["clone"] = t.localActionCloneProject();
  labels["stop"] = t.localRemoteOverviewStop();
  labels["open"] = t.localActionOpen();
  labels["close"] = t.platformActionClose();
  // A braced list of pairs that start with a string becomes a JSON object, not an array. The page
  // build reads each of these values as a string, so a nested object here would make it throw.
  labels["actions"] = {
      {"failed", t.localRemoteOverviewActionFailed()},
      {"agentOffline", t.localRemoteOverviewAgentOffline()},
      {"missingDependencies", t.localRemoteOverviewMissingDependencies()},
      {"missingDependenciesTitle", t.localRemoteOverviewMissingDependenciesTitle()},
      {"missingDependenciesBody", t.localRemoteOverviewMissingDependenciesBody()},
      {"missingDependenciesInstallHint", t.localRemoteOverviewMissingDependenciesHint()},
      {"cloneInProgressTitle", t.localRemoteOverviewCloneInProgressTitle()},
      {"cloneInProgressMessage", t.localRemoteOverviewCloneInProgressMessage()},
  };
  labels["statuses"] = {
      {"running", t.localRemoteOverviewStatusRunning()},
      {"starting", t.localRemoteOverviewStatusStarting()},
      {"stopped", t.localRemoteOverviewStatusStopped()},
      {"error", t.localRemoteOverviewStatusError()},
  };
  // The keys are the four answers overviewOsKey can give; a new answer there needs a name here.
  labels["osNames"] = {
      {"macos", "macOS"},
      {"windows", "Windows"},
      {"linux", linuxName},
      {"other", t.localRemoteOverviewOsOther()},
  };
  return labels;
}

// Every language's texts, so the page switches language without asking the agent.
const std::string& allLabelsScriptJson() {
  // Built on first use and kept until the process ends. The language guarantees that concurrent
  // first callers run the initialiser only once.
  static const std::string text = [] {
    Json all = Json::object();
    for (const auto language : l10n::kAllLanguages) all[std::string(l10n::languageCode(language))] = labelsOf(language);
    return scriptJson(all);
  }();
  return text;
}

// What the page shows of a project at load, with links it must not follow taken out.
Json pageSnapshot(const std::vector<WorkspaceAgentOverviewProject>& projects) {
  Json list = Json::array();
  // Takes a copy, so the links can be replaced without touching the caller's projects. A refused
  // icon link becomes empty and toJson then omits its key, while a refused remoteUrl stays in as
  // an empty string.
  for (auto project : projects) {
    project.remoteUrl = httpLinkOrEmpty(project.remoteUrl);
    project.iconUrl = httpLinkOrEmpty(project.iconUrl);
    list.push_back(project.toJson());
  }
  return list;
}

}  // namespace

// Writes both links as they stand. For the page, pageSnapshot has put them through httpLinkOrEmpty
// beforehand; a direct call gets them unchecked.
runtime::Json WorkspaceAgentOverviewProject::toJson() const {
  Json json = Json::object();
  json["projectId"] = projectId;
  json["projectSlug"] = projectSlug;
  json["projectName"] = projectName;
  json["description"] = description;
  json["status"] = status;
  json["remoteUrl"] = remoteUrl;
  json["needsClone"] = needsClone;
  if (!iconUrl.empty()) json["iconUrl"] = iconUrl;
  json["missingDependencies"] = missingDependencies;
  return json;
}

// A single pass over the input keeps the ampersands it writes from being escaped again: "A&B<C"
// becomes "A&amp;B&lt;C". Bytes of multi-byte characters match no case and pass through.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string jsString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto rest = text.substr(i);
    // Each separator takes three bytes, so both are looked for before the switch, which sees one
    // byte at a time. Adding two here and one in the loop header steps over the whole sequence.
    if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
      out += rest.starts_with(kLineSeparator) ? "\\u2028" : "\\u2029";
      i += kLineSeparator.size() - 1;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\x3C";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          // The longest output is four characters and a NUL, such as "\x1F", so eight bytes are
          // enough. A script reads exactly two hex digits after \x, so the zero padding keeps a
          // digit that follows in the text from joining the escape.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Keeps the order of the entries and doesn't look for repeated keys; an empty list gives "{}".
std::string jsObjectLiteral(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + jsString(entries[i].first) + "': '" + jsString(entries[i].second) + "'";
  }
  return out + "}";
}

std::string scriptJson(const runtime::Json& value) {
  // -1 keeps the JSON on one line, and false leaves non-ASCII characters unescaped, which is why
  // the two separators need handling below. The replace handler turns invalid UTF-8 into U+FFFD,
  // where the default one would throw and no page would be built.
  const std::string json = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // "<" and the two separators can only stand inside JSON strings, where an escape means the same.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto rest = std::string_view(json).substr(i);
    if (json[i] == '<') {
      out += "\\u003c";
    } else if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
      out += rest.starts_with(kLineSeparator) ? "\\u2028" : "\\u2029";
      i += kLineSeparator.size() - 1;
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string httpLinkOrEmpty(std::string_view url) {
  const std::string text = runtime::trim(url);
  // Characters a URL never holds unencoded; GLib's parser lets some of them through.
  const auto unsafe = [](unsigned char c) {
    return c <= 0x20 || c == 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr;
  };
  // Runs on the trimmed text, so white space around a link is tolerated while white space inside
  // it refuses the link.
  if (text.empty() || std::any_of(text.begin(), text.end(), unsafe)) return {};
  // Parsing asks for an absolute URI, so a relative link such as "/icon.png" fails here and comes
  // back empty.
  runtime::GUriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return {};
  // Schemes ignore case, so "HTTPS" has to pass as well.
  const std::string scheme = runtime::toLowerAscii(g_uri_get_scheme(uri.get()));
  const char* host = g_uri_get_host(uri.get());
  if ((scheme != "http" && scheme != "https") || host == nullptr || *host == '\0') return {};
  return text;
}

// "web-shop api" has three parts and gives "WS", as parts after the second are ignored; "lumora"
// gives "LU".
std::string projectInitials(std::string_view name, std::string_view fallback) {
  std::string text = trimmed(name);
  if (text.empty()) text = trimmed(fallback);
  if (text.empty()) return "?";
  const auto parts = initialsParts(text);
  // The text consists of separators only, such as "--", so its first character is used as it is.
  if (parts.empty()) return upperCase(firstCharacters(text, 1));
  if (parts.size() == 1) return upperCase(firstCharacters(parts[0], 2));
  return upperCase(firstCharacters(parts[0], 1) + firstCharacters(parts[1], 1));
}

std::string userInitials(std::string_view name, std::string_view email) {
  // "?" is projectInitials' sign for blank input, and the empty fallback lets it through so that
  // the e-mail address gets its turn. Without an "@" the whole address is used.
  auto initials = projectInitials(name, "");
  if (initials != "?") return initials;
  return projectInitials(email.substr(0, email.find('@')), "");
}

std::string organizationInitials(std::string_view name) { return projectInitials(name, "org"); }

// Windows is matched by prefix and the others by their whole name, so "Windows 11" gives "windows"
// but "Ubuntu 24" gives "other".
std::string overviewOsKey(std::string_view osName) {
  const std::string name = runtime::toLowerAscii(runtime::trim(osName));
  if (name == "macos" || name == "mac os" || name == "osx" || name == "darwin") return "macos";
  if (name.starts_with("win")) return "windows";
  if (name == "linux" || name == "ubuntu" || name == "debian" || name == "fedora") return "linux";
  return "other";
}

runtime::Json overviewLabels(std::string_view language) {
  const auto code = resolveOverviewLanguage(language);
  return labelsOf(l10n::languageFromCode(code).value_or(l10n::Language::de));
}

// Names are trimmed before the test for blank, so a name of spaces adds no entry, and an e-mail
// address without a user name adds none either. With nothing to show the result is an empty
// object, not null.
runtime::Json overviewSessionPanel(const WorkspaceAgentOverviewContext& context, std::string_view hostLabel) {
  Json panel = Json::object();
  const std::string userName = trimmed(context.userName);
  const std::string host = trimmed(hostLabel);
  const std::string organization = trimmed(context.organizationName);
  if (!userName.empty()) {
    const std::string email = trimmed(context.userEmail);
    panel["user"] = {
        {"name", userName},
        {"email", email},
        {"avatarUrl", httpLinkOrEmpty(context.userAvatarUrl)},
        {"initials", userInitials(userName, email)},
    };
  }
  // This program runs on Linux only, so the host is always a Linux computer.
  if (!host.empty()) panel["host"] = {{"name", host}, {"os", overviewOsKey("linux")}};
  if (!organization.empty()) {
    panel["organization"] = {
        {"name", organization},
        {"logoUrl", httpLinkOrEmpty(context.organizationLogoUrl)},
        {"initials", organizationInitials(organization)},
    };
  }
  return panel;
}

std::string buildWorkspaceAgentOverviewHtml(const WorkspaceAgentOverviewContext& context, std::string_view hostLabel,
                                            std::string_view language,
                                            const std::vector<WorkspaceAgentOverviewProject>& projects) {
  // The labels, the lang value and activeLanguage all start from this resolved code, so they agree
  // even when the requested language isn't offered.
  const std::string code = resolveOverviewLanguage(language);
  const Json labels = overviewLabels(code);

  std::vector<std::pair<std::string, std::string>> actions;
  // jsObjectLiteral takes pairs of strings, so the actions are unpacked from their JSON object
  // first.
  for (const auto& [key, text] : labels["actions"].items()) actions.emplace_back(key, text.get<std::string>());
  const Json ui = {
      {"statuses", labels["statuses"]}, {"start", labels["start"]}, {"clone", labels["clone"]},
      {"stop", labels["stop"]},         {"open", labels["open"]},
  };
  Json initials = Json::array();
  // Adds one entry per project in the given order, which pageSnapshot keeps too, so entry i
  // belongs to project i of the snapshot. Leaving a project out of just one of the lists would
  // shift the initials.
  for (const auto& project : projects) initials.push_back(projectInitials(project.projectName, project.projectSlug));

  // The encoding follows the kind of value. allLabelsScriptJson and jsObjectLiteral return
  // finished script text, and encoding that again would break it. scriptJson(code) yields the code
  // with its double quotes, a complete script string.
  const std::map<std::string, std::string, std::less<>> values = {
      {"lang", escapeHtml(code)},
      {"title", escapeHtml(labels["title"].get<std::string>())},
      {"subtitle", escapeHtml(labels["subtitle"].get<std::string>())},
      {"languageLabel", escapeHtml(labels["languageLabel"].get<std::string>())},
      {"close", escapeHtml(labels["close"].get<std::string>())},
      {"overviewI18n", allLabelsScriptJson()},
      {"labels", jsObjectLiteral(actions)},
      {"overviewUi", scriptJson(ui)},
      {"overviewSnapshot", scriptJson(pageSnapshot(projects))},
      {"overviewSession", scriptJson(overviewSessionPanel(context, hostLabel))},
      {"cardInitials", scriptJson(initials)},
      {"activeLanguage", scriptJson(code)},
  };
  return fillTemplate(overviewPageTemplate(), values);
}

}  // namespace lumora::remote
