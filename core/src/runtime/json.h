#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumora::runtime {

using Json = nlohmann::ordered_json;

// A document or field that breaks a reading rule. Messages name the field but never quote
// its value, which may be a credential.
class JsonReadError : public std::runtime_error {
 public:
  explicit JsonReadError(const std::string& what) : std::runtime_error(what) {}
};

// The field must be present and a string.
std::string requireString(const Json& object, std::string_view key);

// Absent or null gives an empty optional; any other non-string value is an error.
std::optional<std::string> optionalString(const Json& object, std::string_view key);

// As above, and a present value must also pass `isValid`; `expected` completes the
// message "<key> is not <expected>" (say "an https URL").
std::optional<std::string> optionalString(const Json& object, std::string_view key,
                                          const std::function<bool(const std::string&)>& isValid,
                                          std::string_view expected);

// The text must be well-formed JSON whose top level is an object.
Json parseObject(std::string_view text);

// Any well-formed JSON value; an empty optional for malformed text.
std::optional<Json> tryParse(std::string_view text);

}  // namespace lumora::runtime
