/*
 * Runs WalkPinsAndFileTree over an in-memory store and checks the key pairs it sends, the error it
 * returns and the lines it prints. A test stores its blocks children first, since a node holds its
 * children's CIDs, then writes pins and perhaps a file-tree root, and mostly calls Run, which
 * collects the pairs from a queue. Two wrapper stores control how the listing of the blocks
 * behaves next to the walk's reads. An Error is true when set, so EXPECT_FALSE on one means
 * success.
 */
#include "migration/sweep/sweep.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "blockkeys/block_key.h"
#include "blockkeys/multibase.h"
#include "datastore/map_datastore.h"
#include "datastore/sync/mutex_datastore.h"
#include "format/counting_datastore.h"
#include "format/dag_fixtures.h"
#include "gc/gc.h"
#include "migration/fixture.h"
#include "pinner/dspinner/dspinner.h"
#include "pinner/dspinner/pin_record.h"

namespace nolt::migration {
namespace {

using namespace nolt::dagtest;

class SweepTest : public ::testing::Test {
 protected:
  // Returns the CID, so a DAG can be built from its leaves up. The write is left to PutAs because
  // gtest's ASSERT macros work only in functions that return void.
  Cid Put(uint64_t codec, const std::string& data) {
    const Cid c = CidV1(codec, data);
    PutAs(c, data);
    return c;
  }
  // Stores the block only under its multihash key, never under the old key that the sweep should
  // send.
  void PutAs(const Cid& c, const std::string& data) {
    ASSERT_FALSE(store_->Put(NewKey("/blocks").Child(MultihashToDsKey(c.HashView())), data));
  }
  // The links (field 2) go before the data (field 1), as in canonical dag-pb. The tag is also the
  // data, so nodes with equal children but different tags get different CIDs.
  Cid PbNodeOf(const std::string& tag, std::initializer_list<Cid> children) {
    std::string node;
    for (const Cid& c : children) node += PbBytes(2, PbLink(c, tag, 1));
    return Put(cid::kDagProtobuf, node + PbBytes(1, tag));
  }
  // Writes the pin store's keys by hand: the record under its id and, unless `index` is false, an
  // index entry leading from the CID to the id. Both are part of the entry's key, so its value is
  // empty.
  void Pin(const std::string& id, const Cid& c, pin::Mode mode, bool index = true) {
    dspinner::Pin p;
    p.cid = c;
    p.mode = mode;
    ASSERT_FALSE(store_->Put(RawKey("/pins/pin/" + id), dspinner::EncodePin(p)));
    if (!index) return;
    const char* idx = mode == pin::Mode::kRecursive ? "cidRindex" : "cidDindex";
    ASSERT_FALSE(store_->Put(
        RawKey(std::string("/pins/index/") + idx + "/" +
               multibase::Encode(multibase::Encoding::kBase64URL, c.KeyString()) + "/" +
               multibase::Encode(multibase::Encoding::kBase64URL, "/" + id)),
        ""));
  }
  void SetRoot(const Cid& c) { ASSERT_FALSE(store_->Put(NewKey(kMfsRootKey), c.KeyString())); }

  // Runs the sweep and returns the pairs it sent, as "old -> new" texts.
  Error Run(std::set<std::string>* pairs, const SweepOptions& options = SweepOptions()) {
    // Nothing receives until the sweep has returned, so the queue needs room for all pairs of a
    // test. Close lets the loop below end once the queue is drained. The set hides order and
    // repeated pairs.
    Channel<Swap> swaps(1000);
    Error err = WalkPinsAndFileTree(Context::Background(), &swaps, store_, options);
    swaps.Close();
    while (auto s = swaps.Recv()) pairs->insert(s->old_key.String() + " -> " + s->new_key.String());
    return err;
  }
  // The old key encodes the whole CID, the new one only its multihash.
  static std::string Pair(const Cid& c) {
    return "/blocks/" + NewKeyFromBinary(c.KeyString()).String().substr(1) + " -> /blocks/" +
           MultihashToDsKey(c.HashView()).String().substr(1);
  }

  // Behind a mutex because the sweep lists the blocks while the walk reads them.
  std::shared_ptr<Batching> store_ = MutexWrap(NewMapDatastore());
  testing::ConsoleCapture console_;
};

TEST_F(SweepTest, NoFileTreeRootStillWalksThePins) {
  const Cid leaf = Put(cid::kRaw, "leaf");
  const Cid pinned = PbNodeOf("p", {leaf});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  std::set<std::string> pairs;
  EXPECT_FALSE(Run(&pairs));
  EXPECT_EQ(pairs, (std::set<std::string>{Pair(pinned), Pair(leaf)}));
  EXPECT_EQ(console_.lines(), std::vector<std::string>{"ERROR: empty MFS root"});
}

// The single byte 2 is read as an unsupported CID version. Unlike a missing root, a root that
// cannot be read makes the sweep incomplete.
TEST_F(SweepTest, RootThatIsNotACid) {
  ASSERT_FALSE(store_->Put(NewKey(kMfsRootKey), "\x02"));
  const Cid pinned = PbNodeOf("p", {});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  std::set<std::string> pairs;
  Error err = Run(&pairs);
  EXPECT_TRUE(Is(err, ErrIncompleteSweep)) << err.message();
  // Printed where it is found and again by the sweep; the pins are walked.
  EXPECT_EQ(console_.Count("ERROR: expected 1 as the cid version number, got: 2 "), 2u);
  EXPECT_EQ(pairs, std::set<std::string>{Pair(pinned)});
}

// `raw` is reached from the pin and from the root, `v0` gives no pair, and `direct` gives its own
// pair but not its child's. `missing` gives a pair although it is not stored, and below the
// file-tree root that causes neither an error nor a line.
TEST_F(SweepTest, PinsAndFileTreeGiveVersionOnePairs) {
  const Cid raw = Put(cid::kRaw, "leaf");
  const std::string v0_data = PbBytes(1, "v0 leaf");
  const Cid v0 = CidV0(v0_data);
  PutAs(v0, v0_data);
  const Cid pinned = PbNodeOf("pinned", {raw, v0});
  const Cid direct_child = PbNodeOf("child of a direct pin", {});
  const Cid direct = PbNodeOf("direct", {direct_child});
  const Cid missing = CidV1(cid::kDagCBOR, "not stored");
  const Cid root = Put(cid::kDagCBOR, CborMap({CborText("a"), CborLink(missing),
                                               CborText("b"), CborLink(raw)}));
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  Pin("00000000000000000000000000000002", direct, pin::Mode::kDirect);
  SetRoot(root);
  std::set<std::string> pairs;
  ASSERT_FALSE(Run(&pairs));
  EXPECT_EQ(pairs, (std::set<std::string>{Pair(pinned), Pair(raw), Pair(direct), Pair(root),
                                          Pair(missing)}));
  EXPECT_EQ(console_.lines(), std::vector<std::string>{"MFS Root: " + root.String()});
}

// The binary form of a version 0 CID is its bare multihash, so the old and new keys would be equal
// and there is nothing to restore.
TEST_F(SweepTest, OnlyVersionZeroBlocksSendNothing) {
  const std::string data = PbBytes(1, "root");
  const Cid root = CidV0(data);
  PutAs(root, data);
  SetRoot(root);
  std::set<std::string> pairs;
  ASSERT_FALSE(Run(&pairs));
  EXPECT_TRUE(pairs.empty());
}

TEST_F(SweepTest, UndecodableNodeInAPinnedDag) {
  // A pinned DAG with one node that does not decode: every block that can
  // be reached past it is sent; the sweep is incomplete unless allowed,
  // and the lines are the same either way.
  const Cid leaf = Put(cid::kRaw, "leaf");
  // 0x0a opens field 1 and 0x05 promises five bytes, but only two follow. The literal is split
  // because "ab" would otherwise be read as more hex digits of the escape.
  const Cid bad = Put(cid::kDagProtobuf, "\x0a\x05" "ab");
  const Cid fine = PbNodeOf("fine", {leaf});
  const Cid pinned = PbNodeOf("pinned", {bad, fine});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  SetRoot(Put(cid::kDagCBOR, CborArray({})));
  const std::set<std::string> want{Pair(pinned), Pair(bad), Pair(fine), Pair(leaf),
                                   Pair(CidV1(cid::kDagCBOR, CborArray({})))};
  const std::string line = "ERROR: could not retrieve links for " + bad.String() +
                           ": failed to decode Protocol Buffers: incorrectly formatted merkledag "
                           "node: unmarshal failed. unexpected EOF ";

  std::set<std::string> pairs;
  Error err = Run(&pairs);
  EXPECT_TRUE(Is(err, ErrIncompleteSweep)) << err.message();
  EXPECT_NE(err.message().find(": 1 block could not be walked;"), std::string::npos) << err.message();
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(console_.Count(line), 1u) << console_.text();
  const std::vector<std::string> lines = console_.lines();

  testing::ConsoleCapture again;
  pairs.clear();
  SweepOptions allow;
  allow.allow_incomplete = true;
  EXPECT_FALSE(Run(&pairs, allow));
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(again.lines(), lines);
}

// None of the 25 children is stored, yet each gives a pair, which makes 26 with the pinned node.
// The closing line counts 5, so 20 are named; these numbers must change together with
// kMaxUnwalkedLines.
TEST_F(SweepTest, ManyUnwalkableNodesAreNamedUpToALimit) {
  std::vector<Cid> children;
  for (int i = 0; i < 25; i++) children.push_back(CidV1(cid::kDagProtobuf, "gone" + std::to_string(i)));
  std::string node;
  for (const Cid& c : children) node += PbBytes(2, PbLink(c, "x", 1));
  const Cid pinned = Put(cid::kDagProtobuf, node);
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  std::set<std::string> pairs;
  Error err = Run(&pairs);
  EXPECT_TRUE(Is(err, ErrIncompleteSweep));
  EXPECT_EQ(pairs.size(), 26u);
  EXPECT_EQ(console_.CountEnding(": merkledag: not found "), kMaxUnwalkedLines);
  EXPECT_EQ(console_.Count("ERROR: 5 more blocks could not be walked"), 1u) << console_.text();
}

// A store whose listing of the blocks fails at once, and whose blocks can
// be read only after that failure: the walk cannot end before the fill of
// the presence filter has failed.
class FailedListingFirst final : public dagtest::CountingDatastore {
 public:
  explicit FailedListingFirst(std::shared_ptr<Batching> child)
      : CountingDatastore(std::move(child)) {}
  // For the blocks, Query itself succeeds and the error arrives as the first result. Other
  // prefixes, such as the pins, pass through.
  Error Query(const query::Query& q, query::ResultsPtr* r) override {
    if (!q.prefix.starts_with("/blocks")) return CountingDatastore::Query(q, r);
    *r = query::ResultsFromIterator(
        q,
        [this](query::Result* out) {
          {
            // The flag changes under the lock that Get waits with, so the wake-up cannot fall
            // between Get's check and its wait.
            std::lock_guard<std::mutex> l(mu_);
            failed_ = true;
          }
          cv_.notify_all();
          *out = query::Result(Error::New("directory read failed"));
          return true;
        });
    return Error();
  }
  // Holds back block reads until failed_ is set. It is never reset, so later reads pass at once,
  // but a sweep that never listed the blocks would hang here.
  Error Get(const Key& k, std::string* v) override {
    if (k.String().starts_with("/blocks/")) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return failed_; });
    }
    return CountingDatastore::Get(k, v);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool failed_ = false;
};

TEST_F(SweepTest, IncompleteListingOfTheStoreFailsTheSweep) {
  const Cid pinned = PbNodeOf("p", {});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  store_ = std::make_shared<FailedListingFirst>(store_);
  std::set<std::string> pairs;
  Error err = Run(&pairs);
  EXPECT_TRUE(Is(err, ErrIncompleteSweep)) << err.message();
  // The walk read the store itself and still found the pinned block.
  EXPECT_EQ(pairs, std::set<std::string>{Pair(pinned)});
  EXPECT_EQ(console_.Count("ERROR: listing the stored blocks failed: directory read failed "), 1u)
      << console_.text();
}

// A store whose listing of the blocks never ends by itself: it names one
// block over and over. Only after `bound` names does it fail, so that a
// sweep that waits for the listing fails instead of hanging.
class EndlessListing final : public dagtest::CountingDatastore {
 public:
  EndlessListing(std::shared_ptr<Batching> child, Key name, int64_t bound)
      : CountingDatastore(std::move(child)), name_(std::move(name)), bound_(bound) {}
  // Each listing gets its own countdown from bound_. With a bound of 2, the first two calls name
  // the block and later ones give the error.
  Error Query(const query::Query& q, query::ResultsPtr* r) override {
    if (!q.prefix.starts_with("/blocks")) return CountingDatastore::Query(q, r);
    auto left = std::make_shared<int64_t>(bound_);
    *r = query::ResultsFromIterator(q, [this, left](query::Result* out) {
      if ((*left)-- <= 0) {
        *out = query::Result(Error::New("the listing was waited for"));
      } else {
        *out = query::Result(query::Entry(name_.String(), ""));
      }
      return true;
    });
    return Error();
  }

 private:
  const Key name_;
  const int64_t bound_;
};

TEST_F(SweepTest, WalkThatEndsFirstDoesNotWaitForTheFilterFill) {
  const Cid leaf = Put(cid::kRaw, "leaf");
  const Cid pinned = PbNodeOf("p", {leaf});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  // 20 << 20 is 20971520 names, far more work than a walk of two blocks. Only the leaf is ever
  // named, so reaching it through the pinned node shows that a block not yet listed is still read.
  store_ = std::make_shared<EndlessListing>(
      store_, NewKey("/blocks").Child(MultihashToDsKey(leaf.HashView())), int64_t{20} << 20);
  std::set<std::string> pairs;
  EXPECT_FALSE(Run(&pairs)) << console_.text();
  EXPECT_EQ(pairs, (std::set<std::string>{Pair(pinned), Pair(leaf)}));
  EXPECT_EQ(console_.lines(), std::vector<std::string>{"ERROR: empty MFS root"});
}

// Calls the sweep directly because Run would open its own queue. The closed queue must give an
// error but no line; the one line is about the root left unset here.
TEST_F(SweepTest, ClosedPairQueueEndsTheSweepQuietly) {
  const Cid pinned = PbNodeOf("p", {PbNodeOf("c", {})});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  Channel<Swap> swaps(1);
  swaps.Close();
  EXPECT_TRUE(WalkPinsAndFileTree(Context::Background(), &swaps, store_, SweepOptions()));
  EXPECT_EQ(console_.lines(), std::vector<std::string>{"ERROR: empty MFS root"});
}

// The run's context: once it is done the walk ends, without lines for
// what the interrupted reads could not walk, and the error says why.
TEST_F(SweepTest, CancelledContextEndsTheSweepQuietly) {
  const Cid pinned = PbNodeOf("p", {PbNodeOf("c", {})});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelling before the start keeps timing out of the result. The root is still looked up, as
  // its line shows.
  cancel();
  Channel<Swap> swaps(1000);
  Error err = WalkPinsAndFileTree(ctx, &swaps, store_, SweepOptions());
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  EXPECT_FALSE(Is(err, ErrIncompleteSweep));
  EXPECT_EQ(console_.lines(), std::vector<std::string>{"ERROR: empty MFS root"});
}

TEST_F(SweepTest, DirtyPinStoreIsRepairedFirst) {
  // A record without index entries, and a dirty marker: the repair indexes
  // it, so its DAG is swept, and the store is marked clean.
  const Cid leaf = Put(cid::kRaw, "leaf");
  const Cid pinned = PbNodeOf("pinned", {leaf});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive, /*index=*/false);
  // The marker is a single byte, 1 here and 0 after the repair.
  ASSERT_FALSE(store_->Put(dspinner::DirtyKey(), std::string(1, '\1')));
  SetRoot(Put(cid::kDagCBOR, CborArray({})));
  std::set<std::string> pairs;
  ASSERT_FALSE(Run(&pairs));
  EXPECT_TRUE(pairs.contains(Pair(pinned)));
  EXPECT_TRUE(pairs.contains(Pair(leaf)));
  std::string marker;
  ASSERT_FALSE(store_->Get(dspinner::DirtyKey(), &marker));
  EXPECT_EQ(marker, std::string(1, '\0'));
}

}  // namespace
}  // namespace nolt::migration
