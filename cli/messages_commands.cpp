/*
 * Prints texts from the message catalogue of one language, either a single message by key or all
 * of them, as plain lines or JSON. The command settles the language first, then looks up the key
 * or walks the ids from zero up to the message count. Both output forms read the same source
 * texts, and plural messages keep their categories apart in each.
 */
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/locale.h"
#include "cli_app.h"
#include "l10n/app_localizations.h"

namespace lumora::cli {

namespace {

// An explicit --lang must name a catalogue language; a typo should not quietly show German.
l10n::Language chosenLanguage(const std::optional<std::string>& requested) {
  // Only a missing --lang falls back to the system language. A given code is brought to its
  // canonical form before the lookup, and one that still matches nothing ends in a usage error
  // listing the known codes.
  if (!requested) return l10n::systemLanguage();
  if (auto language = l10n::languageFromCode(app::canonicalLanguageCode(*requested))) return *language;
  std::string known;
  for (l10n::Language language : l10n::kAllLanguages) {
    known += (known.empty() ? "" : ", ") + std::string(l10n::languageCode(language));
  }
  throw UsageError("unsupported language \"" + *requested + "\" (one of " + known + ")");
}

// A plural message becomes an object from category to text, for example {"one": ..., "other":
// ...}; other kinds become a plain string. The plain case takes the first form, so the catalogue
// must hold at least one for that id.
nlohmann::ordered_json messageJson(const l10n::AppLocalizations& catalogue, std::size_t id) {
  auto forms = catalogue.source(id);
  if (l10n::describeMessage(id).kind != l10n::MessageKind::plural) return forms.front().second;
  nlohmann::ordered_json byCategory = nlohmann::ordered_json::object();
  for (const auto& [category, text] : forms) byCategory[std::string(l10n::toString(category))] = text;
  return byCategory;
}

// Prints one line per form. With keys, a message k gives "k = text" and its plural form gives
// "k[one] = text". Without keys, the plural form gives "one: text" and a simple message gives the
// bare text.
void printMessage(const l10n::AppLocalizations& catalogue, std::size_t id, bool withKey) {
  std::string key(l10n::describeMessage(id).key);
  auto forms = catalogue.source(id);
  bool counted = l10n::describeMessage(id).kind == l10n::MessageKind::plural;
  for (const auto& [category, text] : forms) {
    std::string label = withKey ? key : std::string();
    if (counted) label += (withKey ? "[" : "") + std::string(l10n::toString(category)) + (withKey ? "]" : "");
    std::cout << (label.empty() ? "" : label + (withKey ? " = " : ": ")) << text << "\n";
  }
}

runtime::Task<int> messagesCommand(Arguments args) {
  auto requested = args.takeOption("--lang");
  bool json = args.takeFlag("--json");
  auto key = args.takePositional();
  args.expectEmpty();
  const auto& catalogue = l10n::AppLocalizations::of(chosenLanguage(requested));

  if (key) {
    auto id = l10n::findMessage(*key);
    if (!id) {
      std::cerr << "kestrix-cli messages: unknown message key: " << *key << "\n";
      co_return 1;
    }
    if (json) {
      printJson(nlohmann::ordered_json{{*key, messageJson(catalogue, *id)}});
    } else {
      printMessage(catalogue, *id, false);
    }
    co_return 0;
  }
  if (json) {
    // Created as an object up front, because a default value would be null and an empty catalogue
    // would then print as null instead of {}.
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (std::size_t id = 0; id < l10n::messageCount(); ++id) {
      all[std::string(l10n::describeMessage(id).key)] = messageJson(catalogue, id);
    }
    printJson(nlohmann::ordered_json{{"language", std::string(catalogue.localeName())}, {"messages", all}});
    co_return 0;
  }
  for (std::size_t id = 0; id < l10n::messageCount(); ++id) printMessage(catalogue, id, true);
  co_return 0;
}

const CommandRegistrar messagesRegistrar(
    {"messages", "[--lang LANG] [--json] [KEY]",
     "Print one text or the whole message catalogue of a language (placeholders as {name})", messagesCommand});

}  // namespace

}  // namespace lumora::cli
