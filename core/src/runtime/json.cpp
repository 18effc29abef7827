/*
 * Looks up fields and parses whole documents, reporting broken rules as JsonReadError. The field
 * readers share findField, which insists on an object before it searches, so a wrong container and
 * a wrong field raise the same exception type. parseObject throws on bad text, whereas tryParse
 * returns an empty optional.
 */
#include "runtime/json.h"

namespace lumora::runtime {

namespace {

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

const Json& requireObject(const Json& object) {
  if (!object.is_object()) {
    throw JsonReadError(std::string("Expected a JSON object but got ") + object.type_name());
  }
  return object;
}

const Json* findField(const Json& object, std::string_view key) {
  auto it = requireObject(object).find(std::string(key));
  // The pointer refers into the caller's object and is good only while that object lives
  // unchanged. A field holding null yields a non-null pointer; nullptr means the key is absent.
  return it == object.end() ? nullptr : &*it;
}

JsonReadError notAString(std::string_view key, const Json& value) {
  return JsonReadError(quoted(key) + " must be a string but is " + value.type_name());
}

}  // namespace

std::string requireString(const Json& object, std::string_view key) {
  const Json* value = findField(object, key);
  if (value == nullptr) throw JsonReadError("Missing " + quoted(key));
  if (!value->is_string()) throw notAString(key, *value);
  return value->get<std::string>();
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
  const Json* value = findField(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw notAString(key, *value);
  return value->get<std::string>();
}

std::optional<std::string> optionalString(const Json& object, std::string_view key,
                                          const std::function<bool(const std::string&)>& isValid,
                                          std::string_view expected) {
  auto value = optionalString(object, key);
  // An absent or null field never reaches isValid.
  if (value && !isValid(*value)) throw JsonReadError(quoted(key) + " is not " + std::string(expected));
  return value;
}

Json parseObject(std::string_view text) {
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // The library's message quotes the text around the fault; give only the position.
    throw JsonReadError("Malformed JSON at byte " + std::to_string(error.byte));
  } catch (const Json::exception&) {
    // A number too large for a double, say.
    throw JsonReadError("Malformed JSON");
  }
  // Well-formed text such as [1] gets this far and fails here with "Expected a JSON object but got
  // array".
  requireObject(parsed);
  return parsed;
}

std::optional<Json> tryParse(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Discarded differs from null: the text null gives a filled optional holding a JSON null.
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace lumora::runtime
