// Base64 text codecs of RFC 4648: the standard alphabet and the URL-safe
// one, with or without "=" padding.
//
// Decoding skips carriage returns and line feeds; any other character
// outside the alphabet (or misplaced padding) fails with
// "illegal base64 data at input byte N", N counted from 0 after the skipped
// line breaks. Stateless; safe for concurrent use.
#ifndef NOLT_BLOCKKEYS_BASE64_H_
#define NOLT_BLOCKKEYS_BASE64_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt {

enum class Base64Alphabet { kStd, kURL };

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad);

// Unpadded text: a last group of 2 or 3 characters gives 1 or 2 bytes; a
// last group of one character is an error.
Error Base64Decode(std::string_view text, std::string* out, Base64Alphabet alphabet);

// Padded text: groups of four characters; only the last may end in "=".
Error Base64DecodePadded(std::string_view text, std::string* out, Base64Alphabet alphabet);

}  // namespace nolt

#endif  // NOLT_BLOCKKEYS_BASE64_H_
