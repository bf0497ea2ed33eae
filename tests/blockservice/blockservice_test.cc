/*
 * Tests the rules for acceptable CIDs and the service that applies them before it fetches blocks.
 * The fixture stacks the service on a block store over a counting datastore, and its offline
 * exchange reads that same store, so a block is either there or not found. Single fetches report
 * refusal and absence as errors, while the batch fetch streams the blocks it has and leaves the
 * others out.
 */
#include "blockservice/blockservice.h"

#include <gtest/gtest.h>

#include "blockkeys/block_key.h"
#include "blockservice/validate_cid.h"
#include "format/counting_datastore.h"
#include "format/dag_fixtures.h"

namespace nolt::blockservice {
namespace {

using namespace nolt::dagtest;

struct Fixture {
  // Members are initialized in the order declared, so ds must come before bs, and bs before
  // service, which uses it twice.
  std::shared_ptr<CountingDatastore> ds = std::make_shared<CountingDatastore>();
  blockstore::BlockstorePtr bs = blockstore::NewBlockstore(ds);
  BlockService service{bs, std::make_shared<OfflineExchange>(bs)};

  // Writes straight to the datastore, past the service and its checks. A failed assertion here
  // leaves this helper but not the calling test.
  void Store(const Cid& c, std::string_view data) {
    ASSERT_FALSE(ds->Put(blockstore::BlockPrefix().Child(MultihashToDsKey(c.HashView())), data));
  }
};

TEST(ValidateCidTest, HashFunctionsAndLengths) {
  std::string md5, short_sha, sha1, blake, blake_short;
  ASSERT_FALSE(multihash::Sum("x", multihash::kSha2_256, 16, &short_sha));
  // Filler digests are enough, because validation sees the CID without any block data and can
  // judge just the hash code and the digest length.
  md5 = multihash::Encode(multihash::kMd5, std::string(16, 'm'));
  sha1 = multihash::Encode(multihash::kSha1, std::string(20, 's'));
  blake = multihash::Encode(0xb220, std::string(32, 'b'));
  blake_short = multihash::Encode(0xb213, std::string(19, 'b'));
  EXPECT_EQ(ValidateCid(cid::NewCidV1(cid::kRaw, md5)), ErrPossiblyInsecureHashFunction);
  EXPECT_EQ(ValidateCid(cid::NewCidV1(cid::kRaw, short_sha)), ErrBelowMinimumHashLength);
  EXPECT_EQ(ErrBelowMinimumHashLength.message(), "hashes must be at 20 least bytes long");
  EXPECT_FALSE(ValidateCid(cid::NewCidV1(cid::kRaw, sha1)));
  EXPECT_FALSE(ValidateCid(cid::NewCidV1(cid::kRaw, blake)));
  // 19 bytes is also below the minimum of 20, but the error names the hash function: that check
  // comes before the length check.
  EXPECT_EQ(ValidateCid(cid::NewCidV1(cid::kRaw, blake_short)), ErrPossiblyInsecureHashFunction);
  // Code 0 is the identity, whose digest is the data itself, so two bytes are accepted despite the
  // minimum length.
  EXPECT_FALSE(ValidateCid(cid::NewCidV1(cid::kRaw, multihash::Encode(0, "ab"))));
  EXPECT_FALSE(ValidateCid(CidV0("v0")));
}

TEST(BlockServiceTest, GetBlock) {
  Fixture f;
  const Cid here = CidV1(cid::kRaw, "here");
  f.Store(here, "here");
  BlockPtr b;
  ASSERT_FALSE(f.service.GetBlock(Context::Background(), here, &b));
  EXPECT_EQ(b->RawData(), "here");

  // Stored only under its whole-CID key: two lookups, then not found.
  const Cid old = CidV1(cid::kRaw, "old");
  ASSERT_FALSE(f.ds->Put(blockstore::BlockPrefix().Child(CidToDsKey(old)), "old"));
  const int gets = f.ds->gets;
  EXPECT_EQ(f.service.GetBlock(Context::Background(), old, &b), ErrNotFound);
  // The service's store and its exchange are both built on bs, so the lookup in either one lands
  // on the same counter.
  EXPECT_EQ(f.ds->gets, gets + 2);
  EXPECT_EQ(ErrNotFound.message(), "blockservice: key not found");

  const Cid md5 = cid::NewCidV1(cid::kRaw, multihash::Encode(multihash::kMd5, std::string(16, 'm')));
  // The refusal has its own error and is not reported as a missing block.
  EXPECT_EQ(f.service.GetBlock(Context::Background(), md5, &b), ErrPossiblyInsecureHashFunction);
}

TEST(BlockServiceTest, GetBlocksLeavesMissingOut) {
  Fixture f;
  const Cid a = CidV0("a"), b = CidV1(cid::kRaw, "b"), missing = CidV0("missing");
  f.Store(a, "a");
  f.Store(b, "b");
  const Cid md5 = cid::NewCidV1(cid::kRaw, multihash::Encode(multihash::kMd5, std::string(16, 'm')));
  BlockStream s = f.service.GetBlocks(Context::Background(), {a, missing, md5, b});
  std::vector<Cid> got;
  while (auto blk = s->Recv()) got.push_back((*blk)->Cid());
  // Comparing vectors also checks the order: blocks come in the order requested, and neither the
  // missing CID nor the refused one ends the stream early.
  EXPECT_EQ(got, (std::vector<Cid>{a, b}));
}

TEST(BlockServiceTest, CancelledGetBlocksEnds) {
  Fixture f;
  // The data "x" does not hash to these CIDs, which works here because hash-on-read is not
  // switched on.
  for (int i = 0; i < 10; i++) f.Store(CidV0(std::to_string(i)), "x");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<Cid> cids;
  for (int i = 0; i < 10; i++) cids.push_back(CidV0(std::to_string(i)));
  BlockStream s = f.service.GetBlocks(ctx, cids);
  // Receiving one block first shows that the stream was running when it is cancelled.
  ASSERT_TRUE(s->Recv());
  cancel();
  // How many blocks still arrive after the cancel is not fixed, so the loop drains them. A stream
  // that failed to end would hang here.
  while (s->Recv()) {
  }
  EXPECT_TRUE(s->closed());
}

}  // namespace
}  // namespace nolt::blockservice
