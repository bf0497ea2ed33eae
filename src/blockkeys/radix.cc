/*
 * Converts bytes to and from text in bases 58, 36, 16 and 2. A byte is not a whole number of base
 * 58 or 36 digits, so EncodeBig and DecodeBig treat the input as one large number and convert it
 * by repeated multiply and carry, at a cost that grows with the square of the length. Bases 16 and
 * 2 use a fixed number of digits for each byte and need no carry. The decoders clear *out before
 * they read text, so text must not view *out.
 */
#include "blockkeys/radix.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/format.h"

namespace nolt {

namespace {

constexpr char kBTC[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kFlickr[] = "123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr char kBase36Lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kBase36Upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
// Above the largest digit value, 57, and not 0, so the scan for leading zeros in DecodeBig stops
// at an invalid character.
constexpr uint8_t kInvalid = 0xff;

// Inverts an alphabet: character to digit value. fold_case expects lower-case letters in abc and
// also maps their capitals; base 58 must not use it, since "A" and "a" are different digits there.
constexpr std::array<uint8_t, 256> MakeTable(const char* abc, int base, bool fold_case) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < base; i++) {
    const auto c = static_cast<uint8_t>(abc[i]);
    t[c] = static_cast<uint8_t>(i);
    if (fold_case && c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kBTCTable = MakeTable(kBTC, 58, false);
constexpr std::array<uint8_t, 256> kFlickrTable = MakeTable(kFlickr, 58, false);
constexpr std::array<uint8_t, 256> kBase36Table = MakeTable(kBase36Lower, 36, true);
constexpr std::array<uint8_t, 256> kHexTable = MakeTable(kHexLower, 16, true);

// The bytes as a big-endian number written in `base` with the digits `abc`;
// each leading zero byte becomes one zero digit.
std::string EncodeBig(std::string_view data, const char* abc, uint32_t base) {
  // Leading zero bytes add nothing to the number, so they are counted apart; otherwise 00 01 and
  // 01 would give the same text.
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) zeros++;
  std::vector<uint8_t> digits;  // least significant first
  // Only a size hint: a byte takes about 1.37 digits in base 58, but about 1.55 in base 36, where
  // the vector may still grow.
  digits.reserve(data.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); i++) {
    // Without the cast to uint8_t, a byte from 0x80 up would turn into a huge carry where char is
    // signed.
    uint32_t carry = static_cast<uint8_t>(data[i]);
    // Multiplies the number by 256 and adds the byte. In base 58, 01 00 first gives the digits
    // {1}; then 256 = 4 * 58 + 24 makes them {24, 4}, which are written in reverse as "5R". The
    // carry stays at most 255, as (57 * 256 + 255) / 58 = 255.
    for (auto& d : digits) {
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % base);
      carry /= base;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % base));
      carry /= base;
    }
  }
  std::string out(zeros, abc[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(abc[*it]);
  return out;
}

Error DecodeBig(std::string_view text, const std::array<uint8_t, 256>& table, uint32_t base,
                const char* name, std::string* out) {
  out->clear();
  size_t zeros = 0;
  while (zeros < text.size() && table[static_cast<uint8_t>(text[zeros])] == 0) zeros++;
  std::vector<uint8_t> bytes;  // least significant first
  bytes.reserve(text.size());
  for (size_t i = zeros; i < text.size(); i++) {
    const uint8_t v = table[static_cast<uint8_t>(text[i])];
    // *out is still empty here, and i counts the leading zero digits too.
    if (v == kInvalid) {
      return Errorf("invalid %s character %q at input byte %d", name,
                    std::string_view(&text[i], 1), i);
    }
    uint32_t carry = v;
    // Multiplies the number by the base and adds the digit. "5R" has the values 4 and 24: 4 * 58 +
    // 24 = 256 leaves the byte 0 and carries 1, so bytes is {0, 1}, written in reverse as 01 00.
    for (auto& b : bytes) {
      carry += uint32_t{b} * base;
      b = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  out->assign(zeros, '\0');
  out->append(bytes.rbegin(), bytes.rend());
  return Error();
}

}  // namespace

std::string Base58Encode(std::string_view data, Base58Alphabet alphabet) {
  return EncodeBig(data, alphabet == Base58Alphabet::kBTC ? kBTC : kFlickr, 58);
}

Error Base58Decode(std::string_view text, std::string* out, Base58Alphabet alphabet) {
  return DecodeBig(text, alphabet == Base58Alphabet::kBTC ? kBTCTable : kFlickrTable, 58,
                   "base58", out);
}

std::string Base36Encode(std::string_view data, bool upper) {
  return EncodeBig(data, upper ? kBase36Upper : kBase36Lower, 36);
}

Error Base36Decode(std::string_view text, std::string* out) {
  return DecodeBig(text, kBase36Table, 36, "base36", out);
}

std::string Base16Encode(std::string_view data, bool upper) {
  const char* abc = upper ? kHexUpper : kHexLower;
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    const auto b = static_cast<uint8_t>(c);
    // High half first: 0x4f gives "4f".
    out.push_back(abc[b >> 4]);
    out.push_back(abc[b & 15]);
  }
  return out;
}

Error Base16Decode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size() / 2);
  // Checks the whole text first, so a bad character is reported even when the length is odd, and
  // the loop that builds the bytes can use the table unchecked.
  for (size_t i = 0; i < text.size(); i++) {
    if (kHexTable[static_cast<uint8_t>(text[i])] == kInvalid) {
      return Errorf("invalid base16 character %q at input byte %d",
                    std::string_view(&text[i], 1), i);
    }
  }
  if (text.size() % 2 != 0) return Error::New("odd length base16 text");
  for (size_t i = 0; i < text.size(); i += 2) {
    out->push_back(static_cast<char>((kHexTable[static_cast<uint8_t>(text[i])] << 4) |
                                     kHexTable[static_cast<uint8_t>(text[i + 1])]));
  }
  return Error();
}

std::string Base2Encode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 8);
  for (char c : data) {
    const auto b = static_cast<uint8_t>(c);
    // Most significant bit first: 0x05 gives "00000101".
    for (int i = 7; i >= 0; i--) out.push_back((b >> i) & 1 ? '1' : '0');
  }
  return out;
}

Error Base2Decode(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '0' && text[i] != '1') {
      return Errorf("invalid base2 character %q at input byte %d",
                    std::string_view(&text[i], 1), i);
    }
  }
  // Keeps text[i + j] in range below. Empty text passes and decodes to no bytes.
  if (text.size() % 8 != 0) return Error::New("base2 text length is not a multiple of 8");
  out->reserve(text.size() / 8);
  for (size_t i = 0; i < text.size(); i += 8) {
    uint8_t b = 0;
    // Each digit pushes the earlier ones up one bit, so the first of the eight ends as the top
    // bit, matching Base2Encode.
    for (size_t j = 0; j < 8; j++) b = static_cast<uint8_t>((b << 1) | (text[i + j] - '0'));
    out->push_back(static_cast<char>(b));
  }
  return Error();
}

}  // namespace nolt
