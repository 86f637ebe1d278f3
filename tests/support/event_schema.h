/*
 * Loads a JSON schema once and judges parsed JSON values against it by recursion, starting at the
 * schema's root and descending through references, alternatives and object members. No result
 * means the value fits; otherwise the text gives the first mismatch met, with a path such as
 * line.seconds. Trouble with the schema itself is thrown instead, so a bad event and an unusable
 * schema stay distinct.
 */
#pragma once
// The event stream's contract, docs/events.schema.json, checked on each line the tests read. A small
// validator of the JSON Schema keywords that file uses; any other keyword in the schema is an error,
// so the schema can't say more than is checked (tests/e2e/event_schema_test.cpp holds it to
// python3-jsonschema's reading).

#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

class EventSchema {
 public:
  explicit EventSchema(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("no schema at " + path);
    root_ = nlohmann::json::parse(file);
  }

  // The installed tree's schema.
  static const EventSchema& events() {
    // Loaded on the first call and shared from then on; if loading throws, the next call tries
    // again.
    static const EventSchema schema(EVENT_SCHEMA);
    return schema;
  }

  // Why `value` is outside the schema; none when it is inside.
  std::optional<std::string> violation(const nlohmann::json& value) const { return check(root_, value, "line"); }

 private:
  // An absent keyword constrains nothing, so an empty schema accepts any value. `where` is the
  // path to `value`, used only in messages.
  std::optional<std::string> check(const nlohmann::json& schema, const nlohmann::json& value,
                                   const std::string& where) const {
    static const std::set<std::string> kKnown = {"$schema",    "title",    "description",
                                                 "$defs",      "$ref",     "oneOf",
                                                 "type",       "const",    "enum",
                                                 "properties", "required", "additionalProperties",
                                                 "minimum",    "maximum",  "exclusiveMinimum",
                                                 "minLength"};
    // Looks at this schema object's own keys only: the names under "properties" and "$defs" are
    // not keywords.
    for (const auto& [key, ignored] : schema.items())
      if (!kKnown.count(key)) throw std::runtime_error("the schema uses " + key + ", which this validator can't check");

    // "#/$defs/ready" loses its 8-character prefix and "ready" is looked up from the root,
    // whatever the depth here; at() throws for an unknown name. Keywords beside the $ref are still
    // checked afterwards.
    if (schema.contains("$ref")) {
      const std::string ref = schema["$ref"];
      const std::string prefix = "#/$defs/";
      if (ref.rfind(prefix, 0) != 0) throw std::runtime_error("a $ref outside $defs: " + ref);
      if (auto why = check(root_["$defs"].at(ref.substr(prefix.size())), value, where)) return why;
    }
    // Each option's own reason is dropped and only the matches count: 0 fails, and so do 2
    // overlapping forms.
    if (schema.contains("oneOf")) {
      int matched = 0;
      for (const auto& option : schema["oneOf"])
        if (!check(option, value, where)) ++matched;
      if (matched != 1) return where + " matches " + std::to_string(matched) + " of the forms, not one";
    }
    if (schema.contains("type")) {
      const std::string type = schema["type"];
      const bool ok = (type == "object" && value.is_object()) || (type == "string" && value.is_string()) ||
                      (type == "boolean" && value.is_boolean()) || (type == "number" && value.is_number()) ||
                      (type == "integer" && isInteger(value));
      if (!ok) return where + " is no " + type;
    }
    if (schema.contains("const") && value != schema["const"]) return where + " is not " + schema["const"].dump();
    if (schema.contains("enum")) {
      bool found = false;
      for (const auto& option : schema["enum"]) found = found || value == option;
      if (!found) return where + " is none of " + schema["enum"].dump();
    }
    // Bounds pass over values that aren't numbers. With a bound of 0, "minimum" accepts 0 and
    // "exclusiveMinimum" refuses it.
    if (value.is_number()) {
      const double x = value.get<double>();
      if (schema.contains("minimum") && x < schema["minimum"].get<double>()) return where + " is below its minimum";
      if (schema.contains("maximum") && x > schema["maximum"].get<double>()) return where + " is above its maximum";
      if (schema.contains("exclusiveMinimum") && x <= schema["exclusiveMinimum"].get<double>())
        return where + " is not above its minimum";
    }
    if (value.is_string() && schema.contains("minLength") &&
        codePoints(value.get<std::string>()) < schema["minLength"].get<size_t>())
      return where + " is too short";
    if (value.is_object()) {
      if (schema.contains("required"))
        for (const auto& key : schema["required"])
          if (!value.contains(key.get<std::string>())) return where + " has no " + key.get<std::string>();
      // The empty default lets an object schema without "properties" take the same path. An
      // unlisted key is refused only where "additionalProperties" is literally false.
      const auto properties = schema.value("properties", nlohmann::json::object());
      for (const auto& [key, item] : value.items()) {
        if (properties.contains(key)) {
          if (auto why = check(properties[key], item, where + "." + key)) return why;
        } else if (schema.contains("additionalProperties") && schema["additionalProperties"] == false) {
          return where + " has a key no event of its kind has: " + key;
        }
      }
    }
    return std::nullopt;
  }

  // A float without a fraction counts too: 3.0 survives the cast unchanged, while 3.5 becomes 3
  // and differs.
  static bool isInteger(const nlohmann::json& value) {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double x = value.get<double>();
    return x == double(static_cast<long long>(x));
  }

  // Counts the bytes that don't continue a UTF-8 sequence (10xxxxxx): "é" is C3 A9, and only C3
  // counts, giving 1.
  static size_t codePoints(const std::string& text) {
    size_t count = 0;
    for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
  }

  // Kept whole because references are resolved from the root at every level.
  nlohmann::json root_;
};

}  // namespace testing_support
