/*
 * Looks up messages by id in the generated tables and turns their encoded text into finished
 * strings. Formatting picks a form by language and, for counted messages, by plural category;
 * expand then swaps each placeholder mark for an argument. Given names instead of arguments, the
 * same expansion yields the translator's view in source. Ids index the tables directly, so they
 * must lie below messageCount().
 */
#include "l10n/message_catalogue.h"

#include <map>

#include "l10n/message_catalogue_data.h"

namespace lumora::l10n {

namespace {

const detail::MessageForms& formsOf(Language language, std::size_t id) {
  return detail::kMessageForms[static_cast<std::size_t>(language)][id];
}

// Hands back the table pointer as stored, which may be null, so callers test it before use.
const char* formFor(const detail::MessageForms& forms, PluralCategory category) {
  switch (category) {
    case PluralCategory::one: return forms.one;
    case PluralCategory::few: return forms.few;
    case PluralCategory::many: return forms.many;
    case PluralCategory::other: return forms.other;
  }
  return forms.other;
}

// Fills the placeholders of an encoded text through `insert(index)`.
template <typename Insert>
std::string expand(const char* encoded, Insert&& insert) {
  std::string result;
  for (const char* p = encoded; *p != '\0'; ++p) {
    // A mark followed by '2' becomes insert(2); a mark with no digit after it is copied as it is.
    // One digit limits a text to indexes 0 to 9.
    if (*p == detail::kPlaceholderMark && p[1] >= '0' && p[1] <= '9') {
      ++p;
      result += insert(static_cast<std::size_t>(*p - '0'));
    } else {
      result += *p;
    }
  }
  return result;
}

std::string fill(const char* encoded, std::initializer_list<std::string_view> arguments) {
  return expand(encoded, [&](std::size_t index) {
    // An index past the given arguments expands to nothing.
    return index < arguments.size() ? std::string(arguments.begin()[index]) : std::string();
  });
}

}  // namespace

std::size_t messageCount() { return detail::kMessageCount; }

std::optional<std::size_t> findMessage(std::string_view key) {
  // Built on the first call and kept. The map views the table's own key strings, and emplace keeps
  // the lowest id if a key repeats.
  static const std::map<std::string_view, std::size_t, std::less<>> index = [] {
    std::map<std::string_view, std::size_t, std::less<>> map;
    for (std::size_t id = 0; id < detail::kMessageCount; ++id) map.emplace(detail::kMessageInfo[id].key, id);
    return map;
  }();
  if (auto it = index.find(key); it != index.end()) return it->second;
  return std::nullopt;
}

MessageDescription describeMessage(std::size_t id) {
  const auto& info = detail::kMessageInfo[id];
  MessageDescription description;
  description.key = info.key;
  description.kind = info.kind;
  for (int i = 0; i < info.placeholderCount; ++i) description.placeholders.emplace_back(info.placeholders[i]);
  if (info.countPlaceholder >= 0) description.countPlaceholder = info.placeholders[info.countPlaceholder];
  description.verbatim = info.verbatim;
  return description;
}

std::vector<std::pair<PluralCategory, std::string>> MessageCatalogue::source(std::size_t id) const {
  const auto& info = detail::kMessageInfo[id];
  auto named = [&info](std::size_t index) {
    return index < static_cast<std::size_t>(info.placeholderCount) ? "{" + std::string(info.placeholders[index]) + "}"
                                                                    : std::string();
  };
  const auto& forms = formsOf(language_, id);
  std::vector<std::pair<PluralCategory, std::string>> result;
  if (info.kind != MessageKind::plural) {
    result.emplace_back(PluralCategory::other, expand(forms.other, named));
    return result;
  }
  for (PluralCategory category : requiredPluralCategories(language_)) {
    // A category without a form is left out of the list.
    if (const char* form = formFor(forms, category)) result.emplace_back(category, expand(form, named));
  }
  return result;
}

// Returns the encoded text unexpanded, so it suits only messages without placeholders.
std::string MessageCatalogue::text(std::size_t id) const { return formsOf(language_, id).other; }

std::string MessageCatalogue::format(std::size_t id, std::initializer_list<std::string_view> arguments) const {
  return fill(formsOf(language_, id).other, arguments);
}

std::string MessageCatalogue::plural(std::size_t id, long long count,
                                     std::initializer_list<std::string_view> arguments) const {
  const auto& forms = formsOf(language_, id);
  // The count only chooses the form; to appear in the text it must also be among the arguments.
  const char* form = formFor(forms, pluralCategory(language_, count));
  // The generator guarantees every needed category; "other" is the safe fallback anyway.
  return fill(form != nullptr ? form : forms.other, arguments);
}

}  // namespace lumora::l10n
