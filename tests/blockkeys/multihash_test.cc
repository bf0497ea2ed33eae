/*
 * Drives multihash decoding and hashing with tables of inputs written mostly in hex, which Hex
 * turns into bytes. Decode must account for the whole input, while Read takes one multihash from
 * the front and reports how many bytes it used. Sum goes the other way, from data to code, length
 * and digest, and is compared with known digests as hex text.
 */
#include "blockkeys/multihash.h"

#include <gtest/gtest.h>

#include <string>

#include "blockkeys/radix.h"

namespace nolt::multihash {
namespace {

// A bad literal is reported with its text but does not stop the test, since fatal gtest assertions
// cannot be used in a function that returns a value.
std::string Hex(std::string_view s) {
  std::string out;
  EXPECT_TRUE(Base16Decode(s, &out).ok()) << s;
  return out;
}

TEST(MultihashTest, DecodeCases) {
  // 0x12 is the hash code and 0x20 the digest length, 32, so the whole multihash has 34 bytes.
  const std::string sha = Hex("1220") + std::string(32, 'x');
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {sha, ""},
      {Hex("0000"), ""},                  // identity of nothing
      {Hex("0003616263"), ""},            // identity of "abc"
      {"", "multihash too short. must be >= 2 bytes"},
      {Hex("12"), "multihash too short. must be >= 2 bytes"},
      {Hex("8080"), "varints malformed, could not reach the end"},
      {Hex("1280"), "varints malformed, could not reach the end"},
      {Hex("128000"), "varint not minimally encoded"},
      {Hex("12ffffffff0f"), "digest too long, supporting only <= 2^31-1"},
      {Hex("1280808080") + Hex("08"), "digest too long, supporting only <= 2^31-1"},
      {Hex("1221") + std::string(32, 'x'), "length greater than remaining number of bytes in buffer"},
      {Hex("122000"), "length greater than remaining number of bytes in buffer"},
  };
  for (const Case& c : cases) {
    Decoded d;
    EXPECT_EQ(Decode(c.in, &d).message(), c.err) << Base16Encode(c.in);
  }
  // The largest digest length accepted is 2^31-1 (then it is short of bytes).
  Decoded d;
  // Four ff bytes carry 28 one bits and 07 adds three more, giving 2^31-1. The table's 0f adds
  // four, giving 2^32-1, which is over the limit.
  EXPECT_EQ(Decode(Hex("12ffffffff07"), &d), ErrLengthTooLarge);

  // Bytes after the digest: accepted when reading from the front, not when
  // decoding a whole multihash.
  std::string extra = sha + "!";
  Error err = Decode(extra, &d);
  // Matched with Is and by the start of the text, because the message goes on with details of the
  // mismatch.
  EXPECT_TRUE(Is(err, ErrInconsistentLen));
  EXPECT_TRUE(err.message().starts_with("multihash length inconsistent")) << err.message();
  size_t used = 0;
  ASSERT_TRUE(Read(extra, &d, &used).ok());
  EXPECT_EQ(used, 34u);
  EXPECT_EQ(d.code, kSha2_256);
  EXPECT_EQ(d.length, 32);
  EXPECT_EQ(d.digest, std::string(32, 'x'));
}

TEST(MultihashTest, SumKnownDigests) {
  struct Case {
    uint64_t code;
    int64_t length;
    std::string data;
    std::string hex;  // expected multihash
  };
  // A length of -1 asks for the full digest, so sha2-256 gets length byte 20. A shorter length
  // truncates: 4 keeps ba7816bf behind 1204.
  const Case cases[] = {
      {kSha2_256, -1, "", "1220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kSha2_256, 32, "abc", "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kSha1, -1, "abc", "1114a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kSha2_256, 4, "abc", "1204ba7816bf"},
      {kIdentity, -1, "abc", "0003616263"},
      {kSha2_512, -1, "", "1340cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
  };
  for (const Case& c : cases) {
    std::string mh;
    ASSERT_TRUE(Sum(c.data, c.code, c.length, &mh).ok()) << c.code;
    EXPECT_EQ(Base16Encode(mh), c.hex) << c.code;
  }
  std::string mh;
  // Refused in turn: 33 bytes from a 32-byte digest, a code without a hash function, and an
  // identity cut to 2 of its 3 bytes.
  EXPECT_FALSE(Sum("abc", kSha2_256, 33, &mh).ok());
  EXPECT_FALSE(Sum("abc", 0x9999, -1, &mh).ok());
  EXPECT_FALSE(Sum("abc", kIdentity, 2, &mh).ok());
}

}  // namespace
}  // namespace nolt::multihash
