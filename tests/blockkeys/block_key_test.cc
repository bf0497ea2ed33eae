/*
 * Checks how binary identifiers become datastore keys and back, a key here being a slash followed
 * by the unpadded upper-case base32 text of the bytes. The first tests pin that text and the
 * decoder's error messages. Later ones build a version-11 key from a whole CID, recover the CID
 * from its last element and make the version-12 key from the multihash alone. The functions that
 * append text are held to the results of those working on Key objects, so both ways must change
 * together.
 */
#include "blockkeys/block_key.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/format.h"
#include "blockkeys/cid.h"
#include "blockkeys/multihash.h"

namespace nolt {
namespace {

// A well-formed multihash of 34 bytes: code 0x12, length 0x20 (32), then 32 digest bytes.
const std::string kZeroSha = std::string("\x12\x20", 2) + std::string(32, '\0');

TEST(BlockKeyTest, NewKeyFromBinary) {
  EXPECT_EQ(NewKeyFromBinary("").String(), "/");
  EXPECT_EQ(NewKeyFromBinary(std::string(1, '\0')).String(), "/AA");
  EXPECT_EQ(NewKeyFromBinary("foobar").String(), "/MZXW6YTBOI");
  const Key k = NewKeyFromBinary(kZeroSha);
  EXPECT_TRUE(k.String().starts_with("/CIQA")) << k.String();
  // 34 bytes are 272 bits; at 5 bits a character that rounds up to 55, plus the leading slash.
  EXPECT_EQ(k.String().size(), 1u + 55u);
  EXPECT_EQ(Format("%s", k), k.String());
}

// Decoding takes upper, lower and mixed case but no padding. Error offsets count from after the
// leading slash, so the inner slash of "/blocks/CIQA" is byte 6: the function expects a key of one
// element.
TEST(BlockKeyTest, BinaryFromDsKey) {
  struct Case {
    std::string key;
    std::string bytes;
    std::string err;
  };
  const Case cases[] = {
      {"/", "", ""},
      {"/AA", std::string(1, '\0'), ""},
      {"/MZXW6YTBOI", "foobar", ""},
      {"/mzxw6ytboi", "foobar", ""},
      {"/MzXw6YtBoI", "foobar", ""},
      {"/MZXW6YTBM", "fooba", ""},  // a last group of one character gives nothing
      {"/CIQ=", "", "illegal base32 data at input byte 3"},
      {"/CIQ1", "", "illegal base32 data at input byte 3"},
      {"/blocks/CIQA", "", "illegal base32 data at input byte 6"},
  };
  for (const Case& c : cases) {
    std::string out;
    Error err = BinaryFromDsKey(RawKey(c.key), &out);
    EXPECT_EQ(err.message(), c.err) << c.key;
    // An empty `err` marks a case that must succeed; the output is compared for those only.
    if (c.err.empty()) {
      EXPECT_EQ(out, c.bytes) << c.key;
    }
  }
  std::string a, b;
  // Four characters carry 20 bits: the bytes 0x12 and 0x20, with four bits left over.
  ASSERT_TRUE(BinaryFromDsKey(RawKey("/ciqa"), &a).ok());
  ASSERT_TRUE(BinaryFromDsKey(RawKey("/CIQA"), &b).ok());
  EXPECT_EQ(a, b);
}

TEST(BlockKeyTest, MultihashKeys) {
  const Key k = MultihashToDsKey(kZeroSha);
  std::string mh;
  ASSERT_TRUE(DsKeyToMultihash(k, &mh).ok());
  EXPECT_EQ(mh, kZeroSha);
  struct Case {
    std::string key;
    std::string err;
  };
  // "AA" decodes to a single byte, too few for a code and a length. "CIQA" decodes to 0x12 0x20,
  // which announces 32 digest bytes with none following.
  const Case cases[] = {
      {"/AA", "multihash too short. must be >= 2 bytes"},
      {"/CIQ=", "illegal base32 data at input byte 3"},
      {"/CIQA", "length greater than remaining number of bytes in buffer"},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that the check below shows a failure clears the output instead of
    // leaving it alone.
    std::string out = "junk";
    EXPECT_EQ(DsKeyToMultihash(RawKey(c.key), &out).message(), c.err) << c.key;
    EXPECT_TRUE(out.empty());
  }
  // A multihash followed by more bytes is not one multihash.
  std::string out;
  // The input has 35 bytes while its length byte still says 32, which leaves one over.
  EXPECT_TRUE(Is(DsKeyToMultihash(NewKeyFromBinary(kZeroSha + "x"), &out),
                 multihash::ErrInconsistentLen));
}

// The per-block step of the migration: version-11 key to version-12 key.
TEST(BlockKeyTest, Version11To12) {
  std::string mh;
  ASSERT_TRUE(multihash::Sum("block", multihash::kSha2_256, -1, &mh).ok());
  const Cid v1 = cid::NewCidV1(cid::kRaw, mh);
  const Key old_key = RawKey("/blocks").Child(CidToDsKey(v1));
  // A version-1 CID puts two bytes, version and codec, before the 34 of the multihash: 36 bytes
  // are 288 bits, so 58 characters after the 8 of "/blocks/".
  EXPECT_EQ(old_key.String().size(), 8u + 58u);
  EXPECT_TRUE(old_key.String().starts_with("/blocks/AFKRE")) << old_key.String();

  std::string bytes;
  // Only the last element is base32 of the CID, so it is cut out and given its own slash before
  // decoding.
  ASSERT_TRUE(BinaryFromDsKey(RawKey("/" + std::string(old_key.BaseNamespace())), &bytes).ok());
  Cid c;
  ASSERT_TRUE(cid::Cast(bytes, &c).ok());
  EXPECT_EQ(c.Version(), 1u);
  // The parent is kept and only the last element replaced; without the two CID bytes it shrinks
  // from 58 to 55 characters.
  const Key new_key = old_key.Parent().Child(MultihashToDsKey(c.HashView()));
  EXPECT_EQ(new_key.String().size(), 8u + 55u);
  EXPECT_TRUE(new_key.String().starts_with("/blocks/CIQ")) << new_key.String();

  // The version-0 CID of the same digest already has that key.
  const Cid v0 = cid::MustNewCidV0(mh);
  // A version-0 CID is the bare multihash, so encoding the whole CID or just its hash gives the
  // same text.
  EXPECT_EQ(RawKey("/blocks").Child(CidToDsKey(v0)), new_key);
}

// A version-11 key back to its CID, in either letter case; what is not a
// CID's key fails with the decoding's or the parsing's message.
TEST(BlockKeyTest, DsKeyToCid) {
  std::string mh;
  ASSERT_TRUE(multihash::Sum("x", multihash::kSha2_256, -1, &mh).ok());
  const Cid c = cid::NewCidV1(cid::kRaw, mh);
  const std::string upper = CidToDsKey(c).String();
  std::string lower = upper;
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const std::string& text : {upper, lower}) {
    Cid got;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(DsKeyToCid(NewKey(text), &got)) << text;
    EXPECT_EQ(got, c);
  }
  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {"/CIQ=", "illegal base32 data at input byte 3"},
      {"/AI", "expected 1 as the cid version number, got: 2"},
      {"/", "varints malformed, could not reach the end"},
  };
  // "AI" is the bits 00000 01000, whose first eight make the byte 2, read as the version. "/"
  // decodes to no bytes, so the version varint has nothing to read.
  for (const Case& c : cases) {
    Cid got;
    Error err = DsKeyToCid(RawKey(c.key), &got);
    ASSERT_TRUE(err) << c.key;
    EXPECT_EQ(err.message(), c.message);
  }
}

// The replay's form of the same step, on text: it agrees with the Key
// functions, appends after what the caller wrote, and fails as cid::Cast
// does (the replay prints that text), appending nothing.
TEST(BlockKeyTest, AppendV12Key) {
  std::string mh;
  ASSERT_TRUE(multihash::Sum("block", multihash::kSha2_256, -1, &mh).ok());
  std::string bytes;
  for (const Cid& c : {cid::NewCidV1(cid::kRaw, mh), cid::NewCidV1(cid::kDagProtobuf, mh),
                       cid::MustNewCidV0(mh)}) {
    // AppendV12Key takes the bare element, so the leading slash is dropped.
    const std::string name = CidToDsKey(c).String().substr(1);
    std::string out = "/blocks";
    // `bytes` is passed to each call without being cleared, so a result must not depend on what an
    // earlier call left there.
    ASSERT_TRUE(AppendV12Key(name, &bytes, &out).ok()) << name;
    EXPECT_EQ(out, RawKey("/blocks").Child(MultihashToDsKey(c.HashView())).String()) << name;
  }
  const std::string v1_name = CidToDsKey(cid::NewCidV1(cid::kRaw, mh)).String().substr(1);
  const std::string trailing = NewKeyFromBinary(cid::NewCidV1(cid::kRaw, mh).KeyString() + "x")
                                   .String()
                                   .substr(1);
  // In order: a bad character, one zero byte, a CID cut to 20 characters (100 bits, 12 whole
  // bytes), a CID with one byte too many, and no text.
  const std::string cases[] = {"CIQ=", "AA", v1_name.substr(0, 20), trailing, ""};
  for (const std::string& name : cases) {
    std::string decoded;
    Cid want;
    // The expected message comes from the two-step way: the decoding's error if there is one,
    // otherwise the one from parsing the CID.
    Error cast = BinaryFromDsKey(RawKey("/" + name), &decoded);
    if (cast.ok()) cast = cid::Cast(decoded, &want);
    ASSERT_FALSE(cast.ok()) << name;
    std::string out = "/blocks";
    EXPECT_EQ(AppendV12Key(name, &bytes, &out).message(), cast.message()) << name;
    EXPECT_EQ(out, "/blocks") << name;
  }
}

// The whole-key form keeps the key's parent, the root's too, and appends
// nothing when the last element names no CID.
TEST(BlockKeyTest, AppendV12KeyOf) {
  std::string mh;
  ASSERT_TRUE(multihash::Sum("block", multihash::kSha2_256, -1, &mh).ok());
  const Key v11 = CidToDsKey(cid::NewCidV1(cid::kRaw, mh));
  const Key v12 = MultihashToDsKey(mh);
  std::string bytes;
  for (const std::string parent : {"/blocks", "/", "/a/b"}) {
    const Key key = RawKey(parent).Child(v11);
    // The "x" stands for text the caller already wrote; it must still be in front afterwards.
    std::string out = "x";
    ASSERT_TRUE(AppendV12KeyOf(key.String(), &bytes, &out).ok()) << parent;
    EXPECT_EQ(out, "x" + RawKey(parent).Child(v12).String()) << parent;
  }
  // "blocks" is itself valid base32, six letters giving three bytes, so it takes the CID parse to
  // refuse it.
  for (const std::string bad : {"/blocks/AA", "/blocks", "/"}) {
    std::string out = "x";
    EXPECT_FALSE(AppendV12KeyOf(bad, &bytes, &out).ok()) << bad;
    EXPECT_EQ(out, "x") << bad;
  }
}

TEST(BlockKeyTest, RoundTripRandom) {
  // A fixed seed repeats the same data in each run, so a failure can be reproduced.
  std::mt19937 rng(13);
  for (int i = 0; i < 2000; i++) {
    // Lengths run from 0 to 63, which covers the empty string and each remainder of a five-byte
    // base32 group.
    std::string data(rng() % 64, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    const Key k = NewKeyFromBinary(data);
    std::string back;
    ASSERT_TRUE(BinaryFromDsKey(k, &back).ok()) << k.String();
    EXPECT_EQ(back, data);
    // Lower-case text decodes to the same bytes.
    std::string lower = k.String();
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(BinaryFromDsKey(RawKey(lower), &back).ok());
    EXPECT_EQ(back, data);
  }
}

}  // namespace
}  // namespace nolt
