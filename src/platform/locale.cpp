/*
 * Reads the user's locale from the environment and reduces locale names to a lowercase language
 * with an optional uppercase region. The environment lookup passes its value through
 * canonicalLocale, which rebuilds the name from what parseLocale accepts.
 */
#include "platform/locale.h"

#include <cctype>
#include <cstdlib>

namespace platform {

std::string currentLocaleIdentifier() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the next one decides.
    if (value == nullptr || *value == '\0') continue;
    std::string id = value;
    if (id == "C" || id == "POSIX" || id.rfind("C.", 0) == 0) return "en_US";
    return canonicalLocale(id);
  }
  return "en_US";
}

LocaleParts parseLocale(const std::string& identifier) {
  // Drop the encoding and modifier: "de_AT.UTF-8@euro" → "de_AT".
  std::string id = identifier.substr(0, identifier.find_first_of(".@"));
  const size_t cut = id.find_first_of("-_");
  std::string language = id.substr(0, cut);
  std::string region = cut == std::string::npos ? "" : id.substr(cut + 1);
  // Only the second part is looked at: "zh-Hant-TW" leaves "Hant", which fails the region check
  // below, giving just "zh".
  const size_t more = region.find_first_of("-_");
  if (more != std::string::npos) region.resize(more);

  auto allLetters = [](const std::string& s) {
    for (unsigned char ch : s)
      if (!std::isalpha(ch)) return false;
    return true;
  };
  if (language.size() < 2 || language.size() > 3 || !allLetters(language)) return {};
  // Two letters or a three-character area code such as "419" pass; another region is dropped and
  // the language kept.
  if (!region.empty() && !(region.size() == 2 && allLetters(region)) &&
      !(region.size() == 3 && std::isdigit(static_cast<unsigned char>(region[0])))) {
    region.clear();
  }
  for (auto& ch : language) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  for (auto& ch : region) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return {language, region};
}

std::string canonicalLocale(const std::string& identifier) {
  const auto parts = parseLocale(identifier);
  // An unparsable name comes back unchanged, encoding included.
  if (parts.language.empty()) return identifier;
  return parts.region.empty() ? parts.language : parts.language + "_" + parts.region;
}

}  // namespace platform
