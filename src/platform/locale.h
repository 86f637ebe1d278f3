#pragma once
#include <string>

namespace platform {

// The identifier of the user's current locale, from the locale environment (LC_ALL, LC_MESSAGES,
// LANG, the first one set and not empty), in its canonical form. "C" and "POSIX", or none at all,
// count as "en_US".
std::string currentLocaleIdentifier();

// The language and region of an identifier such as "en", "en-US", "en_US" or "de_AT.UTF-8@euro":
// language lower-case, region upper-case (empty when absent); empty language when it is no locale.
struct LocaleParts {
  std::string language;
  std::string region;
};
LocaleParts parseLocale(const std::string& identifier);

// An identifier in the form "de_AT" ("de" without a region): "de-AT" and "de_AT.UTF-8@euro" give
// "de_AT". One that names no locale is given back as it is.
std::string canonicalLocale(const std::string& identifier);

}  // namespace platform
