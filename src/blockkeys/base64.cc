/*
 * Converts between bytes and base64 text in two alphabets, padded or not. Encoding turns three
 * bytes into four characters through an alphabet string; decoding reverses this through lookup
 * tables built from the same strings at compile time. Both public decoders share DecodeImpl, which
 * differs between them only in how it treats "=" and a short last group.
 */
#include "blockkeys/base64.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace nolt {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeTable(const char* abc) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(abc[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr std::array<uint8_t, 256> kStdTable = MakeTable(kStd);
constexpr std::array<uint8_t, 256> kURLTable = MakeTable(kURL);

Error Illegal(size_t pos) { return Errorf("illegal base64 data at input byte %d", pos); }

// Joins four 6-bit values into 24 bits and appends the first nbytes bytes; unused values must be
// zeroed beforehand.
inline void Emit(const uint8_t v[4], int nbytes, std::string* out) {
  const uint32_t bits = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12) |
                        (uint32_t{v[2]} << 6) | uint32_t{v[3]};
  const char b[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                     static_cast<char>(bits)};
  out->append(b, nbytes);
}

// Decodes with or without padding; `pad` selects which form is required.
Error DecodeImpl(std::string_view text, std::string* out, Base64Alphabet alphabet, bool pad) {
  const auto& table = alphabet == Base64Alphabet::kStd ? kStdTable : kURLTable;
  // Cleared only here, so after an error *out still holds the groups decoded before it.
  out->clear();
  out->reserve(text.size() * 3 / 4);
  uint8_t v[4];
  int have = 0, data = 0;
  bool ended = false;
  size_t pos = 0;
  for (char c : text) {
    // Skipped before the ended test, so line breaks may follow the padding; pos does not count
    // them.
    if (c == '\r' || c == '\n') continue;
    if (ended) return Illegal(pos);
    if (c == '=') {
      // Padding only in the padded form, after 2 or 3 data characters.
      if (!pad || (data == have && data < 2)) return Illegal(pos);
    } else {
      const uint8_t x = table[static_cast<uint8_t>(c)];
      // data lags behind have once a "=" was seen, so "QQ=Q" fails at position 3.
      if (x == kInvalid || data != have) return Illegal(pos);
      v[data++] = x;
    }
    have++;
    pos++;
    if (have == 4) {
      for (int i = data; i < 4; i++) v[i] = 0;
      // Each character short of four costs one byte: "QQ==" has data = 2 and gives the single byte
      // "A".
      Emit(v, data == 4 ? 3 : data - 1, out);
      ended = data < 4;
      have = data = 0;
    }
  }
  if (have > 0) {
    // A lone character carries 6 bits, too few for a byte; the padded form allows no partial
    // group.
    if (pad || have == 1) return Illegal(pos);
    for (int i = have; i < 4; i++) v[i] = 0;
    Emit(v, have - 1, out);
  }
  return Error();
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const char* abc = alphabet == Base64Alphabet::kStd ? kStd : kURL;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t bits = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int j = 0; j < 4; j++) out.push_back(abc[(bits >> (18 - 6 * j)) & 63]);
  }
  const size_t rest = n - i;
  if (rest > 0) {
    uint32_t bits = uint32_t{in[i]} << 16;
    if (rest == 2) bits |= uint32_t{in[i + 1]} << 8;
    // One byte needs two characters and two need three: "A" (0x41) gives the values 16 and 16,
    // hence "QQ".
    for (size_t j = 0; j < rest + 1; j++) out.push_back(abc[(bits >> (18 - 6 * j)) & 63]);
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Error Base64Decode(std::string_view text, std::string* out, Base64Alphabet alphabet) {
  return DecodeImpl(text, out, alphabet, false);
}

Error Base64DecodePadded(std::string_view text, std::string* out, Base64Alphabet alphabet) {
  return DecodeImpl(text, out, alphabet, true);
}

}  // namespace nolt
