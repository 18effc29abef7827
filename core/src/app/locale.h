#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora::app {

// The language subtag of a locale ("de_CH.UTF-8" -> "de", "pt-BR" -> "pt"), in lower case,
// with deprecated subtags replaced by their current ones ("iw" -> "he").
std::string canonicalLanguageCode(std::string_view locale);

// The user's preferred locales from LANGUAGE (a colon list), LC_ALL, LC_MESSAGES and LANG,
// in that order of precedence; "C" and "POSIX" are skipped.
std::vector<std::string> preferredLocalesFromEnvironment();

// The languages the interface is written in, in order of preference for ties.
const std::vector<std::string>& supportedLanguages();

// The first preferred locale whose language is supported; German when none is.
std::string resolveSupportedLanguage(const std::vector<std::string>& preferredLocales);

// The language ranges of an HTTP Accept-Language header, most wanted first: ordered by weight
// ("q", 1 when absent), equal weights in header order. Ranges with weight 0 and entries with a
// malformed weight are left out.
std::vector<std::string> acceptLanguagePreferences(std::string_view header);

// The most wanted supported language of an Accept-Language header; "*" stands for the first
// supported language the header does not refuse with q=0. German when nothing fits.
std::string resolveSupportedLanguageFromAcceptLanguage(std::string_view header);

}  // namespace lumora::app
