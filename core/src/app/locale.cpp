#include "app/locale.h"

#include <glib.h>

#include <algorithm>
#include <map>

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

}  // namespace

std::string canonicalLanguageCode(std::string_view locale) {
  auto end = locale.find_first_of("_-.@");
  std::string code(locale.substr(0, end));
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto it = deprecatedLanguages().find(code); it != deprecatedLanguages().end()) return it->second;
  return code;
}

std::vector<std::string> preferredLocalesFromEnvironment() {
  std::vector<std::string> locales;
  auto add = [&](std::string_view value) {
    if (value.empty() || value == "C" || value == "POSIX" || value.starts_with("C.")) return;
    locales.emplace_back(value);
  };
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
      break;  // the first one set is the one in force
    }
  }
  return locales;
}

const std::vector<std::string>& supportedLanguages() {
  static const std::vector<std::string> languages = {"de", "en", "es", "fr", "it", "nl", "pl"};
  return languages;
}

std::string resolveSupportedLanguage(const std::vector<std::string>& preferredLocales) {
  const auto& supported = supportedLanguages();
  for (const auto& locale : preferredLocales) {
    std::string code = canonicalLanguageCode(locale);
    if (std::find(supported.begin(), supported.end(), code) != supported.end()) return code;
  }
  return supported.front();
}

}  // namespace lumora::app
