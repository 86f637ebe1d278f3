/*
 * Checks how locale names are split, put in canonical form and picked from the environment.
 * Splitting gives a lower-case language and an upper-case or numeric region; the canonical form
 * joins them with an underscore. The current locale comes out in that same form, or as en_US when
 * nothing usable is set.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Locale, IdentifiersInTheirUsualForms) {
  struct Case {
    const char* identifier;
    const char* language;
    const char* region;
  };
  // Only the form counts, not whether the place exists: xx_YY is accepted. Without a leading
  // language both parts are empty, as for 1234 and --locale.
  for (const auto& c :
       {Case{"en", "en", ""}, Case{"en-US", "en", "US"}, Case{"en_US", "en", "US"}, Case{"en_US.UTF-8", "en", "US"},
        Case{"de_AT.UTF-8@euro", "de", "AT"}, Case{"DE-at", "de", "AT"}, Case{"es-419", "es", "419"},
        Case{"xx_YY", "xx", "YY"}, Case{"", "", ""}, Case{"1234", "", ""}, Case{"--locale", "", ""}}) {
    const auto parts = platform::parseLocale(c.identifier);
    EXPECT_EQ(parts.language, c.language) << c.identifier;
    EXPECT_EQ(parts.region, c.region) << c.identifier;
  }
}

TEST(Locale, CanonicalForms) {
  // Encoding and modifier are dropped, but a name with no language in it comes back whole:
  // 1234.UTF-8 keeps its suffix.
  for (const auto& [identifier, canonical] :
       std::vector<std::pair<std::string, std::string>>{{"de_AT", "de_AT"},
                                                        {"de-AT", "de_AT"},
                                                        {"de_AT.UTF-8@euro", "de_AT"},
                                                        {"DE-at", "de_AT"},
                                                        {"en", "en"},
                                                        {"en.UTF-8", "en"},
                                                        {"es-419", "es_419"},
                                                        {"1234.UTF-8", "1234.UTF-8"},
                                                        {"", ""}}) {
    EXPECT_EQ(platform::canonicalLocale(identifier), canonical) << identifier;
  }
}

TEST(Locale, CurrentLocaleFromTheEnvironmentInItsOrder) {
  struct Case {
    const char *all, *messages, *lang, *current;
  };
  // The first value that isn't empty decides, even when it names no language: C in LC_ALL gives
  // en_US although LC_MESSAGES says fr_FR.
  for (const auto& c : {Case{"de_DE.UTF-8", "fr_FR", "it_IT", "de_DE"}, Case{"", "fr_FR", "it_IT", "fr_FR"},
                        Case{"", "", "it_IT.UTF-8", "it_IT"}, Case{"", "", "sr_RS.UTF-8@latin", "sr_RS"},
                        Case{"", "", "de_AT@euro", "de_AT"}, Case{"", "pt-BR", "", "pt_BR"},
                        Case{"", "", "eo.utf8", "eo"}, Case{"C", "fr_FR", "", "en_US"}, Case{"", "", "POSIX", "en_US"},
                        Case{"", "", "C.UTF-8", "en_US"}, Case{"", "", "", "en_US"}}) {
    // An empty string sets the variable to empty instead of removing it, so these cases show that
    // empty counts as unset.
    setenv("LC_ALL", c.all, 1);
    setenv("LC_MESSAGES", c.messages, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(platform::currentLocaleIdentifier(), c.current) << c.all << "|" << c.messages << "|" << c.lang;
  }
}

}  // namespace
