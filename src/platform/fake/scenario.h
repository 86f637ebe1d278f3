#pragma once
// What a test scripts a fake with: one JSON object, read key by key.

#include <nlohmann/json.hpp>

namespace fake {

struct ScenarioValues {
  nlohmann::json values = nlohmann::json::object();

  // The key's value, or `fallback` when the key is absent or null.
  template <class T>
  T get(const char* key, T fallback) const {
    const auto found = values.find(key);
    return found == values.end() || found->is_null() ? fallback : found->get<T>();
  }
};

}  // namespace fake
