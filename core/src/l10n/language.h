#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace lumora::l10n {

// The languages the interface is written in; the order is the order of preference for ties
// and of every per-language table.
enum class Language { de, en, es, fr, it, nl, pl };

inline constexpr std::size_t kLanguageCount = 7;
inline constexpr std::array<Language, kLanguageCount> kAllLanguages = {
    Language::de, Language::en, Language::es, Language::fr, Language::it, Language::nl, Language::pl};

// "de", "en", ...: the canonical language code, also the catalogue's locale name.
std::string_view languageCode(Language language);
// Exact codes only ("de"); use lumora::app::resolveSupportedLanguage for locale names.
std::optional<Language> languageFromCode(std::string_view code);

// Plural categories of counted texts.
enum class PluralCategory { one, few, many, other };

std::string_view toString(PluralCategory category);

// The category a count falls into. "one" is the count 1 in every language; Polish follows
// the integer rules of CLDR (2-4, 22-24, ... few; 0, 5-21, 25-31, ... many). Negative counts
// count by their magnitude.
PluralCategory pluralCategory(Language language, long long count);

// The categories every counted text of a language must provide.
const std::vector<PluralCategory>& requiredPluralCategories(Language language);

}  // namespace lumora::l10n
