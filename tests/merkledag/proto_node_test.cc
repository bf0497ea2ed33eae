/*
 * Feeds hand-built dag-pb bytes to the block decoders and checks the nodes or the exact error
 * texts that come out. Decode puts the bytes in a block whose CID is computed from them, so
 * malformed input still reaches the parser under the right codec. In a node, field 1 is Data and
 * field 2 a link; in a link, fields 1, 2 and 3 are Hash, Name and Tsize.
 */
#include "merkledag/proto_node.h"

#include <gtest/gtest.h>

#include "format/dag_fixtures.h"
#include "merkledag/pb.h"
#include "merkledag/raw_node.h"

namespace nolt::merkledag {
namespace {

using namespace nolt::dagtest;

const char kWrap[] = "failed to decode Protocol Buffers: incorrectly formatted merkledag node: ";

Error Decode(std::string bytes, NodePtr* node) {
  // Computed before the call below, which moves bytes away.
  const Cid c = CidV1(cid::kDagProtobuf, bytes);
  return DecodeProtobufBlock(NewBlockWithCid(std::move(bytes), c), node);
}

TEST(ProtoNodeTest, LinksSortedByNameStably) {
  const Cid a1 = CidV1(cid::kRaw, "a1"), a2 = CidV1(cid::kRaw, "a2"), b = CidV0("b");
  NodePtr node;
  // On the wire b comes first and the two links named "a" follow. Sorting by name moves b to the
  // end, and a stable sort keeps a1 ahead of a2.
  ASSERT_FALSE(Decode(PbNode({PbLink(b, "b", 7), PbLink(a1, "a", 1), PbLink(a2, "a", 2)}, "dd"),
                      &node));
  const std::vector<Link> links = node->Links();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].cid, a1);
  EXPECT_EQ(links[1].cid, a2);
  EXPECT_EQ(links[2].cid, b);
  EXPECT_EQ(links[2].name, "b");
  EXPECT_EQ(links[2].size, 7u);
  EXPECT_EQ(static_cast<const ProtoNode&>(*node).Data(), "dd");
}

TEST(ProtoNodeTest, AbsentFieldsAndUnknownFields) {
  // The second argument of PbKey is the wire type: 3 and 4 open and close a group, 1 is followed
  // by 8 bytes and 5 by 4. The parser must skip each by the right amount to reach Data.
  const Cid c = CidV1(cid::kRaw, "x");
  // A link with only its hash, an unknown varint field 7, an unknown
  // group 9 holding a varint, a fixed64 and a fixed32 field; Data twice.
  std::string bytes = PbBytes(2, PbBytes(1, c.KeyString())) + PbVarint(7, 300) +
                      PbKey(9, 3) + PbVarint(1, 5) + PbKey(9, 4) + PbKey(10, 1) +
                      std::string(8, 'f') + PbKey(11, 5) + std::string(4, 'g') +
                      PbBytes(1, "first") + PbBytes(1, "last");
  NodePtr node;
  ASSERT_FALSE(Decode(bytes, &node));
  ASSERT_EQ(node->Links().size(), 1u);
  EXPECT_EQ(node->Links()[0].name, "");
  EXPECT_EQ(node->Links()[0].size, 0u);
  // When a field that is not repeated occurs twice, the last value wins, as usual in protobuf.
  EXPECT_EQ(static_cast<const ProtoNode&>(*node).Data(), "last");

  // Zero bytes are a valid message with no fields, not an error.
  ASSERT_FALSE(Decode("", &node));
  EXPECT_TRUE(node->Links().empty());
}

TEST(ProtoNodeTest, WireErrors) {
  // Each 0xff byte says that another follows, while a 64-bit varint has at most 10 bytes, so 11
  // are too many.
  const std::string overflow(11, '\xff');
  // inner is the text expected after kWrap. A key is field * 8 + wire type, so 0x0a is field 1
  // with type 2 and 0x3a is the unknown field 7 with type 2. Nine 0xff bytes and 0x01 encode 2^64
  // - 1, which is -1 as a signed length. The lone zero byte is given its size because a C string
  // would end before it. Links are numbered from 0 in the hash errors.
  struct Case {
    std::string bytes;
    std::string inner;
  } cases[] = {
      {PbBytes(1, "abc").substr(0, 3), "unmarshal failed. unexpected EOF"},
      {"\x0a", "unmarshal failed. unexpected EOF"},
      {PbVarint(1, 3), "unmarshal failed. proto: wrong wireType = 0 for field Data"},
      {PbVarint(2, 3), "unmarshal failed. proto: wrong wireType = 0 for field Links"},
      {PbKey(1, 4), "unmarshal failed. proto: PBNode: wiretype end group for non-group"},
      {std::string("\x00", 1), "unmarshal failed. proto: PBNode: illegal tag 0 (wire type 0)"},
      {"\x02", "unmarshal failed. proto: PBNode: illegal tag 0 (wire type 2)"},
      {overflow, "unmarshal failed. proto: integer overflow"},
      // Lengths far beyond the block are caught before anything is sized.
      {"\x0a" + Varint(uint64_t{1} << 40) + "abc", "unmarshal failed. unexpected EOF"},
      {PbBytes(2, "\x0a" + Varint(uint64_t{1} << 62)), "unmarshal failed. unexpected EOF"},
      {"\x3a" + Varint(uint64_t{1} << 61), "unmarshal failed. unexpected EOF"},
      {"\x0a" + std::string(9, '\xff') + "\x01",
       "unmarshal failed. proto: negative length found during unmarshaling"},
      {PbKey(7, 6), "unmarshal failed. proto: illegal wireType 6"},
      {PbKey(7, 7), "unmarshal failed. proto: illegal wireType 7"},
      {PbKey(7, 3) + PbVarint(1, 1), "unmarshal failed. unexpected EOF"},
      {PbKey(7, 1) + "abc", "unmarshal failed. unexpected EOF"},
      {PbBytes(2, PbKey(2, 4)), "unmarshal failed. proto: PBLink: wiretype end group for non-group"},
      {PbBytes(2, PbBytes(3, "x")), "unmarshal failed. proto: wrong wireType = 2 for field Tsize"},
      {PbBytes(2, PbVarint(1, 1)), "unmarshal failed. proto: wrong wireType = 0 for field Hash"},
      {PbBytes(2, PbVarint(2, 1)), "unmarshal failed. proto: wrong wireType = 0 for field Name"},
      {PbBytes(2, PbBytes(2, "name")),
       "link hash #0 is not valid multihash. varints malformed, could not reach the end"},
      {PbBytes(2, PbBytes(1, CidV0("a").KeyString())) + PbBytes(2, PbBytes(1, "\x02\x55")),
       "link hash #1 is not valid multihash. expected 1 as the cid version number, got: 2"},
  };
  for (const Case& c : cases) {
    NodePtr node;
    Error err = Decode(c.bytes, &node);
    EXPECT_EQ(err.message(), kWrap + c.inner) << testing::PrintToString(c.bytes);
  }
}

TEST(ProtoNodeTest, IllegalTagPrintsWholeKey) {
  // Field 0 with wire type 2 inside a link: the key 0x02 is printed.
  NodePtr node;
  // 0x02 splits into field 0 (2 >> 3) and wire type 2 (2 & 7). The message says PBLink because the
  // key sits inside a link; the same key at the top level is reported for PBNode.
  Error err = Decode(PbBytes(2, "\x02\x00"), &node);
  EXPECT_EQ(err.message(), std::string(kWrap) +
                               "unmarshal failed. proto: PBLink: illegal tag 0 (wire type 2)");
}

TEST(ProtoNodeTest, WrongCodec) {
  NodePtr node;
  const std::string bytes = PbNode({}, "x");
  // The bytes are a valid dag-pb node, so only the codec in the CID can cause the refusal.
  Error err = DecodeProtobufBlock(NewBlockWithCid(bytes, CidV1(cid::kRaw, bytes)), &node);
  EXPECT_EQ(err.message(), "this function can only decode protobuf nodes");
  err = DecodeRawBlock(NewBlockWithCid(bytes, CidV1(cid::kDagCBOR, bytes)), &node);
  // 113 is the decimal code of dag-cbor, the codec of the block passed in.
  EXPECT_EQ(err.message(), "raw nodes cannot be decoded from non-raw blocks: 113");
}

}  // namespace
}  // namespace nolt::merkledag
