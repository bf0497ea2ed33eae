// Value: the generic JSON tree in which the config file hands over the
// datastore description and the plug-in settings.
//
// An object is a map from text keys (kept exactly as written, iterated in
// byte order) to values; an array is a list; a string is text; every number
// is a double-precision number (never an integer, so 1 and 1.0 are the same
// value); true and false are booleans; null is the empty value. Readers
// check the kind of every value they take (is_string(), is_boolean(), ...)
// before they read it; Lookup and the As* helpers do both without
// exceptions. A Value is a plain value type: safe for concurrent reads,
// not for a write concurrent with anything else.
#ifndef NOLT_CONFIG_VALUE_H_
#define NOLT_CONFIG_VALUE_H_

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace nolt::config {

using Value = nlohmann::json;

// The entry `key` of an object; nullptr when `node` is not an object or has
// no such entry. An entry that holds null is returned (as a null Value).
const Value* Lookup(const Value& node, std::string_view key);

// The text of the entry `key`, or nullptr when it is missing or not a text.
const std::string* LookupString(const Value& node, std::string_view key);

// Sets *out to the boolean entry `key`; false when it is missing or not a
// boolean (then *out is untouched).
bool LookupBool(const Value& node, std::string_view key, bool* out);

// Parses the first JSON value of `text` into the tree form above (numbers
// become doubles). Text after the first value is not examined. The error
// carries the JSON reader's message, or "exceeded max depth".
Error ParseValue(std::string_view text, Value* out);

// The JSON reader's message carried by one of its exceptions, without the
// library's "[json.exception...]" prefix.
std::string JsonReaderMessage(const std::exception& e);

// Values nested deeper than this are refused ("exceeded max depth"):
// copying, converting and writing a tree recurse once per level, and real
// descriptions nest a handful of levels, so the bound keeps every reader
// far from the end of its stack.
inline constexpr int kMaxJsonDepth = 1000;

// True when the first JSON value of `text` nests arrays and objects deeper
// than kMaxJsonDepth. Only brackets outside strings are counted.
bool ExceedsJsonDepth(std::string_view text);

// The tree form of a value read by the JSON library: numbers become doubles,
// everything else is copied as it is.
template <typename Json>
Value ToValue(const Json& in) {
  if (in.is_object()) {
    Value out = Value::object();
    for (auto it = in.begin(); it != in.end(); ++it) out[it.key()] = ToValue(it.value());
    return out;
  }
  if (in.is_array()) {
    Value out = Value::array();
    for (const auto& elem : in) out.push_back(ToValue(elem));
    return out;
  }
  if (in.is_number()) return Value(in.template get<double>());
  if (in.is_string()) return Value(in.template get_ref<const std::string&>());
  if (in.is_boolean()) return Value(in.template get<bool>());
  return Value();
}

// The compact JSON text of a value: object keys in byte order, no white
// space, strings escaped with <, >, & and U+2028/U+2029 written as \u
// escapes, numbers in their shortest round-trip form (integral values
// without a fraction, exponents only below 1e-6 or from 1e21 on). Values
// that are not finite numbers are written as null.
std::string EncodeValue(const Value& v);

}  // namespace nolt::config

#endif  // NOLT_CONFIG_VALUE_H_
