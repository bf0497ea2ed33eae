/*
 * Seeds a counting datastore with hand-written pin records, index entries and a dirty marker,
 * opens a pinner over it, and checks what opening and listing do. The marker decides the path: the
 * byte 1 makes opening rebuild the CID indexes from the records and then store 0, while a missing
 * or different marker leaves the indexes as they stand. Listings answer from the indexes, so a
 * test can make indexes and records disagree and see which one wins. The last two tests drive the
 * indexer and the record decoder directly, without a pinner.
 */
#include "pinner/dspinner/dspinner.h"

#include <gtest/gtest.h>

#include <set>

#include "blockkeys/multibase.h"
#include "cbornode/cbor_reader.h"
#include "format/counting_datastore.h"
#include "format/dag_fixtures.h"
#include "pinner/dsindex/indexer.h"
#include "pinner/dspinner/pin_record.h"

namespace nolt::dspinner {
namespace {

using namespace nolt::dagtest;

// Index keys carry binary CID bytes and ids that may start with "/". The URL-safe alphabet has no
// "/", so an encoded part stays a single path segment.
std::string B64(std::string_view s) { return multibase::Encode(multibase::Encoding::kBase64URL, s); }

class PinnerTest : public testing::Test {
 protected:
  // An index entry as written at pin creation ("/" + id) or by a repair.
  void Index(const char* index, std::string_view key, const std::string& id, bool slash) {
    // The value is empty: the key alone ties a CID or name to a pin id. The slash is added before
    // encoding, so the two forms of one id give two different keys.
    ASSERT_FALSE(ds_->Put(
        RawKey("/pins/index/" + std::string(index) + "/" + B64(key) + "/" + B64(slash ? "/" + id : id)),
        ""));
  }
  // Writes the record only, no index entry, so that a test chooses how far the two agree. The id
  // goes into the key.
  void Record(const std::string& id, const Cid& c, pin::Mode mode, std::string name = "") {
    Pin p;
    p.cid = c;
    p.mode = mode;
    p.name = std::move(name);
    ASSERT_FALSE(ds_->Put(RawKey("/pins/pin/" + id), EncodePin(p)));
  }
  void Marker(char byte) { ASSERT_FALSE(ds_->Put(DirtyKey(), std::string(1, byte))); }

  // All keys below /pins/index.
  std::set<std::string> IndexKeys() {
    // Keys are enough, since index entries have empty values. The result is a set, so comparisons
    // don't depend on the order of the query.
    query::Query q;
    q.prefix = "/pins/index";
    q.keys_only = true;
    query::ResultsPtr r;
    // EXPECT, not ASSERT: gtest's fatal assertions can't be used in a function that returns a
    // value.
    EXPECT_FALSE(ds_->Query(q, &r));
    std::vector<query::Entry> es;
    EXPECT_FALSE(r->Rest(&es));
    std::set<std::string> keys;
    for (auto& e : es) keys.insert(e.key);
    return keys;
  }
  std::string MarkerValue() {
    std::string v;
    EXPECT_FALSE(ds_->Get(DirtyKey(), &v));
    return v;
  }
  // An Error converts to true on failure, so ASSERT_FALSE(Open()) means that opening worked. The
  // datastore outlives the pinner, so a second call sees what the first one left behind.
  Error Open() { return New(ctx_, ds_, nullptr, &pinner_); }
  // The set folds duplicates: a CID pinned under two ids counts once here.
  std::set<Cid> Recursive() {
    std::vector<Cid> keys;
    EXPECT_FALSE(pinner_->RecursiveKeys(ctx_, &keys));
    return std::set<Cid>(keys.begin(), keys.end());
  }
  std::set<Cid> Direct() {
    std::vector<Cid> keys;
    EXPECT_FALSE(pinner_->DirectKeys(ctx_, &keys));
    return std::set<Cid>(keys.begin(), keys.end());
  }

  const std::string id1 = "0123456789abcdef0123456789abcdef";
  const std::string id2 = "fedcba9876543210fedcba9876543210";
  const std::string id3 = "00000000000000000000000000000003";
  // One version 0 CID and two of version 1 with different codecs, so both binary forms pass
  // through the index keys.
  const Cid a = CidV0("a"), b = CidV1(cid::kDagCBOR, "b"), c = CidV1(cid::kRaw, "c");
  ContextPtr ctx_ = Context::Background();
  std::shared_ptr<CountingDatastore> ds_ = std::make_shared<CountingDatastore>();
  std::shared_ptr<pin::Pinner> pinner_;
};

// With no marker stored, opening costs a single get and neither writes nor queries.
TEST_F(PinnerTest, CleanStoreReadsOnlyTheMarkerAndTheIndexes) {
  Record(id1, a, pin::Mode::kRecursive);
  Index("cidRindex", a.KeyString(), id1, true);
  Index("cidRindex", a.KeyString(), id2, false);  // a second pin of a; no record
  Index("cidRindex", b.KeyString(), id3, true);   // stale: clean stores trust indexes
  Index("cidDindex", a.KeyString(), id1, true);   // disagrees with the record's mode
  // Seeding goes through the same datastore, so the count is taken just before Open().
  const int puts = ds_->puts;
  ASSERT_FALSE(Open());
  EXPECT_EQ(ds_->gets, 1);
  EXPECT_EQ(ds_->puts, puts);
  EXPECT_EQ(ds_->queries, 0);
  // a has one entry of each id form and b has no record at all, yet both CIDs are listed.
  EXPECT_EQ(Recursive(), (std::set<Cid>{a, b}));
  EXPECT_EQ(Direct(), std::set<Cid>{a});
  // Starts out filled, so that an empty result proves the call cleared the vector.
  std::vector<Cid> internal{a};
  EXPECT_FALSE(pinner_->InternalPins(ctx_, &internal));
  EXPECT_TRUE(internal.empty());
}

// Only the byte 1 asks for a repair. The entry for a has no record, so its survival shows that
// none ran.
TEST_F(PinnerTest, MarkersOtherThanOneAreClean) {
  for (char m : {'\0', '\2'}) {
    Marker(m);
    Index("cidRindex", a.KeyString(), id1, true);  // no record: would be dropped by a repair
    ASSERT_FALSE(Open());
    EXPECT_EQ(ds_->syncs, 0);
    EXPECT_EQ(Recursive(), std::set<Cid>{a});
  }
  // A marker of length zero must not make opening fail.
  ASSERT_FALSE(ds_->Put(DirtyKey(), ""));
  EXPECT_FALSE(Open());
}

// The entries already have the bare form that a repair writes, so the rebuild finds nothing to add
// or delete. The marker must still go from 1 to 0, with at least one sync.
TEST_F(PinnerTest, RepairWithAgreeingIndexesOnlyMarksClean) {
  Record(id1, a, pin::Mode::kRecursive, "named");
  Record(id2, b, pin::Mode::kDirect);
  Index("cidRindex", a.KeyString(), id1, false);
  Index("cidDindex", b.KeyString(), id2, false);
  Index("nameIndex", "named", id1, false);
  Marker(1);
  const std::set<std::string> before = IndexKeys();
  ASSERT_FALSE(Open());
  EXPECT_EQ(IndexKeys(), before);
  EXPECT_EQ(MarkerValue(), std::string(1, '\0'));
  EXPECT_GE(ds_->syncs, 1);
  EXPECT_EQ(Recursive(), std::set<Cid>{a});
  EXPECT_EQ(Direct(), std::set<Cid>{b});
}

TEST_F(PinnerTest, RepairDropsStaleAndRewritesSlashForms) {
  Record(id1, a, pin::Mode::kRecursive);
  Record(id2, b, pin::Mode::kDirect);
  Index("cidRindex", a.KeyString(), id1, true);   // slash form: rewritten bare
  Index("cidRindex", c.KeyString(), id3, false);  // no record: deleted
  Index("cidDindex", b.KeyString(), id2, true);
  Index("nameIndex", "stale", id3, false);        // no pin has a name: untouched
  Marker(1);
  ASSERT_FALSE(Open());
  // Four entries go in and three remain: a and b with bare ids, and the name entry. The entry for
  // c is gone because no record has id3.
  const std::set<std::string> want{
      "/pins/index/cidRindex/" + B64(a.KeyString()) + "/" + B64(id1),
      "/pins/index/cidDindex/" + B64(b.KeyString()) + "/" + B64(id2),
      "/pins/index/nameIndex/" + B64("stale") + "/" + B64(id3),
  };
  EXPECT_EQ(IndexKeys(), want);
  EXPECT_EQ(MarkerValue(), std::string(1, '\0'));
  EXPECT_EQ(Recursive(), std::set<Cid>{a});
}

// With no records at all the repair deletes nothing, so even an entry without a record stays; the
// marker is cleared all the same.
TEST_F(PinnerTest, RepairWithoutRecordsLeavesIndexes) {
  Index("cidRindex", c.KeyString(), id3, false);
  Marker(1);
  ASSERT_FALSE(Open());
  EXPECT_EQ(IndexKeys().size(), 1u);
  EXPECT_EQ(MarkerValue(), std::string(1, '\0'));
}

// The blocks share one datastore and build on each other: records and the marker left by one are
// the starting point of the next.
TEST_F(PinnerTest, OpenFailures) {
  {
    ds_->fail_gets = true;
    EXPECT_EQ(Open().message(), "cannot load dirty flag: get refused");
    ds_->fail_gets = false;
  }
  {
    // A record with an extra key: nothing is written.
    std::string rec = EncodePin(Pin{"", a, {}, pin::Mode::kRecursive, ""});
    // 0xa3 is the CBOR header of a map with three pairs; the new count brings the pair appended
    // below inside the map.
    rec[0] = static_cast<char>(0xa3);
    rec += CborText("extra") + CborUint(1);
    ASSERT_FALSE(ds_->Put(RawKey("/pins/pin/" + id1), rec));
    Marker(1);
    const int puts = ds_->puts;
    EXPECT_EQ(Open().message(), "cannot load pins: cbor: unknown field \"extra\" in pin record");
    // The marker stays at 1 after the failure, so the next opening tries the repair again.
    EXPECT_EQ(ds_->puts, puts);
    EXPECT_EQ(MarkerValue(), std::string(1, '\1'));
  }
  {
    // A record whose metadata holds more items than a reader accepts: the
    // error names the record.
    std::string rec = EncodePin(Pin{"", a, {}, pin::Mode::kRecursive, ""});
    rec[0] = static_cast<char>(0xa3);
    // Builds "metadata" as a map of one pair, "m" to an array whose header announces kMaxItems
    // elements.
    rec += CborText("metadata") + CborHead(5, 1) + CborText("m") +
           CborHead(4, cbornode::kMaxItems);
    // A zero byte is the CBOR integer 0, so this fills the array completely. The input is well
    // formed, and only the number of items is too high.
    rec += std::string(cbornode::kMaxItems, '\0');
    ASSERT_FALSE(ds_->Put(RawKey("/pins/pin/" + id1), rec));
    Marker(1);
    Error err = Open();
    EXPECT_TRUE(err.message().starts_with("cannot load pins: pin record /pins/pin/" + id1 +
                                          ": cbor: too many items"))
        << err.message();
  }
  {
    // Replaces the malformed record under the same key, so loading passes and the failure comes
    // from the sync. The marker is still 1 from the block before.
    Record(id1, a, pin::Mode::kRecursive);
    ds_->fail_syncs = true;
    EXPECT_EQ(Open().message(), "cannot rebuild indexes: cannot sync pin state: sync refused");
    EXPECT_EQ(MarkerValue(), std::string(1, '\1'));
    ds_->fail_syncs = false;
  }
  {
    // The earlier attempt added the recursive entry (changes stay); a new
    // direct pin needs an addition.
    Record(id2, b, pin::Mode::kDirect);
    ds_->fail_puts = true;
    EXPECT_EQ(Open().message(), "cannot rebuild indexes: cannot sync indexes: put refused");
    ds_->fail_puts = false;
  }
}

TEST_F(PinnerTest, ListingErrors) {
  // The store is empty and clean when opened; the bad keys are added afterwards, since listings
  // read the index when called.
  ASSERT_FALSE(Open());
  // "!" is no multibase prefix. In the place of the CID it gives "cannot decode index"; in the
  // place of the id, further down, "cannot decode key".
  ASSERT_FALSE(ds_->Put(RawKey("/pins/index/cidRindex/!bad/" + B64(id1)), ""));
  std::vector<Cid> keys;
  EXPECT_EQ(pinner_->RecursiveKeys(ctx_, &keys).message(),
            "cannot decode index: selected encoding not supported");
  ASSERT_FALSE(ds_->Put(RawKey("/pins/index/cidDindex/" + B64(a.KeyString()) + "/!bad"), ""));
  EXPECT_EQ(pinner_->DirectKeys(ctx_, &keys).message(),
            "cannot decode key: selected encoding not supported");
  // Removed so that its error can't hide the next one: an entry that decodes well but whose bytes
  // are no CID.
  ASSERT_FALSE(ds_->Delete(RawKey("/pins/index/cidRindex/!bad/" + B64(id1))));
  Index("cidRindex", "\x02", id1, false);
  EXPECT_EQ(pinner_->RecursiveKeys(ctx_, &keys).message(),
            "expected 1 as the cid version number, got: 2");
}

TEST(IndexerTest, EmptyPartsAreRefused) {
  auto ds = std::make_shared<CountingDatastore>();
  dsindex::Indexer idx(ds, NewKey("/idx"));
  const ContextPtr ctx = Context::Background();
  EXPECT_EQ(idx.Add(ctx, "", "v"), dsindex::ErrEmptyKey);
  EXPECT_EQ(idx.Add(ctx, "k", ""), dsindex::ErrEmptyValue);
  EXPECT_EQ(idx.Delete(ctx, "", "v").message(), "key is empty");
  EXPECT_EQ(idx.Delete(ctx, "k", "").message(), "value is empty");
  // The empty parts are refused before anything reaches the datastore.
  EXPECT_EQ(ds->puts, 0);
  ASSERT_FALSE(idx.Add(ctx, "k1", "v1"));
  ASSERT_FALSE(idx.Add(ctx, "k2", "v2"));
  std::vector<std::string> seen;
  // Given a key, ForEach visits only that key's entries, so k1 must not show up.
  ASSERT_FALSE(idx.ForEach(ctx, "k2", [&](const std::string& k, const std::string& v) {
    seen.push_back(k + "=" + v);
    return true;
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"k2=v2"});
}

TEST(PinRecordTest, StrictDecoding) {
  const Cid a = CidV0("a");
  // Metadata values are handed over as encoded CBOR and must come back from the round trip
  // unchanged.
  Pin in{"", a, {{"b", CborUint(2)}, {"a", CborText("x")}}, pin::Mode::kDirect, "name"};
  Pin out;
  ASSERT_FALSE(DecodePin(EncodePin(in), &out));
  EXPECT_EQ(out.cid, a);
  EXPECT_EQ(out.mode, pin::Mode::kDirect);
  EXPECT_EQ(out.name, "name");
  EXPECT_EQ(out.metadata, in.metadata);

  // Without "mode" a record is recursive.
  Pin bare;
  ASSERT_FALSE(DecodePin(CborMap({CborText("cid"), CborBytes(a.KeyString())}), &bare));
  EXPECT_EQ(bare.mode, pin::Mode::kRecursive);

  // Each map holds one pair, so only the rule under test can fail; a wrong type is reported even
  // where "cid" is missing. Field names match by exact case, which makes "Cid" unknown. The byte 2
  // passes as a byte string and is then refused by the CID parser, hence no "cbor:" prefix.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {CborArray({}), "cbor: pin record is not a map"},
      {CborMap({CborText("cid"), CborText("x")}), "cbor: pin record \"cid\" is not a byte string"},
      {CborMap({CborText("cid"), CborBytes("\x02")}), "expected 1 as the cid version number, got: 2"},
      {CborMap({CborText("mode"), CborText("0")}), "cbor: pin record \"mode\" is not an integer"},
      {CborMap({CborText("name"), CborUint(1)}), "cbor: pin record \"name\" is not a text string"},
      {CborMap({CborText("metadata"), CborUint(1)}), "cbor: pin record \"metadata\" is not a map"},
      {CborMap({CborText("Cid"), CborBytes(a.KeyString())}), "cbor: unknown field \"Cid\" in pin record"},
  };
  for (const Case& c : cases) {
    Pin p;
    EXPECT_EQ(DecodePin(c.bytes, &p).message(), c.text);
  }
}

}  // namespace
}  // namespace nolt::dspinner
