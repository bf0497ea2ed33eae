/*
 * Checks CIDs of versions 0 and 1 as text, as bytes, as prefixes and as set members. Known values
 * fix the layouts, tables fix the error for each kind of malformed input, and random digests
 * confirm that Decode undoes String and Cast undoes Bytes. Several tests share the digest of the
 * empty input, so the same expected texts return in construction, decoding and hashing. The set
 * test shows that membership goes by the whole CID and not by its multihash.
 */
#include "blockkeys/cid.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/format.h"
#include "blockkeys/cid_set.h"
#include "blockkeys/multibase.h"
#include "blockkeys/multihash.h"
#include "blockkeys/radix.h"

namespace nolt::cid {
namespace {

// Uses EXPECT because ASSERT returns without a value and so cannot be used in a function that
// returns a string. It also runs before main, to initialize kEmptySha.
std::string Hex(std::string_view s) {
  std::string out;
  EXPECT_TRUE(Base16Decode(s, &out).ok()) << s;
  return out;
}

// sha2-256 of the empty input.
const std::string kEmptySha =
    Hex("1220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

TEST(CidTest, KnownTexts) {
  Cid v0;
  ASSERT_TRUE(NewCidV0(kEmptySha, &v0).ok());
  EXPECT_EQ(v0.String(), "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n");
  EXPECT_EQ(Format("[%s]", v0), "[QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n]");
  EXPECT_EQ(v0.Version(), 0u);
  EXPECT_EQ(v0.Type(), kDagProtobuf);
  EXPECT_EQ(v0.Hash(), kEmptySha);
  // A version-0 CID is the bare multihash, 2 header bytes and 32 digest bytes; its version and
  // codec are implied and not stored.
  EXPECT_EQ(v0.ByteLen(), 34u);
  EXPECT_EQ(v0.Prefix(), (Prefix{0, kDagProtobuf, multihash::kSha2_256, 32}));

  const Cid v1 = NewCidV1(kRaw, kEmptySha);
  EXPECT_EQ(v1.String(), "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku");
  EXPECT_EQ(v1.Version(), 1u);
  EXPECT_EQ(v1.Type(), kRaw);
  EXPECT_EQ(v1.Hash(), kEmptySha);
  // Version 1 stores what version 0 implies: 01 is the version and 55 the raw codec, both ahead of
  // the multihash.
  EXPECT_EQ(v1.Bytes(), Hex("0155") + kEmptySha);
  EXPECT_EQ(v1.Prefix(), (Prefix{1, kRaw, multihash::kSha2_256, 32}));
  // A prefix is the CID without its digest: version 01, codec 55, hash code 12, digest length 20
  // in hex.
  EXPECT_EQ(v1.Prefix().Bytes(), Hex("01551220"));
  // The digest is the same, but version and codec differ, and equality covers them too.
  EXPECT_FALSE(v1.Equals(v0));

  // A codec above 127 takes two varint bytes.
  const Cid big = NewCidV1(0x0129, kEmptySha);
  // 0x0129 is 297, or 2 * 128 + 41, and is stored as A9 02. The multihash therefore starts at the
  // fourth byte, which the Hash check below depends on.
  EXPECT_EQ(big.Type(), 0x0129u);
  EXPECT_EQ(big.Hash(), kEmptySha);

  EXPECT_FALSE(Undef.Defined());
  EXPECT_TRUE(v0.Defined());
  // The text of an undefined CID is empty, and Decode rejects empty text, so this value does not
  // survive a round trip through text.
  EXPECT_EQ(Undef.String(), "");
}

TEST(CidTest, DecodeTexts) {
  struct Case {
    std::string text;
    std::string bytes;  // expected binary form when err is empty
    std::string err;
  };
  const std::string v1 = Hex("0155") + kEmptySha;
  // The Qm texts carry no multibase prefix and are read as base58 directly, since Q is not a
  // supported prefix. Other texts lose their first character, which selects the base, and offsets
  // in errors count after it: "bafkrei!" fails at 6. "bae" decodes to the single byte 01, a
  // version with no codec behind it.
  const Case cases[] = {
      {"QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n", kEmptySha, ""},
      {"bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", v1, ""},
      {"BAFKREIHDWDCEFGH4DQKJV67UZCMW7OJEE6XEDZDETOJUZJEVTENXQUVYKU", v1, ""},
      {multibase::Encode(multibase::Encoding::kBase58BTC, v1), v1, ""},
      {multibase::Encode(multibase::Encoding::kBase64URL, v1), v1, ""},
      {multibase::Encode(multibase::Encoding::kBase16, v1), v1, ""},
      // A version-0 CID in multibase form is cast like any binary form.
      {multibase::Encode(multibase::Encoding::kBase58BTC, kEmptySha), kEmptySha, ""},
      {"", "", "cid too short"},
      {"Q", "", "cid too short"},
      {"xyz", "", "selected encoding not supported"},
      {"b0afkrei", "", "illegal base32 data at input byte 0"},
      {"bafkrei!", "", "illegal base32 data at input byte 6"},
      // 46 characters beginning Qm, but not base58.
      {"QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR10", "", "input isn't valid multihash"},
      // The bytes 01 81 02 00: version 1, codec 0x101, a one-byte multihash.
      {"bagaqeaa", "", "multihash too short. must be >= 2 bytes"},
      {"bae", "", "varints malformed, could not reach the end"},
  };
  for (const Case& c : cases) {
    Cid got;
    Error err = Decode(c.text, &got);
    EXPECT_EQ(err.message(), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(got.Bytes(), c.bytes) << c.text;
    } else {
      // On failure nothing is stored, so the fresh CID stays undefined.
      EXPECT_FALSE(got.Defined());
    }
  }
  Cid got;
  // Callers may compare with the named error, not only with its text.
  EXPECT_EQ(Decode("Q", &got), ErrCidTooShort);
}

TEST(CidTest, DecodeQmFormChecksMultihash) {
  // 46 base58 characters beginning Qm whose bytes are not a sha2-256
  // multihash of 32 bytes.
  std::string found;
  // The output of mt19937 is fixed by the C++ standard, so a given seed leads to the same text on
  // every platform.
  std::mt19937 rng(3);
  std::string mh;
  for (int i = 0; i < 100000 && found.empty(); i++) {
    std::string b(34, '\0');
    for (auto& ch : b) ch = static_cast<char>(rng());
    b[0] = 0x12;
    b[1] = 0x21;  // length 33 with only 32 bytes following
    const std::string text = Base58Encode(b);
    // Only a text of this shape is decoded as plain base58. Another one would be taken for
    // multibase and fail with a different error, leaving the multihash check untested.
    if (text.size() == 46 && text.starts_with("Qm")) found = text;
  }
  // Stops the test if the search came up empty, as decoding an empty string would test something
  // else.
  ASSERT_FALSE(found.empty());
  Cid c;
  EXPECT_EQ(Decode(found, &c).message(), "length greater than remaining number of bytes in buffer");
}

TEST(CidTest, CastCases) {
  const std::string v1 = Hex("0155") + kEmptySha;
  struct Case {
    std::string in;
    std::string err;
  };
  // Input longer than two bytes that starts with 12 20 is taken as version 0 and needs 34 bytes.
  // Other input is read as a version varint, a codec varint and a multihash. In 01 80 the high bit
  // of 80 announces a byte that never comes; in 01 80 00 that byte is there but adds nothing, so
  // the value 0 is longer than it needs to be.
  const Case cases[] = {
      {kEmptySha, ""},
      {v1, ""},
      {Hex("0170") + Hex("0003616263"), ""},  // identity multihash
      {kEmptySha + "x", "trailing bytes in data buffer passed to cid Cast"},
      {v1 + "x", "trailing bytes in data buffer passed to cid Cast"},
      {kEmptySha.substr(0, 33), "not enough bytes for cid v0"},
      {Hex("122000"), "not enough bytes for cid v0"},
      {Hex("02") + kEmptySha, "expected 1 as the cid version number, got: 2"},
      {Hex("00"), "expected 1 as the cid version number, got: 0"},
      {"", "varints malformed, could not reach the end"},
      {Hex("01"), "varints malformed, could not reach the end"},
      {Hex("0155"), "multihash too short. must be >= 2 bytes"},
      {Hex("01551221") + kEmptySha.substr(2), "length greater than remaining number of bytes in buffer"},
      {Hex("0180"), "varints malformed, could not reach the end"},
      {Hex("018000"), "varint not minimally encoded"},
  };
  for (const Case& c : cases) {
    Cid got;
    Error err = Cast(c.in, &got);
    EXPECT_EQ(err.message(), c.err) << Base16Encode(c.in);
    // The CID is defined exactly when Cast succeeds.
    EXPECT_EQ(got.Defined(), c.err.empty());
    if (c.err.empty()) {
      EXPECT_EQ(got.Bytes(), c.in);
    }
  }
  // 0x12 0x20 followed by 0 bytes: only two bytes, so not the version-0 path.
  Cid got;
  // 0x12 is below 0x80 and so a complete varint, which makes the version 18.
  EXPECT_EQ(Cast(Hex("1220"), &got).message(),
            "expected 1 as the cid version number, got: 18")
      << "two bytes are read as varints";
}

TEST(CidTest, CidFromBytesReportsLength) {
  const std::string v1 = Hex("0171") + kEmptySha;
  Cid c;
  size_t used = 0;
  // Unlike Cast, CidFromBytes accepts bytes after the CID. It reports how many it used, so a
  // caller can go on reading behind it.
  ASSERT_TRUE(CidFromBytes(v1 + "rest", &c, &used).ok());
  EXPECT_EQ(used, v1.size());
  EXPECT_EQ(c.Bytes(), v1);
  ASSERT_TRUE(CidFromBytes(kEmptySha + "rest", &c, &used).ok());
  EXPECT_EQ(used, 34u);
}

TEST(CidTest, VersionTest) {
  // A 34-byte version-1 CID never passes the version-0 test.
  const Cid v1 = NewCidV1(kRaw, Hex("0020") + std::string(32, 'a'));
  ASSERT_EQ(v1.ByteLen(), 36u);
  const Cid v1short = NewCidV1(kRaw, Hex("001e") + std::string(30, 'a'));
  // Two bytes for version and codec, two for the multihash header and 30 of digest add up to the
  // length of a version-0 CID. Length alone cannot tell the versions apart; the leading bytes have
  // to.
  ASSERT_EQ(v1short.ByteLen(), 34u);
  EXPECT_EQ(v1short.Version(), 1u);
  EXPECT_EQ(v1short.Type(), kRaw);
  Cid back;
  ASSERT_TRUE(Cast(v1short.Bytes(), &back).ok());
  EXPECT_EQ(back, v1short);
}

TEST(CidTest, NewCidV0Rules) {
  struct Case {
    std::string mh;
    std::string err;
  };
  // The error gives hash code and digest length in decimal, so 11 14 in hex reads as 17-20. Of
  // these rows only 18-32, sha2-256 at full length, is accepted.
  const Case cases[] = {
      {kEmptySha, ""},
      {Hex("1114") + std::string(20, 'a'), "invalid hash for cidv0 17-20"},
      {Hex("1210") + std::string(16, 'a'), "invalid hash for cidv0 18-16"},
      {Hex("0003616263"), "invalid hash for cidv0 0-3"},
      {Hex("12"), "multihash too short. must be >= 2 bytes"},
  };
  for (const Case& c : cases) {
    Cid got;
    EXPECT_EQ(NewCidV0(c.mh, &got).message(), c.err);
  }
}

TEST(CidTest, PrefixSum) {
  struct Case {
    Prefix prefix;
    std::string data;
    std::string text;  // expected CID text
    std::string err;
  };
  // Sum hashes the data and wraps the digest as the prefix says. A length of -1 asks for the full
  // digest, so for version 0 both -1 and 32 pass while 20 is refused. The successful rows hash
  // empty data and must give the known texts of kEmptySha.
  const Case cases[] = {
      {{0, kDagProtobuf, multihash::kSha2_256, -1}, "", "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n", ""},
      {{0, kDagProtobuf, multihash::kSha2_256, 32}, "", "QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n", ""},
      {{1, kRaw, multihash::kSha2_256, 32}, "", "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", ""},
      {{0, kDagProtobuf, multihash::kSha1, -1}, "", "", "invalid v0 prefix"},
      {{0, kDagProtobuf, multihash::kSha2_256, 20}, "", "", "invalid v0 prefix"},
      {{2, kRaw, multihash::kSha2_256, -1}, "", "", "invalid cid version"},
  };
  for (const Case& c : cases) {
    Cid got;
    Error err = c.prefix.Sum(c.data, &got);
    EXPECT_EQ(err.message(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(got.String(), c.text);
    }
  }
  // Identity ignores the requested length; sha1 and git-raw as git uses them.
  Cid id;
  ASSERT_TRUE((Prefix{1, kRaw, multihash::kIdentity, 5}).Sum("abc", &id).ok());
  // The prefix asks for 5 bytes, but the identity multihash records the 3 bytes that "abc" has.
  EXPECT_EQ(id.Hash(), Hex("0003616263"));
  Cid git;
  ASSERT_TRUE((Prefix{1, kGitRaw, multihash::kSha1, -1}).Sum("abc", &git).ok());
  EXPECT_EQ(Base16Encode(git.Bytes()), "01781114a9993e364706816aba3e25717850c26c9cd0d89d");
  // The prefix of the finished CID holds the real digest length, 20, and not the -1 that was asked
  // for.
  EXPECT_EQ(git.Prefix(), (Prefix{1, kGitRaw, multihash::kSha1, 20}));
}

TEST(CidTest, TextRoundTripRandom) {
  std::mt19937 rng(5);
  // 0x300 needs two varint bytes, so the round trip also covers a longer codec. The index i % 5
  // below must stay in step with the number of entries here.
  const uint64_t codecs[] = {kRaw, kDagProtobuf, kDagCBOR, kGitRaw, 0x300};
  for (int i = 0; i < 500; i++) {
    std::string data(rng() % 40, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::string mh;
    ASSERT_TRUE(multihash::Sum(data, multihash::kSha2_256, -1, &mh).ok());
    // Both versions are built from one digest, so each pass covers the Qm texts and the multibase
    // texts.
    for (const Cid& c : {MustNewCidV0(mh), NewCidV1(codecs[i % 5], mh)}) {
      const std::string text = c.String();
      if (c.Version() == 0) {
        EXPECT_EQ(text.size(), 46u);
        EXPECT_TRUE(text.starts_with("Qm"));
      }
      Cid back;
      ASSERT_TRUE(Decode(text, &back).ok()) << text;
      EXPECT_EQ(back, c);
      ASSERT_TRUE(Cast(c.Bytes(), &back).ok());
      EXPECT_EQ(back, c);
    }
  }
}

TEST(CidSetTest, Operations) {
  std::string mh1, mh2;
  ASSERT_TRUE(multihash::Sum("a", multihash::kSha2_256, -1, &mh1).ok());
  ASSERT_TRUE(multihash::Sum("b", multihash::kSha2_256, -1, &mh2).ok());
  const Cid a0 = MustNewCidV0(mh1);
  const Cid a1 = NewCidV1(kDagProtobuf, mh1);  // same multihash, other member
  const Cid b1 = NewCidV1(kRaw, mh2);

  Set s;
  // Visit adds the CID and returns true only if it was not yet in the set, so a caller can test
  // and mark in one step. Adding b1 twice below counts once, which gives three members.
  EXPECT_TRUE(s.Visit(a0));
  EXPECT_FALSE(s.Visit(a0));
  EXPECT_TRUE(s.Visit(a1));
  s.Add(b1);
  s.Add(b1);
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_TRUE(s.Has(a1));
  EXPECT_EQ(s.Keys().size(), 3u);

  int seen = 0;
  EXPECT_TRUE(s.ForEach([&](const Cid&) { seen++; return Error(); }).ok());
  EXPECT_EQ(seen, 3);
  const Error stop = Error::New("stop");
  seen = 0;
  // ForEach stops at the first error and hands it back unchanged, so the callback runs once
  // although three members are present.
  EXPECT_EQ(s.ForEach([&](const Cid&) { seen++; return stop; }), stop);
  EXPECT_EQ(seen, 1);

  s.Remove(a0);
  EXPECT_FALSE(s.Has(a0));
  // a1 has the multihash of the removed a0 but is a member of its own, so it stays.
  EXPECT_TRUE(s.Has(a1));
  EXPECT_EQ(s.Len(), 2u);
}

}  // namespace
}  // namespace nolt::cid
