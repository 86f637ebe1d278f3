#include "platform/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Locale, IdentifiersInTheirUsualForms) {
  struct Case {
    const char* identifier;
    const char* language;
    const char* region;
  };
  for (const auto& c : {Case{"en", "en", ""}, Case{"en-US", "en", "US"}, Case{"en_US", "en", "US"},
                        Case{"en_US.UTF-8", "en", "US"}, Case{"de_AT.UTF-8@euro", "de", "AT"}, Case{"DE-at", "de", "AT"},
                        Case{"es-419", "es", "419"}, Case{"xx_YY", "xx", "YY"}, Case{"", "", ""}, Case{"1234", "", ""},
                        Case{"--locale", "", ""}}) {
    const auto parts = platform::parseLocale(c.identifier);
    EXPECT_EQ(parts.language, c.language) << c.identifier;
    EXPECT_EQ(parts.region, c.region) << c.identifier;
  }
}

TEST(Locale, CurrentLocaleFromTheEnvironmentInItsOrder) {
  struct Case {
    const char *all, *messages, *lang, *current;
  };
  for (const auto& c : {Case{"de_DE.UTF-8", "fr_FR", "it_IT", "de_DE.UTF-8"}, Case{"", "fr_FR", "it_IT", "fr_FR"},
                        Case{"", "", "it_IT.UTF-8", "it_IT.UTF-8"}, Case{"C", "fr_FR", "", "en_US"},
                        Case{"", "", "POSIX", "en_US"}, Case{"", "", "C.UTF-8", "en_US"}, Case{"", "", "", "en_US"}}) {
    setenv("LC_ALL", c.all, 1);
    setenv("LC_MESSAGES", c.messages, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(platform::currentLocaleIdentifier(), c.current) << c.all << "|" << c.messages << "|" << c.lang;
  }
}

}  // namespace
