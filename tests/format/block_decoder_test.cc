/*
 * Checks that decoding picks a decoder by the CID's codec, that registering and passing nodes
 * through work on a separate registry, and that link lookup avoids needless fetches. Blocks come
 * from the byte-level fixtures. An Error tests true when it holds a failure, so ASSERT_FALSE means
 * success.
 */
#include "format/block_decoder.h"

#include <gtest/gtest.h>

#include "format/dag_fixtures.h"
#include "format/get_links.h"
#include "merkledag/builtin_codecs.h"
#include "merkledag/proto_node.h"

namespace nolt {
namespace {

using namespace nolt::dagtest;

class DecoderTest : public testing::Test {
 protected:
  // The default decoder is shared by the whole process, so registration is repeated before each
  // test.
  void SetUp() override { merkledag::RegisterBuiltinCodecs(); }
};

TEST_F(DecoderTest, CodecsAndUnknownCodec) {
  NodePtr node;
  const std::string pb = PbNode({PbLink(CidV0("x"), "x", 1)}, "");
  // A version-0 CID is dag-pb.
  ASSERT_FALSE(DefaultBlockDecoder().Decode(NewBlockWithCid(pb, CidV0(pb)), &node));
  EXPECT_EQ(node->Links().size(), 1u);
  EXPECT_EQ(node->Cid(), CidV0(pb));
  EXPECT_EQ(node->String(), "[Block " + CidV0(pb).String() + "]");

  ASSERT_FALSE(DefaultBlockDecoder().Decode(NewBlockWithCid("raw", CidV1(cid::kRaw, "raw")), &node));
  EXPECT_TRUE(node->Links().empty());
  EXPECT_EQ(node->RawData(), "raw");

  const std::string cbor = CborArray({CborLink(CidV0("x"))});
  ASSERT_FALSE(DefaultBlockDecoder().Decode(NewBlockWithCid(cbor, CidV1(cid::kDagCBOR, cbor)), &node));
  EXPECT_EQ(node->Links().size(), 1u);

  Error err = DefaultBlockDecoder().Decode(NewBlockWithCid("x", CidV1(0x0129, "x")), &node);
  // The message prints the codec in decimal: 0x129 is 256 + 41 = 297.
  EXPECT_EQ(err.message(), "unrecognized object type: 297");
  // Bytes that are not CBOR under the dag-cbor codec: the reader's error.
  err = DefaultBlockDecoder().Decode(NewBlockWithCid("\x1c", CidV1(cid::kDagCBOR, "\x1c")), &node);
  // 0x1c is major type 0 with the reserved length code 28, so no CBOR item can begin with it. Only
  // the prefix is compared.
  EXPECT_EQ(err.message().substr(0, 5), "cbor:");
}

TEST_F(DecoderTest, RegisterReplacesAndNodesPassThrough) {
  BlockDecoder registry;
  NodePtr node;
  const BlockPtr block = NewBlockWithCid("x", CidV1(0x300, "x"));
  // Nothing is registered yet, so an unknown codec must fail.
  EXPECT_TRUE(registry.Decode(block, &node));
  registry.Register(0x300, [](const BlockPtr&, NodePtr*) { return Error::New("first"); });
  registry.Register(0x300, [](const BlockPtr&, NodePtr*) { return Error::New("second"); });
  EXPECT_EQ(registry.Decode(block, &node).message(), "second");

  // A block that already is a node is returned as it is.
  NodePtr decoded;
  ASSERT_FALSE(DefaultBlockDecoder().Decode(NewBlockWithCid("", CidV0("")), &decoded));
  // This registry knows only 0x300, not the node's dag-pb codec, so success shows that no decoder
  // was looked up.
  ASSERT_FALSE(registry.Decode(decoded, &node));
  EXPECT_EQ(node, decoded);
}

// Counts Get calls; never finds anything.
class CountingGetter : public NodeGetter {
 public:
  Error Get(const ContextPtr&, const Cid&, NodePtr*) override {
    gets++;
    return Error::New("no such node");
  }
  NodeOptionStream GetMany(const ContextPtr&, const std::vector<Cid>&) override { return nullptr; }
  int gets = 0;
};

TEST_F(DecoderTest, GetLinksSkipsRawBlocks) {
  CountingGetter getter;
  // Starts with one entry, so that an empty result proves the list was cleared.
  std::vector<Link> links{Link{}};
  EXPECT_FALSE(GetLinks(Context::Background(), getter, CidV1(cid::kRaw, "r"), &links));
  EXPECT_TRUE(links.empty());
  // Raw blocks cannot have links, so the getter must not be asked; the dag-pb CID below costs
  // exactly one call.
  EXPECT_EQ(getter.gets, 0);
  EXPECT_EQ(GetLinks(Context::Background(), getter, CidV0("p"), &links).message(), "no such node");
  EXPECT_EQ(getter.gets, 1);
}

}  // namespace
}  // namespace nolt
