/*
 * These tests check the message catalogue across all its languages, both as raw source texts and
 * through the methods that fill in arguments. The structural test walks every message id and
 * compares each language with German, which serves as the reference for placeholders. The others
 * check sample texts, the lookup of keys by name, and the choice of plural form by count.
 * Catalogues are obtained by reference for each language and used side by side, with no current
 * language to switch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "l10n/app_localizations.h"

using namespace lumora::l10n;

namespace {

// The {name} tokens of every form of a message, as a translator wrote them.
std::set<std::string> tokensOf(const std::vector<std::pair<PluralCategory, std::string>>& forms) {
  // A set merges repeats within a text and across plural forms, so a token counts as present if at
  // least one form has it.
  std::set<std::string> names;
  for (const auto& [category, text] : forms) {
    // The search resumes one character after the opening brace, not after the closing one. In
    // "{a{b}" the first attempt yields "a{b", which is refused, and the second still finds "b".
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
      size_t close = text.find('}', open);
      if (close == std::string::npos) break;
      std::string inner = text.substr(open + 1, close - open - 1);
      // Empty braces and text with spaces or punctuation are not taken for placeholders.
      bool identifier = !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      });
      if (identifier) names.insert(inner);
    }
  }
  return names;
}

std::string name(Language language) { return std::string(languageCode(language)); }

}  // namespace

TEST(AppLocalizations, EveryLanguageHasEveryKeyWithGermansPlaceholdersAndItsPluralForms) {
  const auto& german = AppLocalizations::of(Language::de);
  // The lower bound stops the loop below from passing trivially on an empty or badly shortened
  // catalogue.
  ASSERT_GE(messageCount(), 378u);
  for (std::size_t id = 0; id < messageCount(); ++id) {
    auto description = describeMessage(id);
    auto germanTokens = tokensOf(german.source(id));
    std::set<std::string> declared(description.placeholders.begin(), description.placeholders.end());
    // Verbatim messages keep their tokens in the returned text, so these need not match the
    // declared placeholders. They are still compared between languages below.
    if (!description.verbatim) {
      EXPECT_EQ(germanTokens, declared) << description.key;
    }
    for (Language language : kAllLanguages) {
      const auto& catalogue = AppLocalizations::of(language);
      auto forms = catalogue.source(id);
      SCOPED_TRACE(std::string(description.key) + " in " + name(language));
      for (const auto& [category, text] : forms) {
        EXPECT_NE(text.find_first_not_of(" \t\n"), std::string::npos) << toString(category);
      }
      // The comparison covers all forms together, so it wouldn't notice a token missing from a
      // single plural form. The count has its own check for that reason.
      EXPECT_EQ(tokensOf(forms), germanTokens);
      std::vector<PluralCategory> categories;
      for (const auto& form : forms) categories.push_back(form.first);
      if (description.kind == MessageKind::plural) {
        // Vectors are compared, so the order of the forms counts as well as their presence.
        EXPECT_EQ(categories, requiredPluralCategories(language));
        for (const auto& [category, text] : forms) {
          // The form for one may leave the number out, because it stands for a single count; the
          // other forms cover several counts and have to show it.
          if (category != PluralCategory::one) {
            // A plural message must name its count placeholder, as it is dereferenced here without
            // a check.
            EXPECT_NE(text.find("{" + std::string(*description.countPlaceholder) + "}"), std::string::npos);
          }
        }
      } else {
        // A message without plurals still has one form, stored under the category other.
        EXPECT_EQ(categories, std::vector<PluralCategory>{PluralCategory::other});
      }
    }
  }
}

TEST(AppLocalizations, KeysAreFoundByName) {
  for (const char* key : {"intro_title", "local_tool_status_cv_update_available", "local_settings_organization_section",
                          "local_settings_links_section", "local_settings_default_tool_dialog_title",
                          "local_remote_overview_clone_in_progress_message"}) {
    auto id = findMessage(key);
    // ASSERT is used because the id is dereferenced on the next line. Going from key to id and
    // back shows that both tables agree.
    ASSERT_TRUE(id) << key;
    EXPECT_EQ(describeMessage(*id).key, key);
  }
  EXPECT_FALSE(findMessage("local_no_such_key"));
}

TEST(AppLocalizations, SeveralLanguagesLiveSideBySide) {
  const auto& en = AppLocalizations::of(Language::en);
  const auto& de = AppLocalizations::of(Language::de);
  const auto& fr = AppLocalizations::of(Language::fr);
  EXPECT_EQ(en.localActionOpen(), "Open");
  EXPECT_EQ(de.localActionOpen(), "Öffnen");
  EXPECT_EQ(fr.localActionOpen(), "Ouvrir");
  // Asking for English again after German and French shows that using one language doesn't change
  // another.
  EXPECT_EQ(en.localActionOpen(), "Open");
  // Repeated requests must give the same object, so callers can hold on to the reference.
  EXPECT_EQ(&AppLocalizations::of(Language::en), &en);
  for (Language language : kAllLanguages) {
    EXPECT_EQ(AppLocalizations::of(language).language(), language);
    EXPECT_EQ(AppLocalizations::of(language).localeName(), languageCode(language));
  }
}

TEST(AppLocalizations, ArgumentsGoWhereTheTextSays) {
  const auto& en = AppLocalizations::of(Language::en);
  // Arguments are passed in declared order, but each lands where its token stands in the
  // translation: 3 and 24 fill {checked} and {total}.
  EXPECT_EQ(en.localToolCheckProgress(3, 24), "3 of 24 checked");
  EXPECT_EQ(en.localCloneProgress(2, "web-shop"), "Cloning or updating 2 repositories for web-shop...");
  EXPECT_EQ(en.localToolStatusExtensionUpdateAvailable("1.2.0", "1.3.0"), "Update available (1.2.0 → 1.3.0)");
  EXPECT_EQ(en.localProgressPercent(42), "42%");
  EXPECT_EQ(en.localInstallHelpHint("help@example.com"),
            "The installation failed. “Get help” creates a debug file and an email draft to help@example.com. "
            "Please attach the debug file to the email.");
  // Arguments are inserted as they are, braces included.
  EXPECT_EQ(en.localSnackbarCopied("{label}"), "{label} copied");
  EXPECT_EQ(AppLocalizations::of(Language::de).localToolCheckProgress(1, 2), "1 von 2 geprüft");
  EXPECT_EQ(AppLocalizations::of(Language::pl).localToolCheckProgress(5, 24), "Sprawdzono 5 z 24");
}

TEST(AppLocalizations, OverviewTemplatesKeepTheirPlaceholderForTheBrowser) {
  for (Language language : kAllLanguages) {
    const auto& catalogue = AppLocalizations::of(language);
    // These methods take no argument, so the token has to reach the page unchanged in every
    // language. A translation that renames it would leave nothing to replace.
    EXPECT_NE(catalogue.localRemoteOverviewCloneInProgressMessage().find("{project}"), std::string::npos) << name(language);
    EXPECT_NE(catalogue.localRemoteOverviewMissingDependenciesBody().find("{project}"), std::string::npos) << name(language);
  }
}

TEST(AppLocalizations, WindowTitleAndProductNames) {
  EXPECT_EQ(AppLocalizations::of(Language::en).localAppWindowTitle(), "Lumora Toolbox");
  for (Language language : kAllLanguages) {
    // English has its own window title; the other languages share one.
    if (language != Language::en) {
      EXPECT_EQ(AppLocalizations::of(language).localAppWindowTitle(), "Kestrix") << name(language);
    }
    EXPECT_NE(AppLocalizations::of(language).localActionOpenInCorvanePlatform().find("Lumora"), std::string::npos);
  }
}

TEST(PluralRules, OneIsTheCountOneAndPolishHasFewAndMany) {
  struct Case {
    long long count;
    PluralCategory polish;
    const char* projects;
  };
  // In Polish, few applies when the last digit is 2 to 4, except when the last two digits are 12
  // to 14. So 22 and 1004 are few, while 12 and 112 are many. One is for exactly 1, which makes 21
  // many, and 0 is many too.
  for (const Case& c : {Case{1, PluralCategory::one, "1 projekt"}, Case{2, PluralCategory::few, "2 projekty"},
                        Case{3, PluralCategory::few, "3 projekty"}, Case{5, PluralCategory::many, "5 projektów"},
                        Case{12, PluralCategory::many, "12 projektów"}, Case{22, PluralCategory::few, "22 projekty"},
                        Case{25, PluralCategory::many, "25 projektów"}, Case{0, PluralCategory::many, "0 projektów"},
                        Case{112, PluralCategory::many, "112 projektów"}, Case{1004, PluralCategory::few, "1004 projekty"},
                        Case{21, PluralCategory::many, "21 projektów"}}) {
    EXPECT_EQ(pluralCategory(Language::pl, c.count), c.polish) << c.count;
    EXPECT_EQ(AppLocalizations::of(Language::pl).localOrgProjectCount(c.count), c.projects);
  }
  // The sign is ignored, so -3 is treated like 3.
  EXPECT_EQ(pluralCategory(Language::pl, -3), PluralCategory::few);
  const auto& en = AppLocalizations::of(Language::en);
  EXPECT_EQ(en.localOrgProjectCount(1), "1 project");
  EXPECT_EQ(en.localOrgProjectCount(0), "0 projects");
  EXPECT_EQ(en.localOrgProjectCount(2), "2 projects");
  // French zero takes the plural here, whereas the usual CLDR rule puts it with one. Replacing
  // this rule with a library's would change the text.
  EXPECT_EQ(AppLocalizations::of(Language::fr).localOrgProjectCount(0), "0 projets");
  EXPECT_EQ(AppLocalizations::of(Language::de).localTokenRemainingDays(1), "Noch 1 Tag");
  // The verb changes along with the noun, so each form holds the complete sentence and not just a
  // noun ending.
  EXPECT_EQ(AppLocalizations::of(Language::pl).localTokenRemainingHours(3), "Pozostały 3 godziny");
  EXPECT_EQ(AppLocalizations::of(Language::pl).localTokenRemainingHours(5), "Pozostało 5 godzin");
}
