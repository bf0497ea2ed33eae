/*
 * Encodes and decodes base-128 varints. PutUvarint does the encoding and AppendUvarint wraps it
 * with a stack buffer. The writer takes any uint64_t and may need ten bytes, while ReadUvarint
 * stops at nine, so values of 2^63 and up can be written but not read back.
 */
#include "blockkeys/varint.h"

namespace nolt {

const Error ErrVarintBuffSmall = Error::New("varints malformed, could not reach the end");
const Error ErrVarintTooBig = Error::New("varints larger than uint63 not supported");
const Error ErrNotMinimal = Error::New("varint not minimally encoded");

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

size_t PutUvarint(uint8_t* buf, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    // 300 becomes 0xac 0x02: its low seven bits are 0x2c, plus the top bit, and 300 >> 7 is 2.
    buf[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  return n;
}

void AppendUvarint(std::string* dst, uint64_t v) {
  uint8_t buf[10];
  size_t n = PutUvarint(buf, v);
  dst->append(reinterpret_cast<const char*>(buf), n);
}

Error ReadUvarint(std::string_view data, uint64_t* value, size_t* used) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0;; i++) {
    if (i >= data.size()) return ErrVarintBuffSmall;
    const uint8_t b = static_cast<uint8_t>(data[i]);
    // The ninth byte is shifted by 56, so its seven bits end at bit 62 and none are lost.
    if (i == kMaxVarintLen - 1 && b >= 0x80) return ErrVarintTooBig;
    if (b < 0x80) {
      // A zero last byte adds nothing: a shorter form of the same value exists.
      if (b == 0 && i > 0) return ErrNotMinimal;
      *value = x | (static_cast<uint64_t>(b) << shift);
      *used = i + 1;
      return Error();
    }
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
}

}  // namespace nolt
