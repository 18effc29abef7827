#pragma once

#include <string_view>

#include "l10n/app_localizations_generated.h"  // IWYU pragma: export
#include "l10n/language.h"

namespace lumora::l10n {

// The language of a locale name ("pl_PL.UTF-8", "de-CH", "iw"): its language when supported,
// German otherwise.
Language languageForLocale(std::string_view locale);

// The user's language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG: the first preferred
// locale whose language is supported, German otherwise. Read anew on every call.
Language systemLanguage();

// The language for an HTTP Accept-Language header, weights honoured; German when nothing
// listed is supported.
Language languageForAcceptLanguage(std::string_view header);

// The catalogue for a locale name (see languageForLocale).
const AppLocalizations& lookupAppLocalizations(std::string_view locale);

}  // namespace lumora::l10n
