#include "blockstore/blockstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/task_group.h"

#include "blockkeys/block_key.h"
#include "blockstore/arc_cache.h"
#include "blockstore/bloom_cache.h"
#include "blockstore/bloom_filter.h"
#include "blockstore/caching.h"
#include "blockstore/idstore.h"
#include "blockstore/siphash.h"
#include "blockstore/two_queue_cache.h"
#include "format/counting_datastore.h"
#include "format/dag_fixtures.h"

namespace nolt::blockstore {
namespace {

using namespace nolt::dagtest;

// Stores `data` the way a version-12 repository does: under its multihash.
void Store(Datastore& ds, const Cid& c, std::string_view data) {
  ASSERT_FALSE(ds.Put(BlockPrefix().Child(MultihashToDsKey(c.HashView())), data));
}

TEST(BlockstoreTest, KeyedByMultihash) {
  auto ds = std::make_shared<CountingDatastore>();
  BlockstorePtr bs = NewBlockstore(ds);
  // Both CIDs hold the sha2-256 multihash of "node", so the single Store below serves them both.
  const Cid v1 = CidV1(cid::kDagProtobuf, "node"), v0 = CidV0("node");
  Store(*ds, v1, "node");
  BlockPtr b;
  ASSERT_FALSE(bs->Get(v1, &b));
  EXPECT_EQ(b->Cid(), v1);
  ASSERT_FALSE(bs->Get(v0, &b));
  // The block carries the CID that was asked for, not the one it was stored with.
  EXPECT_EQ(b->Cid(), v0);
  EXPECT_EQ(b->RawData(), "node");
  int64_t size = 0;
  ASSERT_FALSE(bs->GetSize(v1, &size));
  EXPECT_EQ(size, 4);

  // Stored only under its whole-CID key: not seen.
  const Cid only_v1 = CidV1(cid::kRaw, "old");
  ASSERT_FALSE(ds->Put(BlockPrefix().Child(CidToDsKey(only_v1)), "old"));
  EXPECT_EQ(bs->Get(only_v1, &b), ErrNotFound);
  EXPECT_EQ(bs->GetSize(only_v1, &size), ErrNotFound);
  // The failed call overwrote the 4 left from before: -1 marks a size that is not known.
  EXPECT_EQ(size, -1);
  // Starts as true so that the later false proves the call wrote it. Other tests here preset their
  // flags in the same way.
  bool has = true;
  ASSERT_FALSE(bs->Has(only_v1, &has));
  EXPECT_FALSE(has);
  EXPECT_EQ(bs->Get(Cid(), &b), ErrNotFound);

  // Put skips a present key.
  const int puts = ds->puts;
  ASSERT_FALSE(bs->Put(NewBlockWithCid("node", v0)));
  EXPECT_EQ(ds->puts, puts);
  // One block of this batch is new and one is already present; the batch must still store the new
  // one.
  ASSERT_FALSE(bs->PutMany({NewBlockWithCid("a", CidV0("a")), NewBlockWithCid("node", v1)}));
  ASSERT_FALSE(bs->Has(CidV0("a"), &has));
  EXPECT_TRUE(has);

  // Hash-on-read recomputes the CID with the requested prefix.
  Store(*ds, CidV0("lie"), "truth");
  // The bytes "truth" sit under the hash of "lie", which shows just when the data is hashed again.
  // The honest block v0 still reads without error.
  bs->HashOnRead(true);
  EXPECT_EQ(bs->Get(CidV0("lie"), &b), ErrHashMismatch);
  EXPECT_FALSE(bs->Get(v0, &b));
}

TEST(BlockstoreTest, AllKeysChanSkipsBadKeys) {
  auto ds = std::make_shared<CountingDatastore>();
  Store(*ds, CidV0("a"), "a");
  Store(*ds, CidV1(cid::kRaw, "b"), "b");
  // Two keys that must not come out of the listing: one under the block prefix that is not valid
  // base32, and one outside the prefix.
  ASSERT_FALSE(ds->Put(NewKey("/blocks/not-base32!"), "x"));
  ASSERT_FALSE(ds->Put(NewKey("/other/CIQA"), "x"));
  BlockstorePtr bs = NewBlockstore(ds);
  CidStream keys;
  ASSERT_FALSE(bs->AllKeysChan(Context::Background(), &keys));
  std::set<std::string> got;
  while (auto c = keys->Recv()) {
    // A stored key holds the multihash alone, so the original CID version and codec are lost and
    // the listing returns raw CIDs, even for "a", which was stored by a version 0 CID.
    EXPECT_EQ(c->Type(), cid::kRaw);
    got.insert(c->Hash());
  }
  EXPECT_EQ(got, (std::set<std::string>{Sha256("a"), Sha256("b")}));
}

TEST(BlockstoreTest, AllKeysChanReportsAListingThatEndsEarly) {
  // A store whose listing ends with an error after some keys, at the start
  // and in the middle: the stream ends, and says it is not the whole store.
  for (int after : {0, 1, 2}) {
    SCOPED_TRACE(after);
    auto ds = std::make_shared<CountingDatastore>();
    for (const char* d : {"a", "b", "c"}) Store(*ds, CidV0(d), d);
    // The listing delivers this many keys and then fails. With 0 the stream ends without a key,
    // and just Err tells that apart from an empty store.
    ds->query_error_after = after;
    CidStream keys;
    // Starting the listing succeeds even though it will fail later. The temporary pointer to the
    // store is gone after this statement, so the stream must itself keep alive what it still
    // reads.
    ASSERT_FALSE(NewBlockstore(ds)->AllKeysChan(Context::Background(), &keys));
    int got = 0;
    while (keys->Recv()) got++;
    EXPECT_EQ(got, after);
    // Err is asked after Recv has returned nothing, since the failure comes behind the keys
    // already delivered.
    EXPECT_EQ(keys->Err().message(), "directory read failed");
  }
  // A complete listing ends with success.
  auto ds = std::make_shared<CountingDatastore>();
  Store(*ds, CidV0("a"), "a");
  CidStream keys;
  ASSERT_FALSE(NewBlockstore(ds)->AllKeysChan(Context::Background(), &keys));
  while (keys->Recv()) {
  }
  EXPECT_FALSE(keys->Err());
}

TEST(BloomCacheTest, IncompleteListingBuildsNoFilter) {
  auto ds = std::make_shared<CountingDatastore>();
  const Cid listed = CidV0("listed"), unlisted = CidV0("unlisted");
  Store(*ds, listed, "listed");
  Store(*ds, unlisted, "unlisted");
  // One of the two blocks is listed before the failure. A filter built from that half would call
  // the other block absent although it is stored.
  ds->query_error_after = 1;
  auto bloom = std::make_shared<BloomCache>(Context::Background(), NewBlockstore(ds), 4096, 3);
  EXPECT_EQ(bloom->WaitFill().message(),
            "listing the stored blocks failed: directory read failed");
  EXPECT_FALSE(bloom->Active());
  // Whichever block the listing missed, the store still answers for it.
  for (const Cid& c : {listed, unlisted}) {
    bool has = false;
    ASSERT_FALSE(bloom->Has(c, &has));
    EXPECT_TRUE(has);
    BlockPtr b;
    ASSERT_FALSE(bloom->Get(c, &b));
  }
  // Two Has calls and two Get calls, and each reached the datastore: without an active filter
  // nothing is answered early.
  EXPECT_EQ(ds->hases, 2);
  EXPECT_EQ(ds->gets, 2);
}

TEST(IdStoreTest, IdentityFromTheCid) {
  auto ds = std::make_shared<CountingDatastore>();
  auto bs = std::make_shared<IdStore>(NewBlockstore(ds));
  std::string mh;
  // The identity "hash" of the data is the data, so the CID built from it carries the whole block.
  ASSERT_FALSE(multihash::Sum("inline", multihash::kIdentity, -1, &mh));
  const Cid id = cid::NewCidV1(cid::kRaw, mh);
  BlockPtr b;
  ASSERT_FALSE(bs->Get(id, &b));
  EXPECT_EQ(b->RawData(), "inline");
  bool has = false;
  ASSERT_FALSE(bs->Has(id, &has));
  EXPECT_TRUE(has);
  int64_t size = 0;
  ASSERT_FALSE(bs->GetSize(id, &size));
  EXPECT_EQ(size, 6);
  ASSERT_FALSE(bs->Put(b));
  ASSERT_FALSE(bs->DeleteBlock(id));
  // The content, presence and size came from the CID, and the Put wrote nothing, so the datastore
  // saw neither a read nor a put.
  EXPECT_EQ(ds->reads() + ds->puts, 0);
  // A sha2-256 CID passes to the store.
  EXPECT_EQ(bs->Get(CidV0("x"), &b), ErrNotFound);
  EXPECT_EQ(ds->gets, 1);
}

TEST(ArcCacheTest, RemembersPresenceAndSize) {
  auto ds = std::make_shared<CountingDatastore>();
  auto arc = std::make_shared<ArcCache>(NewBlockstore(ds), 16);
  const Cid here = CidV0("here"), gone = CidV0("gone");
  Store(*ds, here, "here");
  BlockPtr b;
  EXPECT_EQ(arc->Get(gone, &b), ErrNotFound);
  EXPECT_EQ(arc->Get(gone, &b), ErrNotFound);
  bool has = true;
  ASSERT_FALSE(arc->Has(gone, &has));
  EXPECT_FALSE(has);
  int64_t size;
  EXPECT_EQ(arc->GetSize(gone, &size), ErrNotFound);
  EXPECT_EQ(size, -1);
  // The first Get went below and recorded the absence. The second Get, Has and GetSize were
  // answered from that record.
  EXPECT_EQ(ds->reads(), 1);

  ASSERT_FALSE(arc->Has(here, &has));  // caches a flag without a size
  EXPECT_TRUE(has);
  ASSERT_FALSE(arc->GetSize(here, &size));  // asks below for the size
  EXPECT_EQ(size, 4);
  ASSERT_FALSE(arc->GetSize(here, &size));
  // One read from before, one for Has and one for the first GetSize make 3; the second GetSize
  // finds the size cached and adds none.
  EXPECT_EQ(ds->reads(), 3);
  ASSERT_FALSE(arc->Get(here, &b));  // block data is never cached
  EXPECT_EQ(ds->reads(), 4);

  // Deleting an absent block succeeds at once; deleting caches absence.
  ASSERT_FALSE(arc->DeleteBlock(gone));
  ASSERT_FALSE(arc->DeleteBlock(here));
  ASSERT_FALSE(arc->Has(here, &has));
  EXPECT_FALSE(has);
  // Still 4: neither the two deletes nor the Has after them had to read.
  EXPECT_EQ(ds->reads(), 4);
}

TEST(TwoQueueCacheTest, BoundedWithGhosts) {
  TwoQueueCache<int> c(8);  // 2 recent, 4 ghosts
  // Far more keys than the capacity, each seen once, must leave the cache full but not over its
  // bound.
  for (int i = 0; i < 100; i++) c.Add(std::to_string(i), i);
  EXPECT_EQ(c.Len(), 8u);
  // A key seen twice survives a stream of new keys.
  c.Add("hot", 1);
  // This second use is what moves "hot" out of the queue for recent keys, where the next hundred
  // additions would push it out.
  ASSERT_TRUE(c.Get("hot"));
  for (int i = 100; i < 200; i++) c.Add(std::to_string(i), i);
  EXPECT_TRUE(c.Get("hot"));
  // "150" was added once and 49 newer keys followed, more than the cache can hold. "199" is the
  // newest and still there.
  EXPECT_FALSE(c.Get("150"));
  EXPECT_TRUE(c.Get("199"));
  c.Remove("hot");
  EXPECT_FALSE(c.Get("hot"));
  EXPECT_LE(c.Len(), 8u);
}

TEST(BloomFilterTest, SizesAndNoFalseNegatives) {
  // Sizes are rounded up to a power of two with a floor of 512 bits: 1 gives 512, 4194304 = 2^22
  // stays, and one more gives 2^23.
  EXPECT_EQ(BloomFilter(1, 7).bits(), 512u);
  EXPECT_EQ(BloomFilter(4194304, 7).bits(), 4194304u);
  EXPECT_EQ(BloomFilter(4194305, 7).bits(), 8388608u);
  BloomFilter f(4194304, 7);
  int false_positives = 0;
  for (int i = 0; i < 10000; i++) f.Add(Sha256(std::to_string(i)));
  for (int i = 0; i < 10000; i++) EXPECT_TRUE(f.Has(Sha256(std::to_string(i))));
  // These keys were not added, so a hit is a false positive. At most 70000 of 4194304 bits are
  // set, under 2 percent, and a hit needs seven set bits, so the bound of 10 is loose.
  for (int i = 10000; i < 20000; i++) false_positives += f.Has(Sha256(std::to_string(i)));
  EXPECT_LT(false_positives, 10);
}

TEST(SipHashTest, ReferenceVector) {
  // The reference vector of the algorithm's authors: key 00..0f, message
  // 00..0e.
  std::string msg;
  for (int i = 0; i < 15; i++) msg += static_cast<char>(i);
  // The 16 key bytes are passed as two little-endian words, so bytes 00 to 07 become
  // 0x0706050403020100.
  EXPECT_EQ(SipHash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(SipHash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);
}

TEST(BloomCacheTest, AbsentWithoutReadsAfterFill) {
  auto ds = std::make_shared<CountingDatastore>();
  const Cid here = CidV0("here");
  Store(*ds, here, "here");
  BlockstorePtr cached;
  ASSERT_FALSE(CachedBlockstore(Context::Background(), NewBlockstore(ds), CacheOpts(), &cached));
  // With default options the bloom layer is the outermost one, so the returned pointer can be cast
  // to it.
  auto* bloom = dynamic_cast<BloomCache*>(cached.get());
  ASSERT_NE(bloom, nullptr);
  ASSERT_FALSE(bloom->WaitFill());
  EXPECT_TRUE(bloom->Active());
  // Taken after the fill, so that just the lookups below can change the count.
  const int reads = ds->reads();
  bool has = true;
  ASSERT_FALSE(cached->Has(CidV0("never stored"), &has));
  EXPECT_FALSE(has);
  BlockPtr b;
  EXPECT_EQ(cached->Get(CidV1(cid::kRaw, "never stored"), &b), ErrNotFound);
  EXPECT_EQ(ds->reads(), reads);
  // A stored block is found, under any CID of its multihash.
  ASSERT_FALSE(cached->Get(cid::NewCidV1(cid::kDagProtobuf, here.Hash()), &b));
  // A block put after the fill is found too.
  ASSERT_FALSE(cached->Put(NewBlockWithCid("new", CidV0("new"))));
  // The Put has to add its key to the filter as well; otherwise this lookup would be answered as
  // absent without asking the store.
  ASSERT_FALSE(cached->Has(CidV0("new"), &has));
  EXPECT_TRUE(has);
}

TEST(BloomCacheTest, FailedFillStaysInactive) {
  auto ds = std::make_shared<CountingDatastore>();
  // Here the listing cannot even start, unlike query_error_after, where it starts and breaks off.
  // The two cases have different error texts.
  ds->fail_queries = true;
  auto bloom = std::make_shared<BloomCache>(Context::Background(), NewBlockstore(ds), 4096, 3);
  EXPECT_EQ(bloom->WaitFill().message(),
            "AllKeysChan failed in bloomcache rebuild with: query refused");
  EXPECT_FALSE(bloom->Active());
  bool has = true;
  ASSERT_FALSE(bloom->Has(CidV0("x"), &has));
  EXPECT_FALSE(has);
  // The inactive filter passed the question on, so this "absent" comes from the datastore.
  EXPECT_EQ(ds->hases, 1);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the cache is built, so the fill cannot complete. Even over an empty store
  // this must not count as a finished, active filter.
  cancel();
  auto stopped = std::make_shared<BloomCache>(ctx, NewBlockstore(std::make_shared<CountingDatastore>()), 4096, 3);
  EXPECT_EQ(stopped->WaitFill(), ErrCanceled);
  EXPECT_FALSE(stopped->Active());
}

// A store whose key listing sends `sent` and then hangs until its context
// ends, as a long listing of a large store does.
class HangingListing final : public Blockstore {
 public:
  explicit HangingListing(std::vector<Cid> sent) : sent_(std::move(sent)) {}
  ~HangingListing() override { (void)tasks_.Wait(); }  // the producer ends with its context
  Error Get(const Cid&, BlockPtr*) override { return ErrNotFound; }
  Error Has(const Cid&, bool* has) override {
    hases++;
    *has = true;
    return Error();
  }
  Error GetSize(const Cid&, int64_t* size) override {
    *size = -1;
    return ErrNotFound;
  }
  Error Put(const BlockPtr&) override { return Error(); }
  Error PutMany(const std::vector<BlockPtr>&) override { return Error(); }
  Error DeleteBlock(const Cid&) override { return Error(); }
  Error AllKeysChan(const ContextPtr& ctx, CidStream* out) override {
    auto listing = std::make_shared<CidListing>(1);
    *out = listing;
    tasks_.Go([this, ctx, listing] {
      for (const Cid& c : sent_) {
        if (!listing->Send(c, ctx.get())) break;
      }
      ctx->Wait();
      listing->End(ctx->Err());
    });
    return Error();
  }
  void HashOnRead(bool) override {}

  std::atomic<int> hases{0};

 private:
  std::vector<Cid> sent_;
  TaskGroup tasks_;
};

TEST(BloomCacheTest, StopFillEndsAnUnfinishedFillOrReportsAnEndedOne) {
  // Unfinished: StopFill returns at once (no wait for the listing), with
  // success, and the filter stays out of the way.
  auto below = std::make_shared<HangingListing>(std::vector<Cid>{CidV0("a"), CidV0("b")});
  auto bloom = std::make_shared<BloomCache>(Context::Background(), below, 4096, 3);
  EXPECT_FALSE(bloom->StopFill());
  EXPECT_FALSE(bloom->Active());
  bool has = false;
  ASSERT_FALSE(bloom->Has(CidV0("never listed"), &has));
  EXPECT_TRUE(has);
  EXPECT_EQ(below->hases.load(), 1);

  // Ended with a failure before the stop: the failure is the answer.
  auto ds = std::make_shared<CountingDatastore>();
  ds->fail_queries = true;
  auto failed = std::make_shared<BloomCache>(Context::Background(), NewBlockstore(ds), 4096, 3);
  (void)failed->WaitFill();  // let it end first; the answer is asked below
  EXPECT_EQ(failed->StopFill().message(),
            "AllKeysChan failed in bloomcache rebuild with: query refused");

  // Ended with success: success, and the filter is active.
  auto full = std::make_shared<BloomCache>(
      Context::Background(), NewBlockstore(std::make_shared<CountingDatastore>()), 4096, 3);
  ASSERT_FALSE(full->WaitFill());
  EXPECT_FALSE(full->StopFill());
  EXPECT_TRUE(full->Active());
}

TEST(CachedBlockstoreTest, Options) {
  BlockstorePtr bs = NewBlockstore(std::make_shared<CountingDatastore>()), out;
  CacheOpts o;
  o.has_arc_cache_size = -1;
  EXPECT_EQ(CachedBlockstore(Context::Background(), bs, o, &out).message(),
            "all options for cache need to be greater than zero");
  o = CacheOpts();
  o.has_bloom_filter_hashes = 0;
  EXPECT_EQ(CachedBlockstore(Context::Background(), bs, o, &out).message(),
            "bloom filter hash count can't be 0 when there is size set");
  o = CacheOpts();
  o.has_bloom_filter_size = 0;
  ASSERT_FALSE(CachedBlockstore(Context::Background(), bs, o, &out));
  EXPECT_NE(dynamic_cast<ArcCache*>(out.get()), nullptr);
  o.has_arc_cache_size = 0;
  ASSERT_FALSE(CachedBlockstore(Context::Background(), bs, o, &out));
  EXPECT_EQ(out, bs);
}

}  // namespace
}  // namespace nolt::blockstore
