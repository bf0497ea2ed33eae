/*
 * Puts keys into an ObservedStore, lists one prefix of it with ScanQuery and checks the backup
 * lines, the counters and the console output. The fixture's Scan does the whole trip: it opens a
 * fresh file, scans through a BufferedWriter, flushes, then reads the file back. Failures come in
 * two kinds: a bad result inside a running query, which lets the rest be listed, and a query that
 * cannot start, which ends the scan at once.
 */
#include "migration/scan/scan_query.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "migration/blocks.h"
#include "migration/fixture.h"
#include "migration/backup/backup_file.h"
#include "migration/backup/buffered_writer.h"
#include "migration/common/errors.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::CidV0;
using testing::CidV1;
using testing::ConsoleCapture;
using testing::ObservedStore;
using testing::TempDir;
using testing::V11Key;

// Scans through the query stack.
class ScanQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_shared<ObservedStore>(); }

  // Scans `prefix` into a new backup file; `*found` gets its lines, sorted.
  Error Scan(const std::string& prefix, uint64_t* count, std::vector<std::string>* found) {
    // A new directory for each call, so the lines read back come from this scan alone even when a
    // test scans several times. Declared before the descriptor, it is also destroyed after it.
    TempDir dir;
    const std::string path = dir.File(kBackupFile);
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), path);
    BufferedWriter w(&f, kBackupBufferSize);
    ScanOptions o;
    o.store = store_;
    o.ctx = Context::Background();
    o.workers = workers_;
    PrefixFound got;
    // The nullptr means that no keys are listed from an earlier run. Every version-1 key is
    // therefore appended, which is why the two counters must agree below.
    Error err = ScanQuery(o, NewKey(prefix), &w, nullptr, &got);
    // Must come before the file is read, or lines still in the buffer would be missing. It runs
    // after a failed scan too, since such a scan still has lines to show.
    EXPECT_FALSE(w.Flush());
    *count = got.version1;
    EXPECT_EQ(got.lines.appended, got.version1);
    std::vector<std::string> lines;
    std::istringstream in(dir.Read(kBackupFile));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Sorted so that the tests do not depend on the order in which the store returns its keys.
    std::sort(lines.begin(), lines.end());
    *found = std::move(lines);
    return err;
  }

  int64_t workers_ = 1;  // the query takes one task whatever the number
  std::shared_ptr<ObservedStore> store_;
};

TEST_F(ScanQueryTest, ListsVersion1KeysOnly) {
  const Cid raw = CidV1("raw block");
  const Cid cbor = CidV1("raw block", cid::kDagCBOR);  // same multihash, other codec
  const Cid v0 = CidV0("old block");
  // A lower-case name must be listed exactly as it is stored, not rewritten in upper case: the
  // expected line is this key's own string.
  const Key lower = NewKey("/blocks/" + [&] {
    std::string s = V11Key(CidV1("lower")).BaseNamespace().data();
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
  }());
  const Key deep = V11Key(CidV1("deep"), NewKey("/blocks/sub"));
  // Ten keys, of which four are listed: raw, cbor, lower and deep. One is version 0, two do not
  // parse, and three are not below /blocks: the /filestore key, /blocksX, which merely starts with
  // the same letters, and /blocks itself.
  for (const Key& k : {V11Key(raw), V11Key(cbor), V11Key(v0), lower, deep,
                       NewKey("/blocks/CIQ1NOTBASE32"), NewKey("/blocks/AAAA"),
                       V11Key(CidV1("elsewhere"), NewKey("/filestore")),
                       V11Key(CidV1("beside"), NewKey("/blocksX")), NewKey("/blocks")}) {
    ASSERT_FALSE(store_->Put(k, "v"));
  }
  for (int64_t workers : {1, 8}) {
    workers_ = workers;
    ConsoleCapture console(/*verbose=*/true);
    uint64_t count = 0;
    std::vector<std::string> found;
    ASSERT_FALSE(Scan("/blocks", &count, &found));
    EXPECT_EQ(count, 4u);
    std::vector<std::string> want = {V11Key(raw).String(), V11Key(cbor).String(),
                                     lower.String(), deep.String()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
    // Unparsable keys get a verbose line; the version-0 key gets none.
    EXPECT_EQ(console.Count("could not parse /blocks/CIQ1NOTBASE32 as a Cid"), 1u);
    EXPECT_EQ(console.Count("could not parse /blocks/AAAA as a Cid"), 1u);
    // The total shows that the keys outside the prefix, and /blocks itself, are passed over
    // without a message.
    EXPECT_EQ(console.lines().size(), 2u);
  }
}

TEST_F(ScanQueryTest, FilestorePrefix) {
  const Cid c = CidV1("file");
  ASSERT_FALSE(store_->Put(V11Key(c, NewKey("/filestore")), "v"));
  ASSERT_FALSE(store_->Put(V11Key(CidV1("block")), "v"));
  uint64_t count = 0;
  std::vector<std::string> found;
  ASSERT_FALSE(Scan("/filestore", &count, &found));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(found, std::vector<std::string>{V11Key(c, NewKey("/filestore")).String()});
}

TEST_F(ScanQueryTest, FailedResultsFailTheScanAfterListingTheRest) {
  ConsoleCapture console;
  ASSERT_FALSE(store_->Put(V11Key(CidV1("a")), "v"));
  ASSERT_FALSE(store_->Put(V11Key(CidV1("b")), "v"));
  // This error arrives as one of the query's results. The scan prints it, goes on to write both
  // good keys, and only then reports ErrWorkersFailed.
  store_->AddQueryError(Error::New("leveldb: corrupt"));
  uint64_t count = 0;
  std::vector<std::string> found;
  EXPECT_EQ(Scan("/blocks", &count, &found), ErrWorkersFailed);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(console.Count("ERROR: leveldb: corrupt "), 1u);
}

TEST_F(ScanQueryTest, FailedQueryIsReturnedAtOnce) {
  const Error down = Error::New("store is down");
  store_->FailOn(ObservedStore::kQuery, "", down);
  // Starts at 9 so that the 0 below proves it was overwritten. The error comes back as the store
  // gave it, not turned into ErrWorkersFailed.
  uint64_t count = 9;
  std::vector<std::string> found;
  EXPECT_EQ(Scan("/blocks", &count, &found), down);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace nolt::migration
