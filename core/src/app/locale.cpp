/*
 * Chooses the interface language from the user's environment or from an HTTP Accept-Language
 * header. Both paths produce a list of locales, most wanted first, reduce each one tried to a bare
 * language code with canonicalLanguageCode, and take the first code found in supportedLanguages.
 * The header path parses weights first, sorts by them and treats "*" separately. When nothing
 * matches, both return the first supported language.
 */
#include "app/locale.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace lumora::app {

namespace {

// Deprecated language subtags and their preferred replacements (IANA registry).
const std::map<std::string, std::string, std::less<>>& deprecatedLanguages() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}, {"aam", "aas"}, {"adp", "dz"},
      {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"}, {"cjr", "mom"},
      {"cka", "cmr"}, {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"}, {"drw", "prs"},
      {"gav", "dev"}, {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"}, {"hrr", "jal"},
      {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"}, {"kgc", "tdf"}, {"kgh", "kml"}, {"koj", "kwv"},
      {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"}, {"kxe", "tvd"}, {"kzj", "dtp"},
      {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mst", "mry"}, {"mwj", "vaj"},
      {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"}, {"oun", "vaj"},
      {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"}, {"pry", "prt"},
      {"puz", "pub"}, {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"}, {"thx", "oyb"},
      {"tie", "ras"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"}, {"tnf", "prs"},
      {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"}, {"xia", "acn"}, {"xkh", "waw"}, {"xsj", "suj"},
      {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"}, {"yuu", "yug"},
  };
  return table;
}

// Cuts spaces and tabs only, the blanks a header may hold around its separators. The result is a
// view into the argument and lives no longer than that text.
std::string_view trim(std::string_view text) {
  const char* blanks = " \t";
  auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// A quality value as HTTP writes it: "0", "0.5", "1", "1.000"; at most three decimals.
std::optional<double> parseQuality(std::string_view text) {
  // The first digit is the whole part, so anything but 0 or 1 is refused at once.
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  double value = text[0] - '0';
  if (text.size() == 1) return value;
  // Five characters are the digit, the point and three decimals. "1." passes and counts as 1.
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  double scale = 0.1;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // "0.75" adds 7 * 0.1 and then 5 * 0.01 to 0.
    value += (c - '0') * scale;
    scale /= 10;
  }
  // Catches values such as "1.5", whose form is right but which exceed the top weight.
  if (value > 1.0) return std::nullopt;
  return value;
}

struct WeightedRange {
  std::string range;
  double quality = 1.0;
};

// Every well-formed entry of the header, in header order, weights included.
std::vector<WeightedRange> parseAcceptLanguage(std::string_view header) {
  std::vector<WeightedRange> entries;
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    std::string_view entry = header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Moving past size() ends the loop after the last entry. A header ending in a comma leaves
    // start equal to size(), which gives one more, empty entry that is skipped below.
    start = comma == std::string_view::npos ? header.size() + 1 : comma + 1;

    size_t semicolon = entry.find(';');
    std::string_view range = trim(entry.substr(0, semicolon));
    // A blank inside the range, as in "de en", makes the entry malformed, so it is dropped.
    if (range.empty() || range.find_first_of(" \t") != std::string_view::npos) continue;
    WeightedRange weighted{std::string(range), 1.0};
    bool wellFormed = true;
    while (semicolon != std::string_view::npos && wellFormed) {
      size_t next = entry.find(';', semicolon + 1);
      std::string_view parameter = trim(entry.substr(semicolon + 1, next == std::string_view::npos ? std::string_view::npos : next - semicolon - 1));
      // Advances before the checks below, because their continue would otherwise look at the same
      // parameter forever.
      semicolon = next;
      size_t equals = parameter.find('=');
      if (equals == std::string_view::npos) continue;
      std::string_view name = trim(parameter.substr(0, equals));
      if (name != "q" && name != "Q") continue;
      auto quality = parseQuality(trim(parameter.substr(equals + 1)));
      if (quality) {
        weighted.quality = *quality;
      } else {
        // A bad weight discards the whole entry instead of falling back to 1. In "de;q=2, en" only
        // "en" is left.
        wellFormed = false;
      }
    }
    if (wellFormed) entries.push_back(std::move(weighted));
  }
  return entries;
}

}  // namespace

std::string canonicalLanguageCode(std::string_view locale) {
  // With no separator end is npos and the whole text is the code. "iw_IL" is cut to "iw",
  // lower-cased, and then mapped to "he"; the table is keyed in lower case, so that order matters.
  auto end = locale.find_first_of("_-.@");
  std::string code(locale.substr(0, end));
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto it = deprecatedLanguages().find(code); it != deprecatedLanguages().end()) return it->second;
  return code;
}

std::vector<std::string> preferredLocalesFromEnvironment() {
  std::vector<std::string> locales;
  auto add = [&](std::string_view value) {
    // The last test drops forms with an encoding, such as "C.UTF-8". Empty pieces, as from
    // "de::en", are dropped here too.
    if (value.empty() || value == "C" || value == "POSIX" || value.starts_with("C.")) return;
    locales.emplace_back(value);
  };
  // These entries go ahead of the locale variables. LANGUAGE "de:en" with only LANG "fr_FR.UTF-8"
  // set besides gives de, en, fr_FR.UTF-8.
  if (const char* language = g_getenv("LANGUAGE"); language != nullptr && *language != '\0') {
    std::string_view list(language);
    size_t start = 0;
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      add(list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = g_getenv(name); value != nullptr && *value != '\0') {
      add(value);
      // The break also applies to a value that add skipped, so LC_ALL "C" hides a LANG of
      // "de_DE.UTF-8".
      break;  // the first one set is the one in force
    }
  }
  return locales;
}

const std::vector<std::string>& supportedLanguages() {
  // The order matters as well as the content: the first entry is the fallback of both resolvers,
  // and "*" tries the list from the front.
  static const std::vector<std::string> languages = {"de", "en", "es", "fr", "it", "nl", "pl"};
  return languages;
}

std::string resolveSupportedLanguage(const std::vector<std::string>& preferredLocales) {
  const auto& supported = supportedLanguages();
  for (const auto& locale : preferredLocales) {
    std::string code = canonicalLanguageCode(locale);
    // Returns the bare code, not the locale: "nl_BE.UTF-8" gives "nl".
    if (std::find(supported.begin(), supported.end(), code) != supported.end()) return code;
  }
  return supported.front();
}

std::vector<std::string> acceptLanguagePreferences(std::string_view header) {
  auto entries = parseAcceptLanguage(header);
  std::erase_if(entries, [](const WeightedRange& entry) { return entry.quality <= 0.0; });
  // The sort must be stable to keep header order among equal weights: "en;q=0.8, de, fr;q=0.8"
  // becomes de, en, fr.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WeightedRange& a, const WeightedRange& b) { return a.quality > b.quality; });
  std::vector<std::string> ranges;
  for (auto& entry : entries) ranges.push_back(std::move(entry.range));
  return ranges;
}

std::string resolveSupportedLanguageFromAcceptLanguage(std::string_view header) {
  const auto& supported = supportedLanguages();
  // Only a bare language refused with q=0 keeps "*" from choosing it; "de-CH;q=0" refuses
  // one region, not German.
  std::set<std::string, std::less<>> refused;
  // The header is parsed here separately because acceptLanguagePreferences has already removed the
  // entries with weight 0.
  for (const auto& entry : parseAcceptLanguage(header)) {
    if (entry.quality <= 0.0 && entry.range.find_first_of("-_") == std::string::npos) {
      refused.insert(canonicalLanguageCode(entry.range));
    }
  }
  for (const auto& range : acceptLanguagePreferences(header)) {
    if (range == "*") {
      // For "*, de;q=0" the set holds "de", so "*" passes over it and gives "en".
      for (const auto& language : supported) {
        if (!refused.contains(language)) return language;
      }
      // With the whole supported list refused, "*" chooses nothing and a later range may still
      // match.
      continue;
    }
    std::string code = canonicalLanguageCode(range);
    if (std::find(supported.begin(), supported.end(), code) != supported.end()) return code;
  }
  return supported.front();
}

}  // namespace lumora::app
