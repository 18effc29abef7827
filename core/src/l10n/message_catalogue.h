#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "l10n/language.h"

namespace lumora::l10n {

enum class MessageKind {
  plain,         // a fixed text
  placeholders,  // arguments inserted at fixed places
  plural,        // one form per plural category, chosen by a count argument
};

// What a message is, for tools that list the catalogue and for its tests.
struct MessageDescription {
  std::string_view key;
  MessageKind kind = MessageKind::plain;
  std::vector<std::string_view> placeholders;  // in argument order
  std::optional<std::string_view> countPlaceholder;
  // Braces in the text are literal: the overview page fills "{project}" in the browser.
  bool verbatim = false;
};

std::size_t messageCount();
// Message ids run from 0 to messageCount() - 1, in the order of data/l10n/keys.txt.
std::optional<std::size_t> findMessage(std::string_view key);
MessageDescription describeMessage(std::size_t id);

// The part of the catalogue that does not depend on the message list: one language, lookup
// by id and the formatting rules. The generated AppLocalizations adds one typed accessor per
// message on top.
class MessageCatalogue {
 public:
  Language language() const { return language_; }
  // The canonical language code ("de").
  std::string_view localeName() const { return languageCode(language_); }

  // A message as a translator writes it: placeholders as "{name}", one entry per plural
  // category of this language (a single "other" entry for texts that are not counted).
  std::vector<std::pair<PluralCategory, std::string>> source(std::size_t id) const;

 protected:
  explicit MessageCatalogue(Language language) : language_(language) {}

  std::string text(std::size_t id) const;
  std::string format(std::size_t id, std::initializer_list<std::string_view> arguments) const;
  std::string plural(std::size_t id, long long count, std::initializer_list<std::string_view> arguments) const;
  static std::string integer(long long value) { return std::to_string(value); }

 private:
  Language language_;
};

}  // namespace lumora::l10n
