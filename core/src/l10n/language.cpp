/*
 * Maps languages and plural categories to text and counts to plural forms; languageFromCode
 * searches with languageCode, so the codes are spelled in one place.
 */
#include "l10n/language.h"

namespace lumora::l10n {

std::string_view languageCode(Language language) {
  switch (language) {
    case Language::de: return "de";
    case Language::en: return "en";
    case Language::es: return "es";
    case Language::fr: return "fr";
    case Language::it: return "it";
    case Language::nl: return "nl";
    case Language::pl: return "pl";
  }
  // Reached only for a value outside the enum; without a default case, compilers can warn about a
  // language missing above.
  return "de";
}

std::optional<Language> languageFromCode(std::string_view code) {
  for (Language language : kAllLanguages) {
    if (languageCode(language) == code) return language;
  }
  return std::nullopt;
}

std::string_view toString(PluralCategory category) {
  switch (category) {
    case PluralCategory::one: return "one";
    case PluralCategory::few: return "few";
    case PluralCategory::many: return "many";
    case PluralCategory::other: return "other";
  }
  return "other";
}

PluralCategory pluralCategory(Language language, long long count) {
  // Magnitude without overflow for the smallest value.
  unsigned long long n = count < 0 ? 0ULL - static_cast<unsigned long long>(count) : static_cast<unsigned long long>(count);
  if (n == 1) return PluralCategory::one;
  if (language != Language::pl) return PluralCategory::other;
  unsigned long long lastDigit = n % 10;
  unsigned long long lastTwo = n % 100;
  // 12 to 14 are the exception: 22 has lastTwo 22 and is few, while 112 has lastTwo 12 and is
  // many.
  if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 12 || lastTwo > 14)) return PluralCategory::few;
  return PluralCategory::many;
}

const std::vector<PluralCategory>& requiredPluralCategories(Language language) {
  static const std::vector<PluralCategory> twoForms = {PluralCategory::one, PluralCategory::other};
  // Polish texts must provide "other" too, although pluralCategory never returns it for a Polish
  // count.
  static const std::vector<PluralCategory> polish = {PluralCategory::one, PluralCategory::few, PluralCategory::many,
                                                     PluralCategory::other};
  return language == Language::pl ? polish : twoForms;
}

}  // namespace lumora::l10n
