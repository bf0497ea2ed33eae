/*
 * Parses decimal integers and booleans strictly, storing a result only once the whole text is
 * accepted; the signed parser strips the sign and leaves the digits to the unsigned one.
 */
#include "base/strconv.h"

#include "base/format.h"

namespace nolt {

Error ParseUint(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty()) return Errorf("parsing %q: invalid syntax", text);
  uint64_t v = 0;
  // Noted rather than returned at once, so a later bad character still wins: with max 255, "999x"
  // is invalid syntax, not out of range.
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Errorf("parsing %q: invalid syntax", text);
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return Errorf("parsing %q: value out of range", text);
  *out = v;
  return Error();
}

Error ParseInt(std::string_view text, int64_t* out) {
  std::string_view digits = text;
  bool negative = false;
  // Only one sign is removed, so "-" and "+-5" fail in ParseUint.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A negative magnitude may reach 2^63, one more than a positive one, so the lowest int64_t
  // parses.
  const uint64_t max = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  if (Error err = ParseUint(digits, max, &v); err) {
    // The message names the whole text, sign included.
    if (err.message().ends_with("out of range")) {
      return Errorf("parsing %q: value out of range", text);
    }
    return Errorf("parsing %q: invalid syntax", text);
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return Error();
}

Error ParseBool(std::string_view text, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      *out = true;
      return Error();
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      *out = false;
      return Error();
    }
  }
  return Errorf("parsing %q: invalid syntax for a boolean", text);
}

}  // namespace nolt
