/*
 * Checks the unsigned varint reader against fixed byte strings and then against the writer with
 * random values. A varint holds seven bits per byte, lowest group first, with the high bit set on
 * bytes that have a successor. The reader must stop at the first byte without that bit, report the
 * bytes used, and refuse input that is cut off, too large or padded.
 */
#include "blockkeys/varint.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nolt {
namespace {

// Takes ints so that values above 0x7f need no cast at the call, and builds by push_back so that
// zero bytes are kept.
std::string Bytes(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) s.push_back(static_cast<char>(b));
  return s;
}

TEST(VarintTest, ReadCases) {
  struct Case {
    std::string in;
    uint64_t value;
    size_t used;
    std::string err;
  };
  // For example ff ff 03 is 127 + 127*128 + 3*16384 = 65535. In the failing rows value and used
  // are fillers that the loop does not compare.
  const Case cases[] = {
      {Bytes({0x00}), 0, 1, ""},
      {Bytes({0x01, 0xff}), 1, 1, ""},
      {Bytes({0x7f}), 127, 1, ""},
      {Bytes({0x80, 0x01}), 128, 2, ""},
      {Bytes({0xff, 0xff, 0x03}), 65535, 3, ""},
      // Largest value that fits in nine bytes: 2^63 - 1.
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), 0x7fffffffffffffffULL, 9, ""},
      {"", 0, 0, "varints malformed, could not reach the end"},
      {Bytes({0x80}), 0, 0, "varints malformed, could not reach the end"},
      {Bytes({0xff, 0xff}), 0, 0, "varints malformed, could not reach the end"},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), 0, 0,
       "varints larger than uint63 not supported"},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), 0, 0,
       "varints larger than uint63 not supported"},
      {Bytes({0x80, 0x00}), 0, 0, "varint not minimally encoded"},
      {Bytes({0x81, 0x80, 0x00}), 0, 0, "varint not minimally encoded"},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    size_t n = 0;
    Error err = ReadUvarint(c.in, &v, &n);
    EXPECT_EQ(err.message(), c.err) << testing::PrintToString(c.in);
    if (c.err.empty()) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(n, c.used);
    }
  }
  uint64_t v;
  size_t n;
  EXPECT_EQ(ReadUvarint(Bytes({0x80}), &v, &n), ErrVarintBuffSmall);
  // 80 promises another group and 00 supplies an empty one, so the same value would fit in one
  // byte.
  EXPECT_EQ(ReadUvarint(Bytes({0x80, 0x00}), &v, &n), ErrNotMinimal);
}

TEST(VarintTest, RoundTripRandom) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; i++) {
    // The shift runs from 1 to 63: a shift of 1 leaves up to 63 bits, a shift of 63 leaves 0 or 1,
    // so short and long encodings both occur.
    const uint64_t x = rng() >> (1 + rng() % 63);  // below 2^63, all sizes
    std::string s;
    AppendUvarint(&s, x);
    EXPECT_EQ(s.size(), UvarintSize(x));
    // Bytes behind the varint must not be consumed or counted in n.
    s += "tail";
    uint64_t v = 0;
    size_t n = 0;
    ASSERT_TRUE(ReadUvarint(s, &v, &n).ok()) << x;
    EXPECT_EQ(v, x);
    EXPECT_EQ(n, UvarintSize(x));
  }
}

}  // namespace
}  // namespace nolt
