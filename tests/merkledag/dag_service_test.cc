/*
 * Exercises reads through an offline DagService: single nodes, links and streams of many nodes.
 * Each test puts its blocks straight into the datastore, opens the service over them and then
 * reads. The datastore counts reads, which lets a test show that an answer needed no stored block.
 */
#include <gtest/gtest.h>

#include "blockkeys/block_key.h"
#include "blockstore/blockstore.h"
#include "format/counting_datastore.h"
#include "format/dag_fixtures.h"
#include "format/get_links.h"
#include "merkledag/builtin_codecs.h"
#include "merkledag/merkledag.h"
#include "merkledag/offline_dag.h"

namespace nolt::merkledag {
namespace {

using namespace nolt::dagtest;

class DagServiceTest : public testing::Test {
 protected:
  void SetUp() override { RegisterBuiltinCodecs(); }
  // Builds the read path over what is stored by now: its presence filter
  // only learns of blocks stored before it was built, or through it.
  void Open() { ASSERT_FALSE(NewOfflineDagService(ctx_, ds_, &dag_)); }
  void TearDown() override { cancel_(); }

  // Bypasses the service and checks nothing about data, so a malformed block can be stored too. An
  // Error is true when it holds a failure, hence EXPECT_FALSE for success.
  Cid Store(uint64_t codec, const std::string& data) {
    const Cid c = CidV1(codec, data);
    EXPECT_FALSE(ds_->Put(blockstore::BlockPrefix().Child(MultihashToDsKey(c.HashView())), data));
    return c;
  }

  std::shared_ptr<CountingDatastore> ds_ = std::make_shared<CountingDatastore>();
  // Must stay ahead of ctx_ and cancel_, which are initialized from it in declaration order.
  std::pair<ContextPtr, CancelFunc> cc_ = Context::WithCancel(Context::Background());
  ContextPtr ctx_ = cc_.first;
  CancelFunc cancel_ = cc_.second;
  std::shared_ptr<DagService> dag_;
};

TEST_F(DagServiceTest, GetDecodesAndReportsMissing) {
  const Cid leaf = Store(cid::kRaw, "leaf");
  const Cid node = Store(cid::kDagProtobuf, PbNode({PbLink(leaf, "l", 4)}, "d"));
  // The full field is 0a 03 'a' 'b' 'c'; the cut keeps 0a 03 'a', a length of 3 with one byte
  // left.
  const Cid bad = Store(cid::kDagProtobuf, PbBytes(1, "abc").substr(0, 3));
  Open();
  NodePtr n;
  ASSERT_FALSE(dag_->Get(ctx_, node, &n));
  ASSERT_EQ(n->Links().size(), 1u);
  EXPECT_EQ(n->Links()[0].cid, leaf);

  EXPECT_EQ(dag_->Get(ctx_, CidV0("missing"), &n), ErrNotFound);
  // This block is not stored either, yet the hash function is reported rather than ErrNotFound.
  const Cid md5 = cid::NewCidV1(cid::kRaw, multihash::Encode(multihash::kMd5, std::string(16, 'm')));
  EXPECT_EQ(dag_->Get(ctx_, md5, &n).message(),
            "failed to get block for " + md5.String() +
                ": potentially insecure hash functions not allowed");
  // A truncated dag-pb block.
  EXPECT_EQ(dag_->Get(ctx_, bad, &n).message(),
            "failed to decode Protocol Buffers: incorrectly formatted merkledag node: "
            "unmarshal failed. unexpected EOF");
}

TEST_F(DagServiceTest, IdentityAndRawLinks) {
  std::string mh;
  // An identity multihash holds the data itself, so Get can succeed with nothing stored.
  ASSERT_FALSE(multihash::Sum(CborArray({}), multihash::kIdentity, -1, &mh));
  const Cid id = cid::NewCidV1(cid::kDagCBOR, mh);
  Open();
  NodePtr n;
  ASSERT_FALSE(dag_->Get(ctx_, id, &n));
  std::vector<Link> links;
  // Raw blocks have no links, so the answer is empty and needs no fetch.
  EXPECT_FALSE(GetLinks(ctx_, *dag_, CidV1(cid::kRaw, "not stored"), &links));
  EXPECT_TRUE(links.empty());
  EXPECT_EQ(ds_->reads(), 0);
}

TEST_F(DagServiceTest, GetMany) {
  const Cid a = Store(cid::kRaw, "a"), b = Store(cid::kDagCBOR, CborUint(1));
  Open();
  NodeOptionStream s = dag_->GetMany(ctx_, {a, b, a});
  std::vector<Cid> got;
  while (auto o = s->Recv()) {
    ASSERT_FALSE(o->err) << o->err.message();
    got.push_back(o->node->Cid());
  }
  // Three CIDs were asked for, but the repeated one is delivered once.
  EXPECT_EQ(got.size(), 2u);

  s = dag_->GetMany(ctx_, {a, CidV0("missing")});
  std::vector<std::string> errors;
  while (auto o = s->Recv()) {
    if (o->err) errors.push_back(o->err.message());
  }
  // The stream reports one general error, which does not name the missing CID.
  EXPECT_EQ(errors, std::vector<std::string>{"failed to fetch all nodes"});
}

}  // namespace
}  // namespace nolt::merkledag
