/*
 * Turns a locale name, the environment or an Accept-Language header into a Language: the app
 * resolver picks a code, which is then mapped to the enum.
 */
#include "l10n/app_localizations.h"

#include <string>

#include "app/locale.h"

namespace lumora::l10n {

namespace {

// A code without a matching enum value falls back to German instead of failing.
Language fromResolvedCode(const std::string& code) { return languageFromCode(code).value_or(Language::de); }

}  // namespace

Language languageForLocale(std::string_view locale) {
  return fromResolvedCode(app::resolveSupportedLanguage({std::string(locale)}));
}

Language systemLanguage() {
  return fromResolvedCode(app::resolveSupportedLanguage(app::preferredLocalesFromEnvironment()));
}

Language languageForAcceptLanguage(std::string_view header) {
  return fromResolvedCode(app::resolveSupportedLanguageFromAcceptLanguage(header));
}

const AppLocalizations& lookupAppLocalizations(std::string_view locale) {
  return AppLocalizations::of(languageForLocale(locale));
}

}  // namespace lumora::l10n
