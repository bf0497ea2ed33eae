/*
 * Checks the decoding of dag-cbor blocks at two levels. The CborNodeTest cases wrap bytes in a
 * block through Decode and look at the resulting node's links or at the error. The CborReaderTest
 * cases call ReadCbor directly and look at the flat token list under it. Inputs come from the
 * fixture's Cbor helpers, or from raw bytes where an encoding has to be malformed or of indefinite
 * length.
 */
#include "cbornode/node.h"

#include <gtest/gtest.h>

#include "cbornode/cbor_reader.h"
#include "format/dag_fixtures.h"

namespace nolt::cbornode {
namespace {

using namespace nolt::dagtest;

// Wraps the bytes in a block whose CID matches them. The CID is computed in a statement of its own
// because `bytes` is moved away in the next one.
Error Decode(std::string bytes, NodePtr* node) {
  const Cid c = CidV1(cid::kDagCBOR, bytes);
  return DecodeBlock(NewBlockWithCid(std::move(bytes), c), node);
}

TEST(CborNodeTest, LinksDepthFirst) {
  const Cid a = CidV1(cid::kRaw, "a"), b = CidV0("b"), c = CidV1(cid::kDagCBOR, "c");
  // The links sit at different depths: two in an array, one in a nested map. They are expected in
  // the order of the bytes, with the integer and the map keys adding none.
  const std::string bytes =
      CborMap({CborText("list"), CborArray({CborLink(a), CborLink(b)}), CborText("inner"),
               CborMap({CborText("x"), CborLink(c), CborText("n"), CborUint(1)})});
  NodePtr node;
  ASSERT_FALSE(Decode(bytes, &node));
  const std::vector<Link> links = node->Links();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].cid, a);
  EXPECT_EQ(links[1].cid, b);
  EXPECT_EQ(links[2].cid, c);
  EXPECT_EQ(links[2].name, "");
  EXPECT_EQ(node->RawData(), bytes);
}

TEST(CborNodeTest, SameLinkTwiceAndAllValueKinds) {
  const Cid a = CidV1(cid::kRaw, "a");
  // Indefinite array and text, negative int, floats, bool, null, empty
  // containers and the same link twice.
  const std::string bytes = "\x9f" + CborLink(a) + "\x7f" + CborText("ab") + CborText("c") +
                            "\xff\x20\xf9\x3c\x00\xfb" + std::string(8, '\0') + "\xf5\xf6\x80\xa0" +
                            CborLink(a) + "\xff";
  NodePtr node;
  ASSERT_FALSE(Decode(bytes, &node)) << Decode(bytes, &node).message();
  // Links are not merged: a CID that occurs twice gives two entries.
  ASSERT_EQ(node->Links().size(), 2u);
  EXPECT_EQ(node->Links()[1].cid, a);
}

TEST(CborNodeTest, StrictRules) {
  const Cid a = CidV1(cid::kRaw, "a");
  // Inside tag 42 a link is a zero byte followed by the binary CID. The cases below break one part
  // of that at a time: no bytes, another first byte, a bad CID, text instead of bytes.
  const std::string link_bytes = std::string(1, '\0') + a.KeyString();
  // The bytes 0x1c and 0xfc both have 28 in their low five bits, a value CBOR reserves. The
  // shortened array keeps its head, which promises two items, and just the first of them.
  struct Case {
    std::string bytes;
    std::string text;  // expected beginning of the error
  } cases[] = {
      {"\x1c", "cbor: malformed data"},
      {"\xfc", "cbor: malformed data"},
      {"", "cbor: unexpected end of data"},
      {CborArray({CborUint(1), CborUint(2)}).substr(0, 2), "cbor: unexpected end of data"},
      {CborTag(1, CborUint(5)), "cbor: tag 1 is not allowed"},
      {CborTag(42, CborTag(42, CborBytes(link_bytes))), "cbor: more than one tag on one item"},
      {CborArray({"\xf7"}), "cbor: undefined is not allowed"},
      {CborMap({CborUint(1), CborUint(2)}), "cbor: map key is not a text string"},
      {CborMap({CborBytes("k"), CborUint(2)}), "cbor: map key is not a text string"},
      {CborMap({CborText("k"), CborUint(1), CborText("k"), CborUint(2)}),
       "cbor: repeated map key \"k\""},
      {"\xff", "cbor: unexpected break"},
      {"\xbf" + CborText("k") + "\xff", "cbor: map ends between a key and its value"},
      {"\x5f" + CborText("x") + "\xff", "cbor: indefinite string holds a chunk of another type"},
      {"\x5f\x01\xff", "cbor: indefinite string holds a non-string chunk"},
      {CborTag(42, CborBytes("")), "link value was empty"},
      {CborTag(42, CborBytes("\x01" + a.KeyString())), "invalid multibase on WEFT link"},
      {CborTag(42, CborBytes(std::string(1, '\0') + "\x02")), "link value should have been bytes"},
      {CborTag(42, CborText("x")), "link value should have been bytes"},
  };
  for (const Case& c : cases) {
    NodePtr node;
    Error err = Decode(c.bytes, &node);
    // Only the beginning is compared, since a message may go on with details after it.
    EXPECT_EQ(err.message().substr(0, c.text.size()), c.text) << err.message();
  }
}

TEST(CborNodeTest, ItemCountIsBounded) {
  // Definite and indefinite arrays with one item more than allowed, and a
  // head that declares far more items than the block holds.
  std::string many = CborHead(4, kMaxItems);
  // Each zero byte is the integer 0, a complete item. With the array itself that makes kMaxItems +
  // 1.
  for (size_t i = 0; i < kMaxItems; i++) many += '\0';
  // Swaps the definite head for the indefinite start 0x9f and adds the break 0xff, so the limit
  // has to be found by counting and not from a declared length.
  std::string many_indefinite = "\x9f" + many.substr(CborHead(4, kMaxItems).size()) + "\xff";
  NodePtr node;
  for (const std::string& bytes : {many, many_indefinite}) {
    // The same CID that Decode computes, needed because the message names the node.
    const Cid c = CidV1(cid::kDagCBOR, bytes);
    Error err = Decode(bytes, &node);
    EXPECT_TRUE(Is(err, ErrTooManyItems)) << err.message();
    EXPECT_TRUE(err.message().starts_with("dag-cbor node " + c.String() + ": cbor: too many items"))
        << err.message();
  }
  // One item fewer than the limit (the array itself is one) decodes.
  std::string fits = CborHead(4, kMaxItems - 1);
  // Runs kMaxItems - 1 times, matching the count in the head.
  for (size_t i = 0; i + 1 < kMaxItems; i++) fits += '\0';
  EXPECT_FALSE(Decode(fits, &node));
  // An array of 2^62 items in a few bytes is input that ends early.
  EXPECT_TRUE(Decode(CborHead(4, uint64_t{1} << 62), &node).message().starts_with(
      "cbor: unexpected end of data"));
  // A byte string declaring 1 TiB likewise, without allocating it.
  EXPECT_TRUE(Decode(CborHead(2, uint64_t{1} << 40) + "abc", &node).message().starts_with(
      "cbor: unexpected end of data"));
}

TEST(CborReaderTest, NestingDeepAndTrailingData) {
  // 200000 nested one-element arrays: no native recursion.
  std::string deep(200000, '\x81');
  deep += CborUint(7);
  std::vector<Token> tokens;
  ASSERT_FALSE(ReadCbor(deep, &tokens));
  // One token for each of the 200000 arrays and one for the innermost 7.
  EXPECT_EQ(tokens.size(), 200001u);
  // `next` is the index just past an item and all it contains, so for the outermost item it is the
  // token count.
  EXPECT_EQ(tokens[0].next, tokens.size());

  // A huge claimed length fails on the missing input, without allocating.
  EXPECT_TRUE(ReadCbor("\x9b\x7f\xff\xff\xff\xff\xff\xff\xff", &tokens));
  // The same for a map. An entry is two items, so 2^63 - 1 entries mean 2^64 - 2 items, barely
  // within 64 unsigned bits.
  EXPECT_TRUE(ReadCbor("\xbb\x7f\xff\xff\xff\xff\xff\xff\xff", &tokens));

  size_t used = 0;
  // Given `used`, the reader accepts data after the first item and reports how many bytes that
  // item took; the integer 1 takes one.
  ASSERT_FALSE(ReadCbor(CborUint(1) + "junk", &tokens, &used));
  EXPECT_EQ(used, 1u);
}

TEST(CborReaderTest, TokenSpans) {
  const std::string inner = CborMap({CborText("a"), CborUint(1)});
  const std::string bytes = CborArray({inner, CborText("z")});
  std::vector<Token> tokens;
  ASSERT_FALSE(ReadCbor(bytes, &tokens));
  // Tokens are in the order of the bytes: array, map, "a", 1, "z".
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[1].kind, Token::Kind::kMap);
  // A map's value counts its pairs, not its keys and values separately.
  EXPECT_EQ(tokens[1].value, 1u);
  EXPECT_EQ(tokens[1].begin, 1u);
  // `begin` and `end` are byte offsets: the array head is byte 0 and the map's four bytes are 1 to
  // 4, so `end` is 5, one past the last.
  EXPECT_EQ(tokens[1].end, 1 + inner.size());
  // `next` is a token index instead: skipping the map and its two children, 1 to 3, leads to "z"
  // at 4.
  EXPECT_EQ(tokens[1].next, 4u);
  EXPECT_EQ(tokens[4].str, "z");
}

}  // namespace
}  // namespace nolt::cbornode
