// Base32 text codecs of RFC 4648: the standard alphabet "A-Z2-7" (block keys,
// version-1 CID texts) and the extended-hex alphabet "0-9A-V".
//
// Encoding writes upper- or lower-case letters, with or without "=" padding.
// Decoding skips carriage returns and line feeds and accepts letters of
// either case. Any other character outside the alphabet fails with
// "illegal base32 data at input byte N", N counted from 0 after the skipped
// line breaks. The exact decoding rules are fixed by the on-disk key format,
// so they are written here rather than taken from a library.
// Stateless; safe for concurrent use.
#ifndef NOLT_BLOCKKEYS_BASE32_H_
#define NOLT_BLOCKKEYS_BASE32_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt {

enum class Base32Alphabet { kStd, kHex };

// Length of the unpadded encoding of `n` bytes.
size_t Base32EncodedLen(size_t n);

// Appends the encoding of `data` to `*dst`.
void Base32AppendEncode(std::string* dst, std::string_view data,
                        Base32Alphabet alphabet = Base32Alphabet::kStd,
                        bool lower = false, bool pad = false);

inline std::string Base32Encode(std::string_view data,
                                Base32Alphabet alphabet = Base32Alphabet::kStd,
                                bool lower = false, bool pad = false) {
  std::string out;
  Base32AppendEncode(&out, data, alphabet, lower, pad);
  return out;
}

// Decodes unpadded text into `*out` (replacing its contents). Input is taken
// in groups of eight characters; a last group of 2, 4, 5 or 7 characters
// gives 1, 2, 3 or 4 bytes, and a last group of 1, 3 or 6 characters gives
// no bytes and no error. "=" is an illegal character here.
Error Base32Decode(std::string_view text, std::string* out,
                   Base32Alphabet alphabet = Base32Alphabet::kStd);

// Decodes padded text: every group has eight characters, and only the last
// one may end in "=" padding after 2, 4, 5 or 7 characters.
Error Base32DecodePadded(std::string_view text, std::string* out,
                         Base32Alphabet alphabet = Base32Alphabet::kStd);

}  // namespace nolt

#endif  // NOLT_BLOCKKEYS_BASE32_H_
