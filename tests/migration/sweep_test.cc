/*
 * Runs walkPinsAndMFS over an in-memory store and checks the key pairs, the error and the console
 * lines. Each test writes blocks, pin records and a file-tree root straight into the store, then
 * calls Run, which empties the queue after the sweep has ended. The tests fix an all-or-nothing
 * rule: with no usable root, or with a pinned block that cannot be read, the sweep returns an
 * error, and the pair set stays empty where it is checked.
 */
#include "migration/sweep.h"

#include <gtest/gtest.h>

#include <set>

#include "blockkeys/block_key.h"
#include "blockkeys/multibase.h"
#include "datastore/map_datastore.h"
#include "datastore/sync/mutex_datastore.h"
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
  Cid Put(uint64_t codec, const std::string& data) {
    const Cid c = CidV1(codec, data);
    PutAs(c, data);
    return c;
  }
  // Void so that ASSERT can be used here, which Put, returning a CID, could not do. The key holds
  // only the multihash, so neither codec nor CID version affects where the block is stored.
  void PutAs(const Cid& c, const std::string& data) {
    ASSERT_FALSE(store_->Put(NewKey("/blocks").Child(MultihashToDsKey(c.HashView())), data));
  }
  Cid PbNodeOf(const std::string& tag, std::initializer_list<Cid> children) {
    std::string node;
    for (const Cid& c : children) node += PbBytes(2, PbLink(c, tag, 1));
    return Put(cid::kDagProtobuf, node + PbBytes(1, tag));
  }
  // The mode picks the index, recursive or direct, that gets the entry. With `index` false only
  // the record is written, a state that the dirty-store test needs.
  void Pin(const std::string& id, const Cid& c, pin::Mode mode, bool index = true) {
    dspinner::Pin p;
    p.Cid = c;
    p.Mode = mode;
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
  Error Run(std::set<std::string>* pairs) {
    // The sweep sends all its pairs before the first is received, so the capacity must exceed the
    // number of pairs in a test.
    Channel<Swap> swaps(1000);
    Error err = walkPinsAndMFS(&swaps, store_);
    swaps.Close();
    while (auto s = swaps.Recv()) pairs->insert(s->Old.String() + " -> " + s->New.String());
    return err;
  }
  // Builds the expected text: first the key from the full CID bytes, then the key from the
  // multihash alone. substr(1) drops the leading slash, which "/blocks/" already supplies.
  static std::string Pair(const Cid& c) {
    return "/blocks/" + NewKeyFromBinary(c.KeyString()).String().substr(1) + " -> /blocks/" +
           MultihashToDsKey(c.HashView()).String().substr(1);
  }

  std::shared_ptr<Batching> store_ = MutexWrap(NewMapDatastore());
  testing::ConsoleCapture console_;
};

// A missing root ends the sweep with ErrNotFound, and even the valid pinned block sends no pair.
TEST_F(SweepTest, NoFileTreeRoot) {
  const Cid pinned = PbNodeOf("p", {});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive);
  std::set<std::string> pairs;
  EXPECT_EQ(Run(&pairs), ErrNotFound);
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(console_.lines(), std::vector<std::string>{"ERROR: empty MFS root"});
}

TEST_F(SweepTest, RootThatIsNotACid) {
  // One byte is enough to fail: 2 is taken as the CID version, and 1 is expected.
  ASSERT_FALSE(store_->Put(NewKey(kMfsRootKey), "\x02"));
  std::set<std::string> pairs;
  Error err = Run(&pairs);
  EXPECT_EQ(err.message(), "expected 1 as the cid version number, got: 2");
  // Printed where it is found and again by the sweep.
  EXPECT_EQ(console_.Count("ERROR: expected 1 as the cid version number, got: 2 "), 2u);
}

// The set leaves out two stored blocks: `v0`, whose old and new keys are the same, and
// `direct_child`, because a direct pin covers only its own node. `missing` is in the set although
// only a link from the root names it.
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

TEST_F(SweepTest, OnlyVersionZeroBlocksSendNothing) {
  const std::string data = PbBytes(1, "root");
  const Cid root = CidV0(data);
  PutAs(root, data);
  SetRoot(root);
  std::set<std::string> pairs;
  ASSERT_FALSE(Run(&pairs));
  EXPECT_TRUE(pairs.empty());
}

// The root is complete, but the recursive pin names a block that is not stored. That fails the
// whole sweep, so the root's pair is held back too; compare the missing link below the root above,
// which is tolerated.
TEST_F(SweepTest, IncompleteSetSendsNothing) {
  const Cid root = Put(cid::kDagCBOR, CborArray({}));
  const Cid missing = CidV1(cid::kDagProtobuf, "missing");
  Pin("00000000000000000000000000000001", missing, pin::Mode::kRecursive);
  SetRoot(root);
  std::set<std::string> pairs;
  EXPECT_EQ(Run(&pairs), gc::ErrCannotFetchAllLinks);
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(console_.Count("ERROR: could not retrieve links for " + missing.String() +
                           ": merkledag: not found "),
            1u);
}

TEST_F(SweepTest, DirtyPinStoreIsRepairedFirst) {
  // A record without index entries, and a dirty marker: the repair indexes
  // it, so its DAG is swept, and the store is marked clean.
  const Cid leaf = Put(cid::kRaw, "leaf");
  const Cid pinned = PbNodeOf("pinned", {leaf});
  Pin("00000000000000000000000000000001", pinned, pin::Mode::kRecursive, /*index=*/false);
  ASSERT_FALSE(store_->Put(dspinner::DirtyKey(), std::string(1, '\1')));
  // An empty root, needed because the sweep fails without one.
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
