/*
 * Checks how locale names and Accept-Language headers resolve to a supported language, with German
 * when nothing fits. In the first test each table row builds a LocaleEnvironment, sets the
 * variables it needs and then asks for the system language. The second test passes headers as
 * plain strings and leaves the environment alone.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/locale.h"
#include "l10n/app_localizations.h"

using namespace lumora;
using l10n::Language;

namespace {

// Sets the locale variables for one test and puts the old values back afterwards.
class LocaleEnvironment {
 public:
  // Saves one entry per name in the order of kNames, which the destructor relies on. An unset
  // variable is kept as nullopt, so it stays distinct from one set to an empty string.
  LocaleEnvironment() {
    for (const char* name : kNames) {
      const char* value = g_getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      g_unsetenv(name);
    }
  }
  ~LocaleEnvironment() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        g_setenv(kNames[i], saved_[i]->c_str(), TRUE);
      } else {
        g_unsetenv(kNames[i]);
      }
    }
  }
  void set(const char* name, const char* value) { g_setenv(name, value, TRUE); }

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST(LanguageResolution, SystemLocaleToCatalogue) {
  struct Case {
    const char* language;  // LANGUAGE
    const char* lcAll;
    const char* lang;
    Language expected;
  };
  for (const Case& c : {
           Case{nullptr, nullptr, "ja_JP.UTF-8", Language::de},     // unsupported: German
           Case{nullptr, nullptr, "de_CH.UTF-8", Language::de},     // Swiss German is German
           Case{nullptr, nullptr, "pl_PL.UTF-8", Language::pl},
           Case{"ja:nl:en", nullptr, "fr_FR.UTF-8", Language::nl},  // first supported of the list
           Case{nullptr, "it_IT.UTF-8", "en_US.UTF-8", Language::it},  // LC_ALL wins over LANG
           Case{nullptr, "C", "es_ES.UTF-8", Language::de},         // LC_ALL=C is in force: no preference
           Case{nullptr, nullptr, nullptr, Language::de},
       }) {
    // Built inside the loop, so a row starts with the four variables unset and cannot see the
    // values of the row before.
    LocaleEnvironment environment;
    if (c.language) environment.set("LANGUAGE", c.language);
    if (c.lcAll) environment.set("LC_ALL", c.lcAll);
    if (c.lang) environment.set("LANG", c.lang);
    EXPECT_EQ(l10n::systemLanguage(), c.expected) << (c.lang ? c.lang : "-");
  }
  EXPECT_EQ(l10n::lookupAppLocalizations("en_GB.UTF-8").localeName(), "en");
  EXPECT_EQ(l10n::lookupAppLocalizations("iw_IL").language(), Language::de);
  // Upper case, a hyphen instead of an underscore and an extra region still lead to the plain
  // language.
  EXPECT_EQ(l10n::languageForLocale("NL-be"), Language::nl);
}

TEST(LanguageResolution, AcceptLanguageWeighsItsEntries) {
  struct Case {
    const char* header;
    const char* language;
  };
  // In the pt-BR row the first entry has the full weight but is unsupported, so de at 0.9 beats fr
  // at 0.8. With "de;q=0, *" the wildcard skips German and yields en. A weight of 2 is dropped
  // rather than cut to 1, otherwise en would beat it at 0.3.
  for (const Case& c : {
           Case{"", "de"},
           Case{"   ", "de"},
           Case{"fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7, *;q=0.5", "fr"},
           Case{"pt-BR, fr;q=0.8, de;q=0.9", "de"},         // weights decide, not order
           Case{"de;q=0.5, en;q=0.5", "de"},                 // equal weights keep header order
           Case{"ja, zh-CN;q=0.9", "de"},                    // nothing supported: German
           Case{"ja, *;q=0.1", "de"},                        // any language: the first supported
           Case{"de;q=0, *", "en"},                          // refused languages are not picked by "*"
           Case{"en;q=0, nl;q=0.2", "nl"},
           Case{"en;q=2, it;q=0.3", "it"},                   // a malformed weight drops its entry
           Case{"en;q=abc", "de"},
           Case{"es ; Q = 0.7 , pl ; q = 0.8", "pl"},
           Case{"PL-pl", "pl"},
           Case{"en;level=1;q=0.4, it;q=0.3", "en"},
           Case{",,en-US,", "en"},
       }) {
    EXPECT_EQ(app::resolveSupportedLanguageFromAcceptLanguage(c.header), c.language) << c.header;
  }
  // This list is made before matching against the supported languages: da stays in and en-GB keeps
  // its region, while fr with weight 0 is left out.
  EXPECT_EQ(app::acceptLanguagePreferences("da, en-GB;q=0.8, en;q=0.7, fr;q=0"),
            (std::vector<std::string>{"da", "en-GB", "en"}));
  EXPECT_EQ(l10n::languageForAcceptLanguage("it-IT,it;q=0.9"), Language::it);
}
