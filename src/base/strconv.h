// Number and boolean parsing for values the operator types (environment
// variables, flags, small text files): decimal only, no white space, with
// one set of error texts ("parsing "x": invalid syntax", "parsing "x":
// value out of range"). Stateless; safe for concurrent use.
#ifndef NOLT_BASE_STRCONV_H_
#define NOLT_BASE_STRCONV_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace nolt {

// Decimal digits only, at most `max`. *out is unchanged on failure.
Error ParseUint(std::string_view text, uint64_t max, uint64_t* out);

// Decimal digits with an optional leading sign, fitting 64 bits. *out is
// unchanged on failure.
Error ParseInt(std::string_view text, int64_t* out);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts
// ("0", "f", ...); anything else fails with "parsing "x": invalid syntax
// for a boolean", leaving *out unchanged.
Error ParseBool(std::string_view text, bool* out);

}  // namespace nolt

#endif  // NOLT_BASE_STRCONV_H_
