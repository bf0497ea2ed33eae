// Text codecs that read the bytes as one big number (base58 in its two
// alphabets, base36) or bit by bit (base2, base16). Leading zero bytes are
// written as leading "zero digits" and come back as such.
//
// Decoders return an error naming the first bad character; texts are not
// fixed by any format. Stateless; safe for concurrent use.
#ifndef NOLT_BLOCKKEYS_RADIX_H_
#define NOLT_BLOCKKEYS_RADIX_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt {

// Base58 with the alphabet "123456789ABCDEFGHJKLMNPQRSTUVWXYZabc..." (btc)
// or "123456789abc...ABCDEFGHJKLMNPQRSTUVWXYZ" (flickr).
enum class Base58Alphabet { kBTC, kFlickr };
std::string Base58Encode(std::string_view data, Base58Alphabet alphabet = Base58Alphabet::kBTC);
Error Base58Decode(std::string_view text, std::string* out,
                   Base58Alphabet alphabet = Base58Alphabet::kBTC);

// Base36 with the digits 0-9 and the letters a-z; `upper` writes A-Z.
// Decoding accepts letters of either case.
std::string Base36Encode(std::string_view data, bool upper = false);
Error Base36Decode(std::string_view text, std::string* out);

// Hexadecimal, two digits per byte; decoding accepts either case.
std::string Base16Encode(std::string_view data, bool upper = false);
Error Base16Decode(std::string_view text, std::string* out);

// Binary digits, eight per byte, most significant bit first.
std::string Base2Encode(std::string_view data);
Error Base2Decode(std::string_view text, std::string* out);

}  // namespace nolt

#endif  // NOLT_BLOCKKEYS_RADIX_H_
