/*
 * Checks the step that collects the keys to be moved: scanning a store by prefix, turning a key's
 * last part into a CID, and opening the file that takes the resulting lines. The scan tests fill
 * an observed store, set the worker count through a global, and compare both the returned count
 * and the written lines. The key tests call the parser directly, without a store. The backup file
 * tests open the same path again over existing content and read back what remains after an append.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "blocks.h"
#include "fixture.h"
#include "migration/backup/backup_file.h"
#include "migration/scan/ds_key.h"
#include "migration/scan/scan.h"
#include "migration/move/swap.h"
#include "migration/run/tuning.h"
#include "temp_dir.h"

namespace nolt::migration {
namespace {

using testing::CidV0;
using testing::CidV1;
using testing::ConsoleCapture;
using testing::ObservedStore;
using testing::TempDir;
using testing::V11Key;

// Scans through the query stack (a plain store: no direct listing).
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_shared<ObservedStore>(); }
  // NWorkers is a global that outlives the fixture, so a test that changes it would otherwise set
  // the worker count of the tests after it.
  void TearDown() override { NWorkers = kDefaultNWorkers; }

  // Scans `prefix` into a new backup file; `*found` gets its lines, sorted.
  Error Scan(const std::string& prefix, uint64_t* count, std::vector<std::string>* found) {
    // A new directory for each call means the append-mode file starts empty, so the lines read
    // back come from this scan alone.
    TempDir dir;
    const std::string path = dir.File(kBackupFile);
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), path);
    BufferedWriter w(&f, kBackupBufferSize);
    ScanOptions o;
    o.store = store_;
    o.writer = &w;
    o.ctx = Context::Background();
    ScanResult got;
    Error err = ScanPrefix(o, NewKey(prefix), &got);
    // Lines may still sit in the writer's buffer, so the flush must come before the file is read.
    // It also runs after a failed scan, which lets a test check what was listed before the error.
    EXPECT_FALSE(w.Flush());
    *count = got.version1;
    EXPECT_EQ(got.lines.appended, got.version1);
    std::vector<std::string> lines;
    std::istringstream in(dir.Read(kBackupFile));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Sorting makes the comparison independent of the order in which the store and the workers
    // deliver the keys.
    std::sort(lines.begin(), lines.end());
    *found = std::move(lines);
    return err;
  }

  std::shared_ptr<ObservedStore> store_;
};

TEST_F(PrepareTest, ListsVersion1KeysOnly) {
  const Cid raw = CidV1("raw block");
  const Cid cbor = CidV1("raw block", cid::kDagCBOR);  // same multihash, other codec
  const Cid v0 = CidV0("old block");
  // Same kind of key with its base32 name in lower case. The scan must accept it and write it back
  // unchanged, not in upper case.
  const Key lower = NewKey("/blocks/" + [&] {
    std::string s = V11Key(CidV1("lower")).BaseNamespace().data();
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
  }());
  const Key deep = V11Key(CidV1("deep"), NewKey("/blocks/sub"));
  // Ten keys go in and four should come out: raw, cbor, lower and deep. The others are a version-0
  // key, two names that do not parse, one key under another prefix, one under /blocksX, which
  // merely shares the leading characters, and the bare prefix itself.
  for (const Key& k : {V11Key(raw), V11Key(cbor), V11Key(v0), lower, deep,
                       NewKey("/blocks/CIQ1NOTBASE32"), NewKey("/blocks/AAAA"),
                       V11Key(CidV1("elsewhere"), NewKey("/filestore")),
                       V11Key(CidV1("beside"), NewKey("/blocksX")), NewKey("/blocks")}) {
    ASSERT_FALSE(store_->Put(k, "v"));
  }
  // One worker and eight must give the same result. The console capture is made inside the loop,
  // so the message counts start again from zero for each worker count.
  for (int64_t workers : {1, 8}) {
    NWorkers = workers;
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
    EXPECT_EQ(console.lines().size(), 2u);
  }
}

TEST_F(PrepareTest, FilestorePrefix) {
  const Cid c = CidV1("file");
  ASSERT_FALSE(store_->Put(V11Key(c, NewKey("/filestore")), "v"));
  ASSERT_FALSE(store_->Put(V11Key(CidV1("block")), "v"));
  uint64_t count = 0;
  std::vector<std::string> found;
  ASSERT_FALSE(Scan("/filestore", &count, &found));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(found, std::vector<std::string>{V11Key(c, NewKey("/filestore")).String()});
}

// An error carried by one query result does not end the scan: both good keys are still counted and
// written, and the failure surfaces at the end as ErrWorkersFailed.
TEST_F(PrepareTest, FailedResultsFailTheScanAfterListingTheRest) {
  ConsoleCapture console;
  ASSERT_FALSE(store_->Put(V11Key(CidV1("a")), "v"));
  ASSERT_FALSE(store_->Put(V11Key(CidV1("b")), "v"));
  store_->AddQueryError(Error::New("leveldb: corrupt"));
  uint64_t count = 0;
  std::vector<std::string> found;
  EXPECT_EQ(Scan("/blocks", &count, &found), ErrWorkersFailed);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(console.Count("ERROR: leveldb: corrupt "), 1u);
}

TEST_F(PrepareTest, FailedQueryIsReturnedAtOnce) {
  const Error down = Error::New("store is down");
  store_->FailOn(ObservedStore::kQuery, "", down);
  // Starts at a value other than 0, so the final 0 must have come from the scan's result.
  uint64_t count = 9;
  std::vector<std::string> found;
  EXPECT_EQ(Scan("/blocks", &count, &found), down);
  EXPECT_EQ(count, 0u);
}

TEST(DsKeyToCidTest, ParsesBothLetterCasesAndRejectsTheRest) {
  const Cid c = CidV1("x");
  std::string lower = V11Key(c).BaseNamespace().data();
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (const std::string& text : {"/" + std::string(V11Key(c).BaseNamespace()), "/" + lower}) {
    Cid got;
    ASSERT_FALSE(dsKeyToCid(NewKey(text), &got)) << text;
    EXPECT_EQ(got, c);
  }
  // In "CIQ=" the bad character has index 3, counted from 0. In "AI" the letters stand for 0 and
  // 8, bits 00000 01000, whose first eight give 2 where the version belongs. A bare "/" leaves no
  // bytes to read a varint from.
  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {"/CIQ=", "illegal base32 data at input byte 3"},
      {"/AI", "expected 1 as the cid version number, got: 2"},
      {"/", "varints malformed, could not reach the end"},
  };
  for (const Case& c : cases) {
    Cid got;
    Error err = dsKeyToCid(RawKey(c.key), &got);
    ASSERT_TRUE(err) << c.key;
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST(BackupFileTest, CreateWarnsAndAppends) {
  TempDir dir;
  ConsoleCapture console(/*verbose=*/true);
  {
    Fd f;
    ASSERT_FALSE(createBackupFile(dir.path(), kBackupFile, &f));
    ASSERT_FALSE(f.WriteAll("/blocks/A\n"));
  }
  struct stat st;
  ASSERT_EQ(stat(dir.File(kBackupFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    Fd f;
    // The directory now ends in a slash, yet the reported path must be the same as before, without
    // a doubled slash.
    ASSERT_FALSE(createBackupFile(dir.path() + "/", kBackupFile, &f));
    ASSERT_FALSE(f.WriteAll("/blocks/B\n"));
  }
  EXPECT_EQ(dir.Read(kBackupFile), "/blocks/A\n/blocks/B\n");
  const std::string path = dir.File(kBackupFile);
  // The path is announced on both opens, but the warning appears only on the second, when the file
  // already exists.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "  - backup file will be written to " + path,
                                 "  - backup file will be written to " + path,
                                 "WARN: backup file " + path +
                                     " already exists. CIDs-Multihash pairs will be appended",
                             }));
}

// Whatever follows the last newline counts as a half-written line and is removed, so that the next
// key starts on its own line. Without any newline the whole content goes. The long cases put that
// newline far from the end: in the last one, 9001 of 14001 bytes are kept.
TEST(BackupFileTest, CutLastLineIsDroppedBeforeAppending) {
  struct Case {
    std::string before;
    std::string kept;
  } cases[] = {
      {"/blocks/A\n/blocks/B\n", "/blocks/A\n/blocks/B\n"},
      {"/blocks/A\n/blocks/BCU", "/blocks/A\n"},
      {"/blocks/HALF", ""},
      {"", ""},
      {"/blocks/A\n" + std::string(10000, 'x'), "/blocks/A\n"},
      {std::string(9000, 'y') + "\n" + std::string(5000, 'x'), std::string(9000, 'y') + "\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ConsoleCapture console;
    dir.Write(kBackupFile, c.before);
    Fd f;
    ASSERT_FALSE(createBackupFile(dir.path(), kBackupFile, &f));
    ASSERT_FALSE(f.WriteAll("/blocks/NEXT\n"));
    EXPECT_EQ(dir.Read(kBackupFile), c.kept + "/blocks/NEXT\n");
  }
}

TEST(BackupFileTest, CreateFailsInAMissingDirectory) {
  ConsoleCapture console;
  Fd f;
  Error err = createBackupFile("/nonexistent-nolt-dir", kBackupFile, &f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "open /nonexistent-nolt-dir/11-to-12-cids.txt: no such file or directory");
}

}  // namespace
}  // namespace nolt::migration
