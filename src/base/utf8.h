// UTF-8 decoding for the few places that look at text rune by rune (the
// %q quoting, white-space trimming). Stateless.
#ifndef NOLT_BASE_UTF8_H_
#define NOLT_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nolt {

// Decodes the rune that starts at s[i] into *rune and returns its length in
// bytes, or 0 when the bytes there are not a valid (shortest-form, non-
// surrogate) UTF-8 sequence.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

}  // namespace nolt

#endif  // NOLT_BASE_UTF8_H_
