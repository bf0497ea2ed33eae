#include "blockkeys/base32.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace nolt {

namespace {

constexpr char kStdUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kStdLower[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kHexUpper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr char kHexLower[] = "0123456789abcdefghijklmnopqrstuv";

constexpr uint8_t kInvalid = 0xff;

// Character -> 5-bit value, letters of both cases.
constexpr std::array<uint8_t, 256> MakeTable(const char* upper, const char* lower) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 32; i++) {
    t[static_cast<uint8_t>(upper[i])] = static_cast<uint8_t>(i);
    t[static_cast<uint8_t>(lower[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kStdTable = MakeTable(kStdUpper, kStdLower);
constexpr std::array<uint8_t, 256> kHexTable = MakeTable(kHexUpper, kHexLower);

// Bytes produced by a final group of n characters (0..7); 1, 3 and 6
// characters cannot end a group and give nothing.
constexpr int kBytesForChars[8] = {0, 0, 1, 0, 2, 3, 0, 4};
constexpr int kCharsForBytes[5] = {0, 2, 4, 5, 7};

Error Illegal(size_t pos) { return Errorf("illegal base32 data at input byte %d", pos); }

// Packs up to eight 5-bit values into bytes and appends `nbytes` of them.
inline void Emit(const uint8_t v[8], int nbytes, std::string* out) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits = (bits << 5) | v[i];
  char b[5];
  for (int i = 0; i < 5; i++) b[i] = static_cast<char>(bits >> (32 - 8 * i));
  out->append(b, nbytes);
}

const std::array<uint8_t, 256>& TableFor(Base32Alphabet a) {
  return a == Base32Alphabet::kStd ? kStdTable : kHexTable;
}

}  // namespace

size_t Base32EncodedLen(size_t n) { return n / 5 * 8 + kCharsForBytes[n % 5]; }

void Base32AppendEncode(std::string* dst, std::string_view data, Base32Alphabet alphabet,
                        bool lower, bool pad) {
  const char* abc = alphabet == Base32Alphabet::kStd ? (lower ? kStdLower : kStdUpper)
                                                     : (lower ? kHexLower : kHexUpper);
  const size_t n = data.size();
  const size_t start = dst->size();
  size_t len = Base32EncodedLen(n);
  if (pad && n % 5 != 0) len = (n / 5 + 1) * 8;
  dst->resize(start + len);
  char* p = dst->data() + start;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (; i + 5 <= n; i += 5) {
    const uint64_t bits = (uint64_t{in[i]} << 32) | (uint64_t{in[i + 1]} << 24) |
                          (uint64_t{in[i + 2]} << 16) | (uint64_t{in[i + 3]} << 8) |
                          uint64_t{in[i + 4]};
    p[0] = abc[(bits >> 35) & 31];
    p[1] = abc[(bits >> 30) & 31];
    p[2] = abc[(bits >> 25) & 31];
    p[3] = abc[(bits >> 20) & 31];
    p[4] = abc[(bits >> 15) & 31];
    p[5] = abc[(bits >> 10) & 31];
    p[6] = abc[(bits >> 5) & 31];
    p[7] = abc[bits & 31];
    p += 8;
  }
  const size_t rest = n - i;
  if (rest == 0) return;
  uint64_t bits = 0;
  for (size_t j = 0; j < rest; j++) bits |= uint64_t{in[i + j]} << (32 - 8 * j);
  const int chars = kCharsForBytes[rest];
  for (int j = 0; j < chars; j++) *p++ = abc[(bits >> (35 - 5 * j)) & 31];
  if (pad) {
    for (int j = chars; j < 8; j++) *p++ = '=';
  }
}

Error Base32Decode(std::string_view text, std::string* out, Base32Alphabet alphabet) {
  const auto& table = TableFor(alphabet);
  const size_t n = text.size();
  out->resize(n / 8 * 5 + 4);
  char* p = out->data();
  // Fast path over whole groups without line breaks or bad characters; every
  // block is decoded here, so it is kept tight.
  size_t i = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  for (; i + 8 <= n; i += 8) {
    const uint64_t x0 = table[in[i]], x1 = table[in[i + 1]], x2 = table[in[i + 2]],
                   x3 = table[in[i + 3]], x4 = table[in[i + 4]], x5 = table[in[i + 5]],
                   x6 = table[in[i + 6]], x7 = table[in[i + 7]];
    // Valid values are below 32, so any high bit marks a bad character.
    if ((x0 | x1 | x2 | x3 | x4 | x5 | x6 | x7) & 0xe0) break;
    const uint64_t bits = (x0 << 59) | (x1 << 54) | (x2 << 49) | (x3 << 44) | (x4 << 39) |
                          (x5 << 34) | (x6 << 29) | (x7 << 24);
    // Five bytes wanted; eight are stored, the buffer has room for the rest.
    const uint64_t be = __builtin_bswap64(bits);
    std::memcpy(p, &be, 8);
    p += 5;
  }
  out->resize(static_cast<size_t>(p - out->data()));
  // The rest, one character at a time: line breaks, errors, the last group.
  uint8_t v[8];
  int have = 0;
  size_t pos = i;  // position counted without line breaks
  for (; i < n; i++) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const uint8_t x = table[static_cast<uint8_t>(c)];
    if (x == kInvalid) {
      out->clear();
      return Illegal(pos);
    }
    pos++;
    v[have++] = x;
    if (have == 8) {
      Emit(v, 5, out);
      have = 0;
    }
  }
  if (have > 0) {
    for (int j = have; j < 8; j++) v[j] = 0;
    Emit(v, kBytesForChars[have], out);
  }
  return Error();
}

Error Base32DecodePadded(std::string_view text, std::string* out, Base32Alphabet alphabet) {
  const auto& table = TableFor(alphabet);
  out->clear();
  uint8_t v[8];
  int have = 0;     // characters of the current group, padding included
  int data = 0;     // data characters of the current group
  bool ended = false;  // a padded group was completed
  size_t pos = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (ended) return Illegal(pos);
    if (c == '=') {
      // Padding may only follow 2, 4, 5 or 7 data characters.
      if (data == have && (data == 0 || kBytesForChars[data] == 0)) return Illegal(pos);
    } else {
      const uint8_t x = table[static_cast<uint8_t>(c)];
      if (x == kInvalid || data != have) return Illegal(pos);
      v[data++] = x;
    }
    have++;
    pos++;
    if (have == 8) {
      for (int i = data; i < 8; i++) v[i] = 0;
      Emit(v, data == 8 ? 5 : kBytesForChars[data], out);
      ended = data < 8;
      have = data = 0;
    }
  }
  if (have > 0) return Illegal(pos);
  return Error();
}

}  // namespace nolt
