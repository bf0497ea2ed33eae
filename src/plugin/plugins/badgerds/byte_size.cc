/*
 * Reads a byte size from left to right: spaces, whole digits, an optional fraction, spaces, then a
 * unit that Multiplier turns into a factor. The whole part stays in integers so that large sizes
 * remain exact; the fraction goes through double. The result is written only on success.
 */
#include "plugin/plugins/badgerds/byte_size.h"

#include <cctype>
#include <cmath>
#include <string>

#include "base/format.h"

namespace nolt::plugins {

namespace {

bool Multiplier(std::string unit, uint64_t* m) {
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit.empty() || unit == "b") {
    *m = 1;
    return true;
  }
  static constexpr std::string_view kPrefixes = "kmgtpe";
  // An unknown letter gives npos, and npos + 1 wraps to 0. Otherwise the position gives the
  // exponent: 'k' is 1, 'g' is 3. The largest factor, 1024^6 = 2^60, still fits.
  const size_t power = kPrefixes.find(unit[0]) + 1;
  if (power == 0) return false;
  const std::string_view rest = std::string_view(unit).substr(1);
  uint64_t base;
  if (rest.empty() || rest == "b") {
    base = 1000;
  } else if (rest == "i" || rest == "ib") {
    base = 1024;
  } else {
    return false;
  }
  *m = 1;
  for (size_t i = 0; i < power; i++) *m *= base;
  return true;
}

}  // namespace

Error ParseBytes(std::string_view text, uint64_t* bytes) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') i++;
  // Whole part (thousands separators allowed), then an optional fraction.
  uint64_t whole = 0;
  bool digits = false, overflow = false;
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ','); i++) {
    if (text[i] == ',') continue;
    digits = true;
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Only noted here, so that an unknown unit is still reported ahead of the overflow.
    if (whole > (UINT64_MAX - d) / 10) overflow = true;
    whole = whole * 10 + d;
  }
  double fraction = 0;
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (i++; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); i++) {
      digits = true;
      fraction += scale * (text[i] - '0');
      scale /= 10;
    }
  }
  if (!digits) return Error::New(Format("invalid byte size %q", text));
  while (i < text.size() && text[i] == ' ') i++;
  std::string_view unit = text.substr(i);
  while (!unit.empty() && unit.back() == ' ') unit.remove_suffix(1);
  uint64_t m;
  if (!Multiplier(std::string(unit), &m)) {
    return Error::New(Format("unhandled size name: %s", unit));
  }
  // Rounds down to whole bytes: "1.5KiB" has m = 1024 and extra = 512, which gives 1536.
  const double extra = std::floor(fraction * static_cast<double>(m));
  // The division tests for overflow without forming the product, which would wrap; the sum is then
  // compared with 2^64.
  if (overflow || (whole != 0 && m > UINT64_MAX / whole) ||
      static_cast<double>(whole * m) + extra >= 18446744073709551616.0) {
    return Error::New(Format("too large: %s", text));
  }
  *bytes = whole * m + static_cast<uint64_t>(extra);
  return Error();
}

}  // namespace nolt::plugins
