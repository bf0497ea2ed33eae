/*
 * Drives ColoredSet over DAGs built in memory and checks which CIDs it collects, which errors it
 * reports and how many block reads it costs. A test stores blocks through the fixture, sets the
 * fake pinner's lists and calls Run, which gives ColoredSet a new offline DAG service and output
 * channel and keeps the results for comparison. The store, pinner, context and options belong to
 * the fixture, so they carry over between two runs in one test.
 */
#include "gc/gc.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "blockkeys/block_key.h"
#include "blockstore/blockstore.h"
#include "format/counting_datastore.h"
#include "format/dag_fixtures.h"
#include "merkledag/builtin_codecs.h"
#include "merkledag/offline_dag.h"

namespace nolt::gc {
namespace {

using namespace nolt::dagtest;

// Answers from the vectors and errors a test sets. A key list is filled in even when an error is
// returned with it, and there are never any internal pins.
class FakePinner : public pin::Pinner {
 public:
  Error DirectKeys(const ContextPtr&, std::vector<Cid>* keys) override {
    *keys = direct;
    return direct_err;
  }
  Error Flush(const ContextPtr&) override { return Error(); }
  Error InternalPins(const ContextPtr&, std::vector<Cid>* keys) override {
    keys->clear();
    return Error();
  }
  Error RecursiveKeys(const ContextPtr&, std::vector<Cid>* keys) override {
    *keys = recursive;
    return recursive_err;
  }
  std::vector<Cid> recursive, direct;
  Error recursive_err, direct_err;
};

class ColoredSetTest : public testing::Test {
 protected:
  void SetUp() override { merkledag::RegisterBuiltinCodecs(); }
  void TearDown() override { cancel_(); }

  Cid Put(uint64_t codec, const std::string& data) {
    const Cid c = CidV1(codec, data);
    PutAs(c, data);
    return c;
  }
  // Keys the block by its multihash alone, so CIDs that differ only in version or codec share one
  // stored block. An Error tests true when it holds a failure, hence EXPECT_FALSE for success.
  void PutAs(const Cid& c, const std::string& data) {
    EXPECT_FALSE(ds_->Put(blockstore::BlockPrefix().Child(MultihashToDsKey(c.HashView())), data));
  }
  // A dag-pb node linking to `children`.
  Cid Node(const std::string& tag, std::initializer_list<Cid> children) {
    std::string node;
    for (const Cid& c : children) node += PbBytes(2, PbLink(c, tag, 1));
    node += PbBytes(1, tag);
    return Put(cid::kDagProtobuf, node);
  }

  // Runs ColoredSet with a reader draining the output queue.
  Error Run(const std::vector<Cid>& best_effort, cid::Set* set) {
    std::shared_ptr<merkledag::DagService> dag;
    EXPECT_FALSE(merkledag::NewOfflineDagService(ctx_, ds_, &dag));
    Channel<Result> output(10);
    results_.clear();
    result_keys_.clear();
    // The reader runs beside ColoredSet because the channel was made with room for 10 results; a
    // walk that reports more needs someone taking them.
    std::thread reader([&] {
      while (auto r = output.Recv()) {
        results_.push_back(r->err.message());
        if (r->key_removed.Defined()) result_keys_.push_back(r->key_removed);
      }
    });
    Error err = ColoredSet(ctx_, pinner_, *dag, best_effort, output, set, options_);
    // Close comes before join, since the reader's loop ends only when Recv returns nothing. After
    // the join the result vectors can be read without a lock.
    output.Close();
    reader.join();
    return err;
  }

  std::shared_ptr<CountingDatastore> ds_ = std::make_shared<CountingDatastore>();
  // Declared ahead of ctx_ and cancel_, which are initialized from it in declaration order.
  std::pair<ContextPtr, CancelFunc> cc_ = Context::WithCancel(Context::Background());
  ContextPtr ctx_ = cc_.first;
  CancelFunc cancel_ = cc_.second;
  FakePinner pinner_;
  std::vector<std::string> results_;
  std::vector<Cid> result_keys_;
  ColoredSetOptions options_;
};

std::set<Cid> Members(const cid::Set& s) {
  auto keys = s.Keys();
  return std::set<Cid>(keys.begin(), keys.end());
}

TEST_F(ColoredSetTest, EmptyAndMissingBestEffortRoot) {
  cid::Set set;
  ASSERT_FALSE(Run({}, &set));
  EXPECT_EQ(set.Len(), 0u);
  const Cid root = CidV0("no file tree here");
  ASSERT_FALSE(Run({root}, &set));
  EXPECT_EQ(Members(set), std::set<Cid>{root});
  EXPECT_TRUE(results_.empty());
}

// The shared node is linked from p1, p2 and cbor but costs a single Get. raw_missing is both
// pinned and linked, and its absence goes unreported because a raw block has no links to fetch.
TEST_F(ColoredSetTest, SharedSubtreeReadOnceAndRawLeaves) {
  const Cid raw_missing = CidV1(cid::kRaw, "never stored");
  const Cid leaf = Put(cid::kRaw, "leaf");
  const Cid shared = Node("shared", {leaf, raw_missing});
  const Cid cbor = Put(cid::kDagCBOR, CborMap({CborText("s"), CborLink(shared)}));
  const Cid p1 = Node("p1", {shared}), p2 = Node("p2", {shared, cbor});
  pinner_.recursive = {p1, p2, raw_missing};
  cid::Set set;
  ASSERT_FALSE(Run({}, &set));
  EXPECT_EQ(Members(set), (std::set<Cid>{p1, p2, shared, cbor, leaf, raw_missing}));
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(ds_->gets, 4);  // p1, p2, shared, cbor; raw blocks are never read
}

// The parent is stored with a real link to child, so a walk would add child to the set and raise
// the read count above 0.
TEST_F(ColoredSetTest, DirectPinsAreNotWalked) {
  const Cid child = Node("child", {});
  const Cid parent = Node("parent", {child});
  pinner_.direct = {parent};
  cid::Set set;
  ASSERT_FALSE(Run({}, &set));
  EXPECT_EQ(Members(set), std::set<Cid>{parent});
  EXPECT_EQ(ds_->gets, 0);
}

TEST_F(ColoredSetTest, VersionsAreDistinctMembers) {
  const std::string data = PbBytes(1, "same");
  const Cid v0 = CidV0(data);
  PutAs(v0, data);
  const Cid v1 = cid::NewCidV1(cid::kDagProtobuf, v0.Hash());
  pinner_.recursive = {v0};
  cid::Set set;
  ASSERT_FALSE(Run({v1}, &set));
  EXPECT_EQ(Members(set), (std::set<Cid>{v0, v1}));
}

TEST_F(ColoredSetTest, MissingPinnedBlockFailsTheSet) {
  const Cid good = Node("good", {});
  const Cid missing = CidV0("missing");
  pinner_.recursive = {good, missing};
  cid::Set set;
  EXPECT_EQ(Run({}, &set), ErrCannotFetchAllLinks);
  // The set still holds what was reached, the missing pin included.
  EXPECT_EQ(Members(set), (std::set<Cid>{good, missing}));
  EXPECT_EQ(results_, std::vector<std::string>{"could not retrieve links for " +
                                               missing.String() + ": merkledag: not found"});
  EXPECT_EQ(result_keys_, std::vector<Cid>{missing});
}

// Neither unreadable node stops the walk: both are reported, while the leaf under fine and the
// second pin are still reached. In bad, the length byte 0x05 promises five bytes and only two
// follow; its literal is split so that "ab" is not taken as more hex digits.
TEST_F(ColoredSetTest, WalkGoesPastNodesItCannotRead) {
  // Below the pin: a node that does not decode, one whose read fails, and
  // a subtree that is fine; a second pin after them.
  const Cid bad = Put(cid::kDagProtobuf, "\x0a\x05" "ab");  // truncated field
  const Cid unreadable = Node("unreadable", {});
  ds_->fail_get_key = blockstore::BlockPrefix().Child(MultihashToDsKey(unreadable.HashView())).String();
  const Cid leaf = Node("leaf", {});
  const Cid fine = Node("fine", {leaf});
  const Cid root = Node("root", {bad, unreadable, fine});
  const Cid second = Node("second", {});
  pinner_.recursive = {root, second};
  cid::Set set;
  EXPECT_EQ(Run({}, &set), ErrCannotFetchAllLinks);
  EXPECT_EQ(Members(set), (std::set<Cid>{root, bad, unreadable, fine, leaf, second}));
  EXPECT_EQ(std::set<Cid>(result_keys_.begin(), result_keys_.end()),
            (std::set<Cid>{bad, unreadable}));
  ASSERT_EQ(results_.size(), 2u);
}

// Best effort does not excuse a block that is present but cannot be decoded. Codec 0x0129 appears
// in the message in decimal: 256 + 41 = 297.
TEST_F(ColoredSetTest, UndecodableBestEffortRoot) {
  const Cid odd = Put(0x0129, "odd");
  cid::Set set;
  EXPECT_EQ(Run({odd}, &set), ErrCannotFetchAllLinks);
  EXPECT_EQ(results_, std::vector<std::string>{"could not retrieve links for " + odd.String() +
                                               ": unrecognized object type: 297"});
}

// A raw block needs no read, yet its md5 hash is still rejected, and the message carries advice
// for the user. Exactly one result is expected although another pin follows.
TEST_F(ColoredSetTest, InsecureHashIsRewrittenOnce) {
  const Cid md5 = cid::NewCidV1(cid::kRaw, multihash::Encode(multihash::kMd5, std::string(16, 'm')));
  const Cid later = Node("later", {});
  pinner_.recursive = {md5, later};
  cid::Set set;
  EXPECT_EQ(Run({}, &set), ErrCannotFetchAllLinks);
  EXPECT_EQ(results_, std::vector<std::string>{
                          "\"potentially insecure hash functions not allowed\"\nPlease run 'nolt "
                          "pin verify' to list insecure hashes. If you want to read them, please "
                          "downgrade your noltd to 0.4.13\n"});
}

TEST_F(ColoredSetTest, ListingFailureIsReturnedAtOnce) {
  pinner_.recursive_err = Error::New("listing broke");
  cid::Set set;
  EXPECT_EQ(Run({}, &set), pinner_.recursive_err);
  EXPECT_TRUE(results_.empty());
  // Cleared before the second run; left set, it could mask the direct listing's error.
  pinner_.recursive_err = Error();
  pinner_.direct_err = Error::New("direct broke");
  EXPECT_EQ(Run({}, &set), pinner_.direct_err);
}

TEST_F(ColoredSetTest, WideDagWithAllWorkers) {
  // Three levels, 40 x 40 leaves in dag-cbor arrays, a missing subtree
  // under the best-effort root.
  std::vector<Cid> mids;
  std::set<Cid> want;
  for (int i = 0; i < 40; i++) {
    // The array head states its length up front, so exactly 40 links must follow. With i * 40 + j
    // the leaf tags run from 0 to 1599, so no two leaves share a CID.
    std::string arr = CborHead(4, 40);
    for (int j = 0; j < 40; j++) {
      const Cid leaf = Node("leaf" + std::to_string(i * 40 + j), {});
      want.insert(leaf);
      arr += CborLink(leaf);
    }
    mids.push_back(Put(cid::kDagCBOR, arr));
    want.insert(mids.back());
  }
  std::string top = CborHead(4, mids.size() + 1);
  for (const Cid& m : mids) top += CborLink(m);
  const Cid gone = CidV0("gone");
  top += CborLink(gone);
  want.insert(gone);
  const Cid root = Put(cid::kDagCBOR, top);
  want.insert(root);
  cid::Set set;
  ASSERT_FALSE(Run({root}, &set));
  EXPECT_EQ(Members(set), want);
  // Each stored block is read once; "gone" is read at most once (never
  // when the presence filter is filled by then, and its absence is cached).
  EXPECT_GE(ds_->gets, 1 + 40 + 1600);
  EXPECT_LE(ds_->gets, 1 + 40 + 1600 + 1);
}

TEST_F(ColoredSetTest, EightReadersHandEveryMemberOnOnce) {
  // A wide dag-pb tree, several pins sharing parts of it, 8 readers: each
  // member reaches the hook exactly once, direct pins included.
  std::vector<Cid> mids;
  std::set<Cid> want;
  for (int i = 0; i < 30; i++) {
    std::vector<Cid> leaves;
    std::string node;
    for (int j = 0; j < 50; j++) {
      leaves.push_back(Node("leaf" + std::to_string(i * 50 + j), {}));
      node += PbBytes(2, PbLink(leaves.back(), "l", 1));
      want.insert(leaves.back());
    }
    mids.push_back(Put(cid::kDagProtobuf, node + PbBytes(1, "mid" + std::to_string(i))));
    want.insert(mids.back());
  }
  std::string top;
  for (const Cid& m : mids) top += PbBytes(2, PbLink(m, "m", 1));
  const Cid root = Put(cid::kDagProtobuf, top);
  want.insert(root);
  // mids[3] and mids[17] are also reached from root, and so is the direct pin mids[5], so
  // duplicates arise from both kinds of pin.
  pinner_.recursive = {root, mids[3], mids[17]};
  pinner_.direct = {mids[5], Node("direct only", {})};
  want.insert(pinner_.direct.back());
  std::mutex mu;
  std::map<Cid, int> seen;
  options_.concurrency = 8;
  // The hook may run on several reader threads at once, so mu guards the map.
  options_.on_member = [&](const Cid& c) {
    std::lock_guard<std::mutex> l(mu);
    seen[c]++;
    return Error();
  };
  cid::Set set;
  ASSERT_FALSE(Run({}, &set));
  EXPECT_EQ(Members(set), want);
  ASSERT_EQ(seen.size(), want.size());
  for (const auto& [c, n] : seen) EXPECT_EQ(n, 1) << c.String();
  // 1500 leaves, 30 mids, the root and the direct-only node make 1532 members and 1531 reads. This
  // is checked before the second run, which adds to the same counter.
  EXPECT_EQ(ds_->gets, static_cast<int>(want.size()) - 1);  // the direct pin is not read

  // Without a set of the caller's, the hook sees the same members once each.
  seen.clear();
  ASSERT_FALSE(Run({}, nullptr));
  ASSERT_EQ(seen.size(), want.size());
  for (const auto& [c, n] : seen) EXPECT_EQ(n, 1) << c.String();
}

// The hook's own error comes back instead of ErrCannotFetchAllLinks, and nothing is sent to the
// output.
TEST_F(ColoredSetTest, HookFailureEndsEverything) {
  pinner_.recursive = {Node("a", {Node("b", {})})};
  pinner_.direct = {Node("c", {})};
  options_.on_member = [](const Cid&) { return Error::New("queue gone"); };
  cid::Set set;
  EXPECT_EQ(Run({}, &set).message(), "queue gone");
  EXPECT_TRUE(results_.empty());
}

TEST_F(ColoredSetTest, CancelledContext) {
  pinner_.recursive = {Node("x", {})};
  // Cancelled before the run starts and again in TearDown, so cancel_ must tolerate a second call.
  cancel_();
  cid::Set set;
  EXPECT_EQ(Run({}, &set), ErrCanceled);
}

}  // namespace
}  // namespace nolt::gc
