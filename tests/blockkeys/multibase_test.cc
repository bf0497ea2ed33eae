/*
 * Checks texts whose first character names the base in which the rest is written, and the base32
 * codec beneath the block keys. Known texts run in both directions, malformed ones fix the error
 * and its offset, and random data goes through the full list of encodings. The last test calls the
 * base32 functions directly, with no prefix character, and pins down how they treat short final
 * groups.
 */
#include "blockkeys/multibase.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "blockkeys/base32.h"
#include "blockkeys/base64.h"
#include "blockkeys/radix.h"

namespace nolt {
namespace {

using multibase::Encoding;

// Feeds the random round trip only, so a new encoding must be added here to be covered by it. For
// kBase58Flickr and kBase32HexPadUpper, which have no row in KnownTexts, this list is the main
// check.
constexpr Encoding kAll[] = {
    Encoding::kIdentity,       Encoding::kBase2,          Encoding::kBase16,
    Encoding::kBase16Upper,    Encoding::kBase32,         Encoding::kBase32Upper,
    Encoding::kBase32Pad,      Encoding::kBase32PadUpper, Encoding::kBase32Hex,
    Encoding::kBase32HexUpper, Encoding::kBase32HexPad,   Encoding::kBase32HexPadUpper,
    Encoding::kBase36,         Encoding::kBase36Upper,    Encoding::kBase58BTC,
    Encoding::kBase58Flickr,   Encoding::kBase64,         Encoding::kBase64Pad,
    Encoding::kBase64URL,      Encoding::kBase64URLPad,
};

TEST(MultibaseTest, KnownTexts) {
  // Ten bytes are 80 bits, exactly 16 base32 characters, so here the padded base32 forms differ
  // from the unpadded ones only in their prefix. Base64 needs 14 characters and then two of
  // padding.
  const std::string data = "yes mani !";
  struct Case {
    Encoding base;
    std::string text;
  };
  const Case cases[] = {
      {Encoding::kIdentity, std::string(1, '\0') + "yes mani !"},
      {Encoding::kBase2, "001111001011001010111001100100000011011010110000101101110011010010010000000100001"},
      {Encoding::kBase16, "f796573206d616e692021"},
      {Encoding::kBase16Upper, "F796573206D616E692021"},
      {Encoding::kBase32, "bpfsxgidnmfxgsibb"},
      {Encoding::kBase32Upper, "BPFSXGIDNMFXGSIBB"},
      {Encoding::kBase32Pad, "cpfsxgidnmfxgsibb"},
      {Encoding::kBase32PadUpper, "CPFSXGIDNMFXGSIBB"},
      {Encoding::kBase32Hex, "vf5in683dc5n6i811"},
      {Encoding::kBase32HexUpper, "VF5IN683DC5N6I811"},
      {Encoding::kBase32HexPad, "tf5in683dc5n6i811"},
      {Encoding::kBase36, "k2lcpzo5yikidynfl"},
      {Encoding::kBase36Upper, "K2LCPZO5YIKIDYNFL"},
      {Encoding::kBase58BTC, "z7paNL19xttacUY"},
      {Encoding::kBase64, "meWVzIG1hbmkgIQ"},
      {Encoding::kBase64Pad, "MeWVzIG1hbmkgIQ=="},
      {Encoding::kBase64URL, "ueWVzIG1hbmkgIQ"},
      {Encoding::kBase64URLPad, "UeWVzIG1hbmkgIQ=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multibase::Encode(c.base, data), c.text);
    std::string out;
    Encoding got;
    ASSERT_TRUE(multibase::Decode(c.text, &out, &got).ok()) << c.text;
    EXPECT_EQ(out, data) << c.text;
    // The optional third argument receives the encoding that the prefix named.
    EXPECT_EQ(got, c.base);
  }
  // Padded forms of a 6-byte input show the padding.
  EXPECT_EQ(multibase::Encode(Encoding::kBase32Pad, "foobar"), "cmzxw6ytboi======");
  // Two bytes fill three base64 characters, and one padding character completes the group of four.
  EXPECT_EQ(multibase::Encode(Encoding::kBase64Pad, "fo"), "MZm8=");
}

TEST(MultibaseTest, DecodeErrors) {
  struct Case {
    std::string text;
    std::string err;
  };
  // Offsets leave out the prefix: in "bmzx=" the padding character sits at 3. When a padded text
  // ends too early, the offset is where the data stops, 5 for "cmzxw6". The two base64 alphabets
  // do not mix, so '+' fails under u and '_' under m.
  const Case cases[] = {
      {"", "cannot decode multibase for zero length string"},
      {"xyz", "selected encoding not supported"},
      {"Q", "selected encoding not supported"},
      {"b1", "illegal base32 data at input byte 0"},
      {"bmzx=", "illegal base32 data at input byte 3"},
      {"BMZXW6!", "illegal base32 data at input byte 5"},
      // Line breaks are skipped and not counted.
      {"bmz\r\nx1", "illegal base32 data at input byte 3"},
      {"cmzxw6", "illegal base32 data at input byte 5"},
      {"cmzxw6ytboi======a", "illegal base32 data at input byte 16"},
      {"cm=======", "illegal base32 data at input byte 1"},
      {"v w", "illegal base32 data at input byte 0"},
      {"mZm8=", "illegal base64 data at input byte 3"},
      {"mZ", "illegal base64 data at input byte 1"},
      {"MZm8", "illegal base64 data at input byte 3"},
      {"uZm+v", "illegal base64 data at input byte 2"},
      {"m_w", "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    std::string out = "junk";
    EXPECT_EQ(multibase::Decode(c.text, &out).message(), c.err) << c.text;
  }
  std::string out;
  // Both failures are also available as named errors, so callers need not compare texts.
  EXPECT_EQ(multibase::Decode("", &out), multibase::ErrEmptyText);
  EXPECT_EQ(multibase::Decode("q", &out), multibase::ErrUnsupportedEncoding);
  // Bases with their own texts still fail.
  for (const char* bad : {"0012", "f0g", "fabc", "k!", "z0", "ZI", "zl"}) {
    EXPECT_FALSE(multibase::Decode(bad, &out).ok()) << bad;
  }
}

TEST(MultibaseTest, EitherCaseAndLineBreaks) {
  struct Case {
    std::string a, b;
  };
  // The case of the prefix does not bind the case of the data, so B may precede lower-case
  // letters. Base58 and base64 have no rows because letter case carries data there.
  const Case cases[] = {
      {"bpfsxgidnmfxgsibb", "bPFSXGIDnmfxgsibb"},
      {"bpfsxgidnmfxgsibb", "Bpfsxgid\nnmfxgsibb\r\n"},
      {"f796573206d616e692021", "F796573206D616E692021"},
      {"k2lcpzo5yikidynfl", "K2LCPZO5YIKIDYNFL"},
      {"vf5in683dc5n6i811", "Vf5IN683dc5n6i811"},
  };
  for (const Case& c : cases) {
    std::string x, y;
    ASSERT_TRUE(multibase::Decode(c.a, &x).ok());
    ASSERT_TRUE(multibase::Decode(c.b, &y).ok()) << c.b;
    EXPECT_EQ(x, y) << c.b;
  }
}

TEST(MultibaseTest, RoundTripRandom) {
  std::mt19937 rng(11);
  for (int i = 0; i < 400; i++) {
    // The length may be 0. The encoded text then still holds its prefix, without which Decode
    // would report an empty text.
    std::string data(rng() % 70, '\0');
    // Some inputs start with zero bytes, which the big-number bases keep.
    for (size_t j = 0; j < data.size(); j++) data[j] = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    for (Encoding base : kAll) {
      const std::string text = multibase::Encode(base, data);
      std::string back;
      ASSERT_TRUE(multibase::Decode(text, &back).ok()) << text;
      EXPECT_EQ(back, data) << text;
    }
  }
}

TEST(Base32Test, BlockKeyRules) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // RFC 4648 vectors without padding, then the short final groups that give
  // nothing.
  const Case cases[] = {
      {"", ""},          {"MY", "f"},          {"MZXQ", "fo"},
      {"MZXW6", "foo"},  {"MZXW6YQ", "foob"},  {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI", "foobar"},
      {"M", ""},         {"MZX", ""},          {"MZXW6Y", ""},
      {"MZXW6YTBM", "fooba"},
      {"mzxw6ytboi", "foobar"},
      {"MZXW\n6YTB\r\nOI\n", "foobar"},
  };
  for (const Case& c : cases) {
    std::string out;
    // A final group of 1, 3 or 6 characters, lengths that no encoder produces, is dropped whole
    // and without an error. "MZX" gives nothing although its 15 bits could hold a byte, and
    // "MZXW6YTBM" keeps the five bytes of its full first group.
    ASSERT_TRUE(Base32Decode(c.text, &out).ok()) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
  std::string out;
  // Without padding switched on, '=' is an ordinary illegal character. The next two errors show
  // that line breaks are not counted and that the offset runs on across groups of eight.
  EXPECT_EQ(Base32Decode("MZXW6===", &out).message(), "illegal base32 data at input byte 5");
  EXPECT_EQ(Base32Decode("\n\n0", &out).message(), "illegal base32 data at input byte 0");
  EXPECT_EQ(Base32Decode("MZXW6YTB8", &out).message(), "illegal base32 data at input byte 8");
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");
  // The two flags turn on lower case and padding; six bytes give ten characters, filled up to
  // sixteen.
  EXPECT_EQ(Base32Encode("foobar", Base32Alphabet::kStd, true, true), "mzxw6ytboi======");
  // Lengths 0 to 19 take in every remainder modulo 5, so each size of final group is compared. Six
  // bytes, for instance, are 48 bits and need 10 characters.
  for (size_t n = 0; n < 20; n++) EXPECT_EQ(Base32Encode(std::string(n, 'a')).size(), Base32EncodedLen(n));
}

}  // namespace
}  // namespace nolt
