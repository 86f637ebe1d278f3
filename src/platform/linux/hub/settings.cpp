// The hub's environment variables, read as the hub's own Python client reads them.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/linux/hub/hub.h"

namespace hub {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> nonEmpty(const Settings::Lookup& lookup, const char* name) {
  auto value = lookup(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

fs::path expandHome(const std::string& path, const fs::path& home) {
  if (path == "~") return home;
  if (path.starts_with("~/")) return home / path.substr(2);
  return path;
}

bool isTrue(std::optional<std::string> value) {
  if (!value) return false;
  std::transform(value->begin(), value->end(), value->begin(), [](unsigned char c) { return std::toupper(c); });
  return *value == "1" || *value == "ON" || *value == "YES" || *value == "TRUE";
}

// A decimal number as the hub's client reads one (Python's int(): blanks around it, a sign, digits
// with single '_' between them), here with a fraction too; none for anything else, hexadecimal,
// exponents and "inf" among them, which strtod alone would take.
std::optional<double> decimal(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string plain;
  bool digits = false, point = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (digit) {
      digits = true;
    } else if (c == '_') {
      const bool between = i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                           std::isdigit(static_cast<unsigned char>(text[i + 1]));
      if (!between) return std::nullopt;
      continue;
    } else if ((c == '+' || c == '-') && i == 0) {
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
    plain += c;
  }
  if (!digits) return std::nullopt;
  return std::strtod(plain.c_str(), nullptr);
}

// Seconds from a variable; the environment here may ask for years, so the figure is clamped to what
// still lets a stuck request end.
std::chrono::seconds seconds(const std::optional<std::string>& value, std::chrono::seconds fallback,
                             std::chrono::seconds most) {
  if (!value) return fallback;
  const auto number = decimal(*value);
  if (!number) return fallback;
  const double figure = *number;
  if (!std::isfinite(figure) || figure <= 0) return fallback;
  if (figure >= double(most.count())) return most;
  return std::chrono::seconds(std::max<long long>(1, std::llround(std::ceil(figure))));
}

}  // namespace

Settings Settings::fromEnvironment() {
  return fromEnvironment([](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    if (std::string_view(name) == "HOME") {
      // As Python's expanduser: without HOME, the account's home folder.
      if (const passwd* account = getpwuid(getuid()); account && account->pw_dir) return std::string(account->pw_dir);
    }
    return std::nullopt;
  });
}

Settings Settings::fromEnvironment(const Lookup& lookup) {
  Settings settings;
  settings.home = nonEmpty(lookup, "HOME").value_or("/");

  if (auto endpoint = nonEmpty(lookup, "HF_ENDPOINT")) {
    while (endpoint->size() > 1 && endpoint->back() == '/') endpoint->pop_back();
    settings.endpoint = *endpoint;
  }
  settings.token = nonEmpty(lookup, "HF_TOKEN");

  if (auto cache = nonEmpty(lookup, "HF_HUB_CACHE")) {
    settings.cache = expandHome(*cache, settings.home);
  } else if (auto hfHome = nonEmpty(lookup, "HF_HOME")) {
    settings.cache = expandHome(*hfHome, settings.home) / "hub";
  } else if (auto xdg = nonEmpty(lookup, "XDG_CACHE_HOME")) {
    settings.cache = expandHome(*xdg, settings.home) / "huggingface" / "hub";
  } else {
    settings.cache = settings.home / ".cache" / "huggingface" / "hub";
  }

  settings.offline = isTrue(nonEmpty(lookup, "HF_HUB_OFFLINE"));
  settings.etagTimeout =
      seconds(nonEmpty(lookup, "HF_HUB_ETAG_TIMEOUT"), std::chrono::seconds(10), std::chrono::seconds(600));
  settings.downloadTimeout =
      seconds(nonEmpty(lookup, "HF_HUB_DOWNLOAD_TIMEOUT"), std::chrono::seconds(10), std::chrono::seconds(3600));
  return settings;
}

}  // namespace hub
