// Multibase: a text of bytes whose first character names the base of the
// rest ("b" base32, "z" base58btc, "u" base64url, ...). Used by CID texts
// and by the pin index keys. Stateless; safe for concurrent use.
#ifndef NOLT_BLOCKKEYS_MULTIBASE_H_
#define NOLT_BLOCKKEYS_MULTIBASE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::multibase {

// The base prefixes; the value is the prefix character.
enum class Encoding : char {
  kIdentity = 0x00,
  kBase2 = '0',
  kBase16 = 'f',
  kBase16Upper = 'F',
  kBase32 = 'b',
  kBase32Upper = 'B',
  kBase32Pad = 'c',
  kBase32PadUpper = 'C',
  kBase32Hex = 'v',
  kBase32HexUpper = 'V',
  kBase32HexPad = 't',
  kBase32HexPadUpper = 'T',
  kBase36 = 'k',
  kBase36Upper = 'K',
  kBase58BTC = 'z',
  kBase58Flickr = 'Z',
  kBase64 = 'm',
  kBase64Pad = 'M',
  kBase64URL = 'u',
  kBase64URLPad = 'U',
};

// A first character that names no known base.
extern const Error ErrUnsupportedEncoding;  // "selected encoding not supported"
// Decoding the empty text.
extern const Error ErrEmptyText;  // "cannot decode multibase for zero length string"

// The prefix character followed by the bytes written in that base.
std::string Encode(Encoding base, std::string_view data);

// Decodes a multibase text into `*out`; the base used is stored in `*base`
// when it is given. Decoding errors of the chosen base are returned as they
// are.
Error Decode(std::string_view text, std::string* out, Encoding* base = nullptr);

}  // namespace nolt::multibase

#endif  // NOLT_BLOCKKEYS_MULTIBASE_H_
