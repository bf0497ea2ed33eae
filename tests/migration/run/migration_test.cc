// Whole runs of the migration over an in-memory repository stack: a mount
// datastore with "/blocks" and "/" over locked in-memory stores, the way the
// "mem" description builds them, and a repository directory with its
// version file, lock and backup file.
#include "migration/run/migration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/faulty_filesystem.h"
#include "migration/blocks.h"
#include "config/value.h"
#include "repo/fsrepo/datastores.h"
#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"
#include "datastore/sync/mutex_datastore.h"
#include "migration/fixture.h"
#include "migration/backup/backup_file.h"
#include "migration/backup/line_reader.h"
#include "tools/migrate/interrupt.h"
#include "migration/move/worker_pool.h"
#include "migration/run/tuning.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::CidV0;
using testing::CidV1;
using testing::ConsoleCapture;
using testing::ObservedStore;
using testing::TempDir;
using testing::V11Key;
using testing::V12Key;

// The fixture mounts a store of its own at this prefix, and AddV1 uses it as the default parent of
// its keys.
const Key kBlocks = NewKey("/blocks");
// No mount is made for this prefix, so its keys fall through to the "/" mount and land in root_.
// That lets a run be checked for keys outside the block store as well.
const Key kFilestore = NewKey("/filestore");

// Forwards to the stack, and remembers whether the repository lock was
// still held when the migration closed the stack.
class TrackedStack : public Batching {
 public:
  // The lock path serves twice: Close looks whether the file exists, and Sync derives the
  // repository directory from it to find the version file beside it.
  TrackedStack(std::shared_ptr<Batching> inner, std::string lock_path)
      : inner_(std::move(inner)), lock_path_(std::move(lock_path)) {}
  // Counts over the life of the wrapper, not of one run. Runs of one test share the same wrapper,
  // so a forward run followed by a reverse run leaves 2 here.
  int closes = 0;
  bool lock_held_at_close = false;

  // An empty Error converts to false and means success, so Close succeeds unless a test sets this.
  Error fail_close;  // what Close returns
  std::vector<std::string> synced;  // prefixes synced, in order
  // Overwritten at each sync of "/", so after a run it holds what the last root sync saw. It comes
  // from getline, which drops the line feed: "11" here stands for "11\n" in the file.
  std::string version_at_root_sync;
  // Called on whichever thread does the Get, with no lock held. A callback must therefore cope
  // with several workers at once, as the atomic counters of the interruption tests do, and should
  // be swapped only while no run is active.
  std::function<void(const Key&)> on_get;  // called before every Get

  // Does not forward to the inner stack. The same stores can then be read after a run and handed
  // to a second run. The lock file is sampled before returning, so a run that released the lock
  // before closing would leave lock_held_at_close false.
  Error Close() override {
    closes++;
    lock_held_at_close = std::filesystem::exists(lock_path_);
    return fail_close;  // the in-memory stores survive for inspection
  }
  Error Delete(const Key& k) override { return inner_->Delete(k); }
  Error Get(const Key& k, std::string* v) override {
    if (on_get) on_get(k);
    return inner_->Get(k, v);
  }
  Error GetSize(const Key& k, int64_t* s) override { return inner_->GetSize(k, s); }
  Error Has(const Key& k, bool* e) override { return inner_->Has(k, e); }
  Error Put(const Key& k, std::string_view v) override { return inner_->Put(k, v); }
  Error Query(const query::Query& q, query::ResultsPtr* r) override { return inner_->Query(q, r); }
  // The mutex guards synced and version_at_root_sync, and it also covers the inner Sync, so syncs
  // through the wrapper run one after another. The version is read before forwarding: it is the
  // one on disk when the root sync begins, which shows whether a run changed the version too
  // early.
  Error Sync(const Key& p) override {
    std::lock_guard<std::mutex> l(mu_);  // workers sync at once
    synced.push_back(p.String());
    if (p.String() == "/") {
      // The version file as the barrier before it sees it.
      std::ifstream in(std::filesystem::path(lock_path_).parent_path() / "version");
      std::getline(in, version_at_root_sync);
    }
    return inner_->Sync(p);
  }
  // A batch comes straight from the inner stack, so what is written through it does not pass
  // through this wrapper's Put or Delete.
  Error Batch(std::unique_ptr<nolt::Batch>* b) override { return inner_->Batch(b); }

 private:
  std::shared_ptr<Batching> inner_;
  std::string lock_path_;
  std::mutex mu_;
};

class MigrationTest : public ::testing::Test {
 protected:
  // Some tests call this again by hand between cases. It replaces the stores and the wrapper and
  // resets the version to 11, but repo_ stays the same directory, so other files left there by an
  // earlier case, such as the backup file, are still present.
  void SetUp() override {
    blocks_ = std::make_shared<ObservedStore>();
    root_ = MutexWrap(NewMapDatastore());
    auto mount = std::make_shared<mount::MountDatastore>(
        std::vector<mount::Mount>{{NewKey("/"), root_}, {kBlocks, blocks_}});
    stack_ = std::make_shared<TrackedStack>(mount, repo_.File("repo.lock"));
    repo_.Write("version", "11\n");
  }
  // Turns each violation the block store recorded into a test failure, so tests get this check
  // without asking for it. Tests that rebuild the fixture in a loop must call it before SetUp, or
  // the records of the old store would be dropped unread.
  void TearDown() override {
    for (const std::string& v : blocks_->violations()) ADD_FAILURE() << v;
  }

  // A run over the prepared stack, with the fixture's tuning.
  Migration NewMigration(FileSystem& fs = PosixFileSystem()) {
    Migration m(
        [this](const std::string& path, OpenedStack* out) {
          EXPECT_EQ(path, repo_.path());
          // Returns before filling in the output, so a failing open delivers no store.
          if (open_error_) return open_error_;
          out->store = stack_;
          out->dirs = store_dirs_;
          return Error();
        },
        fs);
    m.SetTuning(tuning_);
    return m;
  }
  migrate::Options Opts(bool verbose = false) {
    migrate::Options o;
    o.flags.path = repo_.path();
    o.flags.verbose = verbose;
    // The flag and the option are set together so that the two cannot disagree about verbosity.
    o.verbose = verbose;
    return o;
  }

  // A version-1 block under /blocks (or `parent`) at its version-11 key.
  Cid AddV1(const std::string& data, const Key& parent = kBlocks) {
    const Cid c = CidV1(data);
    EXPECT_FALSE(stack_->Put(V11Key(c, parent), data));
    // The block store sees the keys without the mount point.
    if (parent == kBlocks) blocks_->Watch(V11Key(c, NewKey("/")), V12Key(c, NewKey("/")));
    return c;
  }
  // Any error reads as "<missing>", not only an absent key. Comparing the result with the expected
  // data therefore checks in one step that the key exists, can be read and holds the right bytes.
  std::string Get(const Key& k) {
    std::string v;
    return stack_->Get(k, &v) ? "<missing>" : v;
  }
  // An error from the store is recorded as a test failure of its own, so a false result cannot
  // quietly hide one.
  bool Has(const Key& k) {
    bool has = false;
    EXPECT_FALSE(stack_->Has(k, &has));
    return has;
  }
  // Console lines without the workers' sync lines, whose count depends on
  // the number of workers.
  static std::vector<std::string> Lines(const ConsoleCapture& c) {
    std::vector<std::string> out;
    for (const std::string& l : c.lines()) {
      if (l.find(": Generic migration worker syncing after ") == std::string::npos) out.push_back(l);
    }
    return out;
  }

  TempDir repo_;
  // Kept apart from the stack so that tests can inject failures beneath the mount. Keys given to
  // it directly must lack the "/blocks" prefix, since the mount takes that off.
  std::shared_ptr<ObservedStore> blocks_;
  std::shared_ptr<Batching> root_;
  std::shared_ptr<TrackedStack> stack_;
  // Empty by default, which makes the opener succeed.
  Error open_error_;
  std::vector<StoreDir> store_dirs_;  // what the opener says the stack keeps on disk
  Tuning tuning_;                     // what NewMigration's runs use
};

TEST_F(MigrationTest, ForwardThenReverse) {
  for (int64_t workers : {1, 8}) {
    SCOPED_TRACE(workers);
    // Checks the store of the previous round and then builds fresh ones, so that the eight-worker
    // round does not find blocks the one-worker round left behind. In the first round the store is
    // new and there is nothing to report.
    TearDown();
    SetUp();
    tuning_.workers = workers;
    std::vector<Cid> v1;
    for (int i = 0; i < 50; i++) v1.push_back(AddV1("block " + std::to_string(i)));
    const Cid file = AddV1("file block", kFilestore);
    // This block's key must come through the forward run unchanged, and it must not be counted:
    // the totals below are 50 blocks plus 1 filestore block, 51 without it.
    const Cid v0 = CidV0("version 0 block");
    ASSERT_FALSE(stack_->Put(V11Key(v0), "version 0 block"));
    // Names the first block as the file-tree root, which gives the reverse run's sweep a root to
    // reach and to print as "MFS Root".
    ASSERT_FALSE(stack_->Put(NewKey("/local/filesroot"), v1[0].Bytes()));
    // A key under /blocks that is not a CID must be left where it is, without an error and without
    // a line in the backup file.
    ASSERT_FALSE(stack_->Put(NewKey("/blocks/NOTACID1"), "junk"));

    {
      ConsoleCapture console;
      Migration m = NewMigration();
      ASSERT_FALSE(m.Apply(Opts()));
      EXPECT_EQ(Lines(console), (std::vector<std::string>{
                                    "applying 11-to-12 repo migration",
                                    "50 CIDv1 keys added to backup file for /blocks",
                                    "1 CIDv1 keys added to backup file for /filestore",
                                    "51 CidV1s swapped to multihashes",
                                    "updated version file",
                                }));
      // Each worker accounts for two such lines, giving 2 with one worker and 16 with eight. That
      // is why Lines leaves the sync lines out of the exact comparison above.
      EXPECT_EQ(console.CountEnding(" objects migrated"), static_cast<size_t>(2 * workers));
    }
    EXPECT_EQ(repo_.Read("version"), "12\n");
    // The whole stack was synced last, before the version changed.
    EXPECT_EQ(stack_->synced.back(), "/");
    EXPECT_EQ(stack_->version_at_root_sync, "11");
    EXPECT_FALSE(repo_.Exists("repo.lock"));
    EXPECT_EQ(stack_->closes, 1);
    EXPECT_TRUE(stack_->lock_held_at_close);
    for (int i = 0; i < 50; i++) {
      EXPECT_FALSE(Has(V11Key(v1[i])));
      EXPECT_EQ(Get(V12Key(v1[i])), "block " + std::to_string(i));
    }
    EXPECT_EQ(Get(V12Key(file, kFilestore)), "file block");
    EXPECT_FALSE(Has(V11Key(file, kFilestore)));
    EXPECT_EQ(Get(V11Key(v0)), "version 0 block");
    EXPECT_EQ(Get(NewKey("/blocks/NOTACID1")), "junk");
    // Every /blocks line before the /filestore line, each ending in a line feed.
    const std::string backup = repo_.Read(kBackupFile);
    EXPECT_EQ(std::count(backup.begin(), backup.end(), '\n'), 51);
    EXPECT_TRUE(backup.ends_with(V11Key(file, kFilestore).String() + "\n"));
    for (const Cid& c : v1) EXPECT_NE(backup.find(V11Key(c).String() + "\n"), std::string::npos);

    // Puts a file at the name the reverse run renames to. The rename has to replace it, which the
    // comparison of the ".reverted" file with the saved backup confirms further down.
    repo_.Write(std::string(kBackupFile) + ".reverted", "an older backup\n");
    {
      ConsoleCapture console;
      Migration m = NewMigration();
      ASSERT_FALSE(m.Revert(Opts()));
      // The sweep reaches the file-tree root, which the backup file also
      // lists: its key is written twice.
      EXPECT_EQ(Lines(console), (std::vector<std::string>{
                                    "reverting 11-to-12 repo migration",
                                    "MFS Root: " + v1[0].String(),
                                    "52 multihashes swapped to CidV1s",
                                    "reverted version file to version 11",
                                }));
    }
    EXPECT_EQ(repo_.Read("version"), "11\n");
    EXPECT_EQ(stack_->synced.back(), "/");
    // The reverse run keeps the same order as the forward one: the root sync comes while the old
    // version, here 12, is still in the file. A stop in between then leaves a version that does
    // not claim unfinished work.
    EXPECT_EQ(stack_->version_at_root_sync, "12");
    EXPECT_FALSE(repo_.Exists("repo.lock"));
    EXPECT_FALSE(repo_.Exists(kBackupFile));
    EXPECT_EQ(repo_.Read(std::string(kBackupFile) + ".reverted"), backup);
    EXPECT_EQ(stack_->closes, 2);
    EXPECT_TRUE(stack_->lock_held_at_close);
    // The reverse run copies and does not move: each block is readable under its version-11 name
    // again, and the version-12 name stays as well.
    for (int i = 0; i < 50; i++) {
      EXPECT_EQ(Get(V11Key(v1[i])), "block " + std::to_string(i));
      EXPECT_EQ(Get(V12Key(v1[i])), "block " + std::to_string(i));
    }
    EXPECT_EQ(Get(V11Key(file, kFilestore)), "file block");
  }
}

TEST_F(MigrationTest, VerboseLines) {
  AddV1("a");
  ConsoleCapture console;
  Migration m = NewMigration();
  ASSERT_FALSE(m.Apply(Opts(/*verbose=*/true)));
  const std::string backup = repo_.File(kBackupFile);
  // The exact list also fixes the order of steps: the lock comes before the version check, both
  // prefixes are listed before the backup file is read back, and the version file is updated last.
  EXPECT_EQ(Lines(console), (std::vector<std::string>{
                                "applying 11-to-12 repo migration",
                                "locking repo at \"" + repo_.path() + "\"",
                                "  - verifying version is '11'",
                                "  - starting CIDv1 to raw multihash block migration",
                                "  - backup file will be written to " + backup,
                                "  - Adding keys in prefix /blocks to backup file",
                                "1 CIDv1 keys added to backup file for /blocks",
                                "  - Adding keys in prefix /filestore to backup file",
                                "0 CIDv1 keys added to backup file for /filestore",
                                "  - backup file will be read from " + backup,
                                "1 CidV1s swapped to multihashes",
                                "updated version file",
                            }));
  // The reverse run reads the file twice (space check, replay) and says so
  // once, with and without the space check.
  for (bool skip : {false, true}) {
    tuning_.skip_space_check = skip;
    ConsoleCapture back;
    Migration r = NewMigration();
    ASSERT_FALSE(r.Revert(Opts(/*verbose=*/true)));
    tuning_.skip_space_check = false;
    EXPECT_EQ(back.Count("  - backup file will be read from " + backup), 1u) << back.text();
    // Puts the repository back to how the forward run left it, with version 12 and the backup file
    // under its first name, so that the second pass has something to revert.
    repo_.Write("version", "12\n");
    std::filesystem::rename(repo_.File(std::string(kBackupFile) + ".reverted"),
                            repo_.File(kBackupFile));
  }
}

// The version is checked before the stack is opened, which is why no Close is counted. The reverse
// case depends on the backup file being absent: at version 11 with that file present, a reverse
// run is accepted as the end of an earlier one.
TEST_F(MigrationTest, WrongVersionChangesNothing) {
  struct Case {
    bool revert;
    const char* version;
    const char* message;
  } cases[] = {
      {false, "12\n", "versions differ (expected: 11, actual:12)"},
      {true, "11\n", "versions differ (expected: 12, actual:11)"},
  };
  for (const Case& c : cases) {
    const Cid cid = AddV1("x");
    repo_.Write("version", c.version);
    ConsoleCapture console;
    Migration m = NewMigration();
    Error err = c.revert ? m.Revert(Opts()) : m.Apply(Opts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(Lines(console).size(), 1u);  // only the "applying"/"reverting" line
    EXPECT_FALSE(repo_.Exists("repo.lock"));
    EXPECT_FALSE(repo_.Exists(kBackupFile));
    EXPECT_EQ(repo_.Read("version"), c.version);
    EXPECT_EQ(stack_->closes, 0);
    EXPECT_TRUE(Has(V11Key(cid)));
  }
}

TEST_F(MigrationTest, HeldLockStopsTheRun) {
  // The lock names this test's own process, which is certain to be running, so the lock counts as
  // held. A run may give back only a lock it claimed itself, so the file must still be there
  // afterwards.
  repo_.Write("repo.lock", "{\"OwnerPID\":" + std::to_string(getpid()) + "}\n");
  ConsoleCapture console;
  Migration m = NewMigration();
  Error err = m.Apply(Opts());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to acquire repo lock at " + repo_.path() +
                               "/repo.lock\nIs a daemon running? please stop it before running "
                               "migration\ncause: lock held by running process " +
                               std::to_string(getpid()));
  EXPECT_TRUE(repo_.Exists("repo.lock"));
  EXPECT_EQ(repo_.Read("version"), "11\n");
}

// The space check works on the stores the open named: one it cannot look
// at fails the run before anything moves (the skip lets it through).
TEST_F(MigrationTest, SpaceCheckThatCannotBeMadeFailsTheRun) {
  const Cid cid = AddV1("b");
  // The directory "gone" is never created, so statvfs on this path fails whatever the free space
  // of the disk is.
  store_dirs_ = {{"/blocks", "flatfs", repo_.File("gone/blocks")}};
  ConsoleCapture console;
  {
    Migration m = NewMigration();
    Error err = m.Apply(Opts());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("checking the free space: ")) << err.message();
    EXPECT_NE(console.text().find("ERROR: checking the free space: statvfs "), std::string::npos)
        << console.text();
    EXPECT_EQ(repo_.Read("version"), "11\n");
    EXPECT_TRUE(Has(V11Key(cid)));
    EXPECT_FALSE(repo_.Exists("repo.lock"));
  }
  // The first run changed nothing, so the same stores and the same bad path serve again. Only the
  // skip differs, which pins the failure above on the space check.
  tuning_.skip_space_check = true;
  Migration m = NewMigration();
  ASSERT_FALSE(m.Apply(Opts()));
  EXPECT_EQ(repo_.Read("version"), "12\n");
  EXPECT_TRUE(Has(V12Key(cid)));
}

TEST_F(MigrationTest, OpenFailureReleasesTheLock) {
  open_error_ = Error::New("unknown datastore type: nope");
  ConsoleCapture console;
  Migration m = NewMigration();
  // The opener's error comes back as it was, neither wrapped nor printed as an ERROR line.
  EXPECT_EQ(m.Apply(Opts()), open_error_);
  // The opener would still fail here, yet the error is about the version. The reverse run, too,
  // checks the version before it opens anything.
  EXPECT_EQ(m.Revert(Opts()).message(), "versions differ (expected: 12, actual:11)");
  EXPECT_FALSE(repo_.Exists("repo.lock"));
  EXPECT_EQ(console.text().find("ERROR"), std::string::npos);
}

// The lock is claimed through the run's file system: a failing disk there
// stops the run before anything changes, and the lock is given back.
TEST_F(MigrationTest, LockIsClaimedOnTheRunsFileSystem) {
  const Cid cid = AddV1("b");
  FaultyFileSystem fs;
  // The claim makes the lock file appear by a link call on its final name, so failing that one
  // call fails the claim. The Injected count below proves that the run went through this file
  // system and not around it.
  fs.FailOn(FsOp::kLink, repo_.File("repo.lock"), EIO);
  ConsoleCapture console;
  Migration m = NewMigration(fs);
  Error err = m.Apply(Opts());
  EXPECT_EQ(fs.Injected(FsOp::kLink), 1);
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves the cause that follows open.
  EXPECT_EQ(err.message().rfind("failed to acquire repo lock at " + repo_.path() + "/repo.lock\n", 0),
            0u)
      << err.message();
  EXPECT_EQ(repo_.Read("version"), "11\n");
  EXPECT_FALSE(repo_.Exists("repo.lock"));
  EXPECT_FALSE(repo_.Exists(kBackupFile));
  EXPECT_TRUE(Has(V11Key(cid)));
}

TEST_F(MigrationTest, RepeatedForwardRunAfterAFailedReplay) {
  ConsoleCapture console;
  std::vector<Cid> cids;
  for (int i = 0; i < 5; i++) cids.push_back(AddV1("b" + std::to_string(i)));
  // The failure is keyed without "/blocks", as the block store sees it, while the console line
  // checked below carries the full key. One failing key must not stop the others: the remaining
  // four blocks still move, and the run reports the failure at its end.
  blocks_->FailOn(ObservedStore::kPut, V12Key(cids[2], NewKey("/")).String(),
                  Error::New("disk full"));
  {
    Migration m = NewMigration();
    Error err = m.Apply(Opts());
    EXPECT_EQ(err, ErrWorkersFailed);
  }
  EXPECT_EQ(console.Count("ERROR: swapping " + V11Key(cids[2]).String() + "->" +
                          V12Key(cids[2]).String() + ": disk full"),
            1u);
  // Printed by the replay and again by the run.
  EXPECT_EQ(console.Count("ERROR: errors happened during the migration. Consider running it "
                          "again "),
            2u);
  EXPECT_EQ(repo_.Read("version"), "11\n");
  EXPECT_FALSE(repo_.Exists("repo.lock"));
  EXPECT_TRUE(Has(V11Key(cids[2])));
  EXPECT_FALSE(Has(V11Key(cids[0])));

  blocks_->ClearFailures();
  ConsoleCapture second;
  Migration m = NewMigration();
  ASSERT_FALSE(m.Apply(Opts()));
  EXPECT_EQ(second.Count("WARN: backup file " + repo_.File(kBackupFile) +
                         " already exists. CIDs-Multihash pairs will be appended"),
            1u);
  // The key left behind is listed already: the file names it once.
  EXPECT_EQ(second.Count("0 CIDv1 keys added to backup file for /blocks"), 1u);
  // Pairs of the first list moved the first time are counted as moved
  // before, not reported.
  EXPECT_EQ(second.Count("ERROR: could not swap " + V11Key(cids[0]).String() + "->" +
                         V12Key(cids[0]).String() + ". Could not find " +
                         V11Key(cids[0]).String() +
                         " even though it was in the backup file. Skipping."),
            0u);
  // The second run replays all five lines of the file: one block still has its old name and is
  // moved, and four were moved before. Together they account for every line, 1 + 4 = 5.
  EXPECT_EQ(second.Count("1 CidV1s swapped to multihashes"), 1u) << second.text();
  EXPECT_EQ(second.Count("4 keys were already under their version-12 names"), 1u)
      << second.text();
  EXPECT_EQ(repo_.Read("version"), "12\n");
  for (int i = 0; i < 5; i++) EXPECT_EQ(Get(V12Key(cids[i])), "b" + std::to_string(i));

  // A third run, verbose, lists them; the total line still comes once.
  ConsoleCapture third(/*verbose=*/true);
  // Sets only the version back while all five blocks keep their version-12 names. The replay then
  // finds nothing to move and counts all 5 as done. The file still has five lines at the end,
  // since a rerun adds no key twice.
  repo_.Write("version", "11\n");
  Migration again = NewMigration();
  ASSERT_FALSE(again.Apply(Opts(/*verbose=*/true)));
  EXPECT_EQ(third.Count("5 keys were already under their version-12 names"), 1u) << third.text();
  EXPECT_EQ(third.Count("  - already done: " + V11Key(cids[0]).String() + " -> " +
                        V12Key(cids[0]).String()),
            1u)
      << third.text();
  const std::string backup = repo_.Read(kBackupFile);
  EXPECT_EQ(std::count(backup.begin(), backup.end(), '\n'), 5);
}

TEST_F(MigrationTest, FailedScanFlushesWhatItFound) {
  ConsoleCapture console;
  const Cid a = AddV1("a");
  // The query delivers the block and then fails. The key already found must still reach the backup
  // file, but an incomplete list must not be replayed, so the block keeps its old name and the
  // version stays 11.
  blocks_->AddQueryError(Error::New("index broken"));
  Migration m = NewMigration();
  EXPECT_EQ(m.Apply(Opts()), ErrWorkersFailed);
  EXPECT_EQ(console.Count("ERROR: index broken "), 1u);
  EXPECT_EQ(console.Count("ERROR: errors happened during the migration. Consider running it "
                          "again "),
            1u);
  EXPECT_EQ(repo_.Read(kBackupFile), V11Key(a).String() + "\n");
  EXPECT_EQ(repo_.Read("version"), "11\n");
  EXPECT_TRUE(Has(V11Key(a)));
  EXPECT_FALSE(repo_.Exists("repo.lock"));
}

TEST_F(MigrationTest, BackupWriteFailureStopsBeforeTheReplay) {
  ConsoleCapture console;
  const Cid a = AddV1("a");
  // On Linux, writes to /dev/full fail for lack of space, so the link makes the backup file one
  // that opens but cannot be written. Without its line on disk a block must not be renamed,
  // because a reverse run would not know about it.
  std::filesystem::create_symlink("/dev/full", repo_.File(kBackupFile));
  Migration m = NewMigration();
  Error err = m.Apply(Opts());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write " + repo_.File(kBackupFile) + ": no space left on device");
  EXPECT_EQ(console.Count("ERROR: " + err.message() + " "), 1u);
  EXPECT_EQ(repo_.Read("version"), "11\n");
  EXPECT_TRUE(Has(V11Key(a)));
  EXPECT_FALSE(Has(V12Key(a)));
}

TEST_F(MigrationTest, CutLastLineOfAKilledRunIsDropped) {
  ConsoleCapture console;
  const Cid a = AddV1("a");
  // Twenty characters with no line feed, as a write cut short would leave. If the next run simply
  // appended, the fragment and the first new key would join into one unreadable line. Dropping the
  // fragment loses nothing here, because the block is still under its old name and the scan lists
  // it again.
  const std::string cut = V11Key(a).String().substr(0, 20);
  repo_.Write(kBackupFile, cut);
  Migration m = NewMigration();
  ASSERT_FALSE(m.Apply(Opts()));
  EXPECT_EQ(repo_.Read(kBackupFile), V11Key(a).String() + "\n");
  EXPECT_EQ(Get(V12Key(a)), "a");
}

TEST_F(MigrationTest, UnparsableBackupLineFailsTheReplay) {
  ConsoleCapture console;
  repo_.Write("version", "12\n");
  const Cid a = CidV1("a");
  const Cid b = CidV1("b");
  ASSERT_FALSE(stack_->Put(V12Key(a), "a"));
  ASSERT_FALSE(stack_->Put(V12Key(b), "b"));
  // Four lines: a good key, an empty one, a bad one and another good key. In "NOT-A-CID" the
  // letters N, O and T are bytes 0 to 2 and the hyphen is byte 3, the offset the error gives. The
  // empty line is skipped without an error but still counted, so the bad line is number 3.
  repo_.Write(kBackupFile, V11Key(a).String() + "\n\n/blocks/NOT-A-CID\n" + V11Key(b).String() + "\n");
  Migration m = NewMigration();
  Error err = m.Revert(Opts());
  ASSERT_TRUE(err);
  // The line's number comes first: the empty line counts.
  EXPECT_EQ(err.message(), "line 3: illegal base32 data at input byte 3");
  EXPECT_EQ(console.Count("ERROR: could not parse cid from backup file: line 3: illegal base32 "
                          "data at input byte 3"),
            1u);
  EXPECT_EQ(console.Count("ERROR: line 3: illegal base32 data at input byte 3 "), 1u);
  EXPECT_EQ(Get(V11Key(a)), "a");        // handled before the bad line
  EXPECT_FALSE(Has(V11Key(b)));          // after it: not replayed
  EXPECT_EQ(repo_.Read("version"), "12\n");
  EXPECT_TRUE(repo_.Exists(kBackupFile));
}

TEST_F(MigrationTest, TooLongBackupLineFailsTheReplay) {
  ConsoleCapture console;
  repo_.Write("version", "12\n");
  const Cid a = CidV1("a");
  ASSERT_FALSE(stack_->Put(V12Key(a), "a"));
  // The first line ends in a carriage return and a line feed, and its block must still be
  // restored, so the carriage return is not taken as part of the key. The second line has 8 +
  // 65536 = 65544 bytes, over the limit of 65535.
  repo_.Write(kBackupFile, V11Key(a).String() + "\r\n/blocks/" + std::string(65536, 'A') + "\n");
  Migration m = NewMigration();
  Error err = m.Revert(Opts());
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrLineTooLong));
  EXPECT_EQ(err.message(), repo_.File(kBackupFile) +
                               ": line 2 is longer than 65535 bytes: backup file line too long");
  EXPECT_EQ(console.Count("ERROR: " + err.message() + " "), 2u);  // reader, then the run
  // The closing total is missing because the replay did not get through the file.
  EXPECT_EQ(console.text().find("multihashes swapped"), std::string::npos);
  EXPECT_EQ(Get(V11Key(a)), "a");
  EXPECT_EQ(repo_.Read("version"), "12\n");
}

TEST_F(MigrationTest, ReverseWithMissingOrEmptyBackupFile) {
  // A missing backup file and an empty one are different things. Without the file the run cannot
  // tell what was moved, so it fails and stays at version 12. An empty file says that nothing was
  // moved, so the run reports zero swaps, writes version 11 and retires the file.
  repo_.Write("version", "12\n");
  {
    ConsoleCapture console;
    Migration m = NewMigration();
    Error err = m.Revert(Opts());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "open " + repo_.File(kBackupFile) + ": no such file or directory");
    EXPECT_EQ(console.Count("ERROR: " + err.message() + " "), 2u);
    EXPECT_EQ(repo_.Read("version"), "12\n");
  }
  repo_.Write(kBackupFile, "");
  ConsoleCapture console;
  Migration m = NewMigration();
  ASSERT_FALSE(m.Revert(Opts()));
  EXPECT_EQ(console.Count("0 multihashes swapped to CidV1s"), 1u);
  EXPECT_EQ(repo_.Read("version"), "11\n");
  EXPECT_TRUE(repo_.Exists(std::string(kBackupFile) + ".reverted"));
}

TEST_F(MigrationTest, Version0LineInTheBackupKeepsItsBlock) {
  ConsoleCapture console;
  tuning_.sync_size = 1;
  // A version-0 CID is a bare multihash, so there is nothing to shorten in its key. A replay that
  // wrote the new name and then deleted the old one would hit the same key twice and lose the
  // block. The line is therefore passed over and not counted.
  const Cid v0 = CidV0("old");
  ASSERT_FALSE(stack_->Put(V11Key(v0), "old"));
  repo_.Write(kBackupFile, V11Key(v0).String() + "\n");
  Migration m = NewMigration();
  ASSERT_FALSE(m.Apply(Opts()));
  EXPECT_EQ(Get(V11Key(v0)), "old");
  EXPECT_EQ(console.Count("0 CidV1s swapped to multihashes"), 1u);
}

TEST_F(MigrationTest, ManyKeysWithEightWorkersAndSmallSyncSize) {
  tuning_.workers = 8;
  tuning_.sync_size = 64;
  std::vector<Cid> cids;
  for (int i = 0; i < 3000; i++) cids.push_back(AddV1("many " + std::to_string(i)));
  ConsoleCapture console;
  Migration m = NewMigration();
  ASSERT_FALSE(m.Apply(Opts()));
  EXPECT_EQ(console.Count("3000 CidV1s swapped to multihashes"), 1u);
  for (int i = 0; i < 3000; i++) {
    // Assertions end the test at the first bad key, where expectations could print thousands of
    // failures.
    ASSERT_EQ(Get(V12Key(cids[i])), "many " + std::to_string(i));
    ASSERT_FALSE(Has(V11Key(cids[i])));
  }
}

TEST_F(MigrationTest, FailedRenameOfTheBackupFileSaysVersion11IsWritten) {
  repo_.Write("version", "12\n");
  repo_.Write(kBackupFile, "");
  const std::string reverted = repo_.File(std::string(kBackupFile) + ".reverted");
  // A directory that is not empty stands at the target name, so renaming a plain file onto it
  // fails. The rename comes after version 11 is written, which is why the run reports an error
  // although the version is in place.
  std::filesystem::create_directories(reverted + "/busy");
  {
    ConsoleCapture console;
    Migration m = NewMigration();
    Error err = m.Revert(Opts());
    ASSERT_TRUE(err);
    const std::string text = "version 11 written; renaming the backup file failed: rename " +
                             repo_.File(kBackupFile) + " " + reverted +
                             ": is a directory; rename it to 11-to-12-cids.txt.reverted by hand";
    EXPECT_EQ(err.message(), text);
    EXPECT_EQ(console.Count("ERROR: " + text), 1u) << console.text();
    EXPECT_EQ(console.Count("reverted version file to version 11"), 1u);
    EXPECT_EQ(repo_.Read("version"), "11\n");
    EXPECT_FALSE(repo_.Exists("repo.lock"));
    // The failed rename must not cut the closing steps short: the stack is still closed, and
    // before the lock is released.
    EXPECT_TRUE(stack_->lock_held_at_close);
  }
  // Once the obstacle is gone, the same command finishes the run at
  // version 11 and retires the file.
  std::filesystem::remove_all(reverted);
  ConsoleCapture console;
  Migration m = NewMigration();
  ASSERT_FALSE(m.Revert(Opts()));
  EXPECT_EQ(console.Count("finishing an earlier run: the repository is at version 11 and still "
                          "holds 11-to-12-cids.txt"),
            1u)
      << console.text();
  EXPECT_EQ(repo_.Read("version"), "11\n");
  EXPECT_FALSE(repo_.Exists(kBackupFile));
  EXPECT_TRUE(repo_.Exists(std::string(kBackupFile) + ".reverted"));
  EXPECT_FALSE(repo_.Exists("repo.lock"));
}

// A forward run stopped before it wrote "12" (some blocks moved, some not)
// is undone by -revert at version 11: every listed block is back under its
// version-11 key, read under whichever name holds it, without the sweep.
TEST_F(MigrationTest, RevertAtVersion11UndoesAnInterruptedForwardRun) {
  std::vector<Cid> cids;
  for (int i = 0; i < 200; i++) cids.push_back(AddV1("u" + std::to_string(i)));
  const Cid file = AddV1("file u", kFilestore);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> gets{0};
  // The count runs over all workers together, and because the increment is atomic exactly one Get
  // sees 40 and cancels. Workers may finish what they have in hand, so the number of blocks moved
  // varies from run to run.
  stack_->on_get = [&, cancel = cancel](const Key&) {
    if (++gets == 40) cancel();
  };
  {
    ConsoleCapture console;
    Migration m = NewMigration();
    m.SetContext(ctx);
    ASSERT_TRUE(Is(m.Apply(Opts()), migrate::ErrInterrupted));
  }
  // The callback refers to `gets`, a local of this test, while the stack belongs to the fixture
  // and lives longer. Taking it out also keeps the reverse run's reads from calling cancel code.
  stack_->on_get = nullptr;
  // A block counts as moved once its old name is gone. The number must lie strictly between 0 and
  // 200, or the reverse run below would not meet both states, blocks under the new name and blocks
  // under the old one.
  int moved = 0;
  for (const Cid& c : cids) moved += Has(V11Key(c)) ? 0 : 1;
  ASSERT_GT(moved, 0);
  ASSERT_LT(moved, 200);
  const std::string listed = repo_.Read(kBackupFile);

  ConsoleCapture console;
  Migration m = NewMigration();
  m.SetContext(Context::Background());
  ASSERT_FALSE(m.Revert(Opts()));
  EXPECT_EQ(console.Count("finishing an earlier run: the repository is at version 11 and still "
                          "holds 11-to-12-cids.txt"),
            1u);
  // No pin sweep: it would have said that the file-tree root is missing.
  EXPECT_EQ(console.text().find("MFS root"), std::string::npos) << console.text();
  EXPECT_EQ(console.text().find("ERROR"), std::string::npos) << console.text();
  EXPECT_EQ(repo_.Read("version"), "11\n");
  EXPECT_FALSE(repo_.Exists(kBackupFile));
  EXPECT_EQ(repo_.Read(std::string(kBackupFile) + ".reverted"), listed);
  for (int i = 0; i < 200; i++) ASSERT_EQ(Get(V11Key(cids[i])), "u" + std::to_string(i));
  EXPECT_EQ(Get(V11Key(file, kFilestore)), "file u");
  EXPECT_EQ(stack_->version_at_root_sync, "11");
}

// One failing call on the files the run's safety rests on: the backup
// file, the version file's rename, the repository directory's sync. Each
// ends the run with an error, the version where the message says, and
// nothing lost; the same command then finishes.
TEST_F(MigrationTest, FailingFileCallsEndTheRunTruthfully) {
  // Each case fails one call on one path and states where the version must stand afterwards. For
  // the directory, the second sync is that of the backup file's name and the third follows the
  // version file's rename. So failures at the second leave the old version, and failures at the
  // third the new one.
  struct Case {
    const char* name;
    bool revert;
    bool backup_exists;  // a forward rerun's file, listing one block already
    FsOp op;
    const char* path;  // in the repository; "" is the directory itself
    int nth;           // of the directory's syncs, the lock's claim makes the first
    const char* version_after;
    const char* says;  // a part of the run's error
  } cases[] = {
      {"backup data sync", false, false, FsOp::kSync, kBackupFile, 1, "11\n", "sync "},
      {"backup status of a rerun", false, true, FsOp::kStat, kBackupFile, 3, "11\n", "stat "},
      {"backup cut-line read", false, true, FsOp::kRead, kBackupFile, 1, "11\n", "read "},
      {"backup name sync of a rerun", false, true, FsOp::kSyncDir, "", 2, "11\n", "sync "},
      {"forward version rename", false, false, FsOp::kRename, "version", 1, "11\n", "rename "},
      {"forward directory sync after the rename", false, false, FsOp::kSyncDir, "", 3, "12\n",
       "version 12 is in place but may not survive a power cut: sync "},
      {"reverse backup open", true, false, FsOp::kOpen, kBackupFile, 1, "12\n", "open "},
      {"reverse backup name sync", true, false, FsOp::kSyncDir, "", 2, "12\n", "sync "},
      {"reverse directory sync after the rename", true, false, FsOp::kSyncDir, "", 3, "11\n",
       "version 11 is in place but may not survive a power cut: sync "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::vector<Cid> cids;
    for (int i = 0; i < 20; i++) cids.push_back(AddV1("f" + std::to_string(i)));
    // A reverse case first needs a finished forward run, made on the ordinary file system so that
    // it does not use up the injected failure. Its output goes to a capture of its own.
    if (c.revert) {
      ConsoleCapture quiet;
      Migration m = NewMigration();
      ASSERT_FALSE(m.Apply(Opts()));
    } else if (c.backup_exists) {
      repo_.Write(kBackupFile, V11Key(cids[0]).String() + "\n");
    }
    const std::string path = *c.path == 0 ? repo_.path() : repo_.File(c.path);
    FaultyFileSystem fs;
    // Opens of the backup file are failed with -1 as the last argument, the other calls with 1.
    // The reverse run reads that file more than once, so the check below accepts one or more
    // injections for an open but exactly one for the rest.
    fs.FailOn(c.op, path, EIO, c.nth, c.op == FsOp::kOpen ? -1 : 1);
    {
      ConsoleCapture console;
      Migration m = NewMigration(fs);
      Error err = c.revert ? m.Revert(Opts()) : m.Apply(Opts());
      ASSERT_TRUE(err);
      if (c.op == FsOp::kOpen) {
        EXPECT_GE(fs.Injected(c.op), 1);
      } else {
        EXPECT_EQ(fs.Injected(c.op), 1);
      }
      EXPECT_NE(err.message().find(c.says), std::string::npos) << err.message();
      EXPECT_NE(err.message().find("input/output error"), std::string::npos) << err.message();
      // A message that starts with "version" says that the new version is already in the file.
      // Printing that it could not be written would then contradict the file.
      if (std::string(c.says).starts_with("version")) {
        EXPECT_EQ(console.text().find("failed to write version file"), std::string::npos)
            << console.text();
      }
      EXPECT_EQ(console.text().find("updated version file"), std::string::npos);
    }
    EXPECT_EQ(repo_.Read("version"), c.version_after);
    EXPECT_FALSE(repo_.Exists("repo.lock"));
    EXPECT_TRUE(repo_.Exists(kBackupFile));
    // A block may be under either name, depending on how far the run got, but it must be under at
    // least one.
    for (const Cid& cid : cids) EXPECT_TRUE(Has(V11Key(cid)) || Has(V12Key(cid)));
    if (c.op == FsOp::kSyncDir && c.nth == 2 && !c.revert) {
      // The backup file's name is synced before any block changes.
      for (const Cid& cid : cids) EXPECT_TRUE(Has(V11Key(cid)));
    }

    // The same command on a sound disk finishes; a forward run whose
    // version is in place has nothing left but the sync it could not make.
    if (!c.revert && std::string(c.version_after) == "12\n") {
      for (const Cid& cid : cids) EXPECT_TRUE(Has(V12Key(cid)));
      continue;
    }
    ConsoleCapture console;
    Migration m = NewMigration();
    // For the reverse case that failed at the third directory sync, the version is already 11. The
    // command is accepted all the same because the backup file has not been renamed yet, and the
    // run finishes the earlier one.
    ASSERT_FALSE(c.revert ? m.Revert(Opts()) : m.Apply(Opts())) << console.text();
    for (const Cid& cid : cids) EXPECT_TRUE(Has(c.revert ? V11Key(cid) : V12Key(cid)));
  }
}

// An interrupted run (its context cancelled at the 20th read of a value):
// the workers stop, the work is durable, the lock is released, the version
// stays, and one error says how far it got; the same run then finishes.
TEST_F(MigrationTest, InterruptedRunStopsCleanlyAndARerunFinishes) {
  std::vector<Cid> cids;
  for (int i = 0; i < 200; i++) cids.push_back(AddV1("i" + std::to_string(i)));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> gets{0};
  stack_->on_get = [&, cancel = cancel](const Key&) {
    if (++gets == 20) cancel();
  };
  {
    ConsoleCapture console;
    Migration m = NewMigration();
    m.SetContext(ctx);
    Error err = m.Apply(Opts());
    // An interruption has an error of its own, so a caller can tell it from a failure. Accordingly
    // no ERROR line is printed, and the message itself tells the user to repeat the command.
    ASSERT_TRUE(Is(err, migrate::ErrInterrupted)) << err.message();
    EXPECT_TRUE(err.message().starts_with("interrupted: ")) << err.message();
    EXPECT_TRUE(err.message().ends_with(" of 200 moved; run the same command again to finish"))
        << err.message();
    EXPECT_EQ(console.text().find("ERROR"), std::string::npos) << console.text();
    EXPECT_EQ(console.text().find("updated version file"), std::string::npos);
  }
  EXPECT_EQ(repo_.Read("version"), "11\n");
  EXPECT_FALSE(repo_.Exists("repo.lock"));
  // Even a run that stops early ends with a sync of the whole stack, so the blocks it counts as
  // moved are on disk before the lock is released.
  EXPECT_EQ(stack_->synced.back(), "/");
  int moved = 0;
  for (const Cid& c : cids) {
    const bool v12 = Has(V12Key(c));
    moved += v12 ? 1 : 0;
    EXPECT_TRUE(v12 || Has(V11Key(c)));
  }
  EXPECT_LT(moved, 200);

  stack_->on_get = nullptr;
  ConsoleCapture console;
  Migration m = NewMigration();
  m.SetContext(Context::Background());
  ASSERT_FALSE(m.Apply(Opts()));
  EXPECT_EQ(repo_.Read("version"), "12\n");
  for (const Cid& c : cids) EXPECT_TRUE(Has(V12Key(c)));
  const std::string backup = repo_.Read(kBackupFile);
  // The interrupted run had listed all 200 keys before it moved any. The rerun adds none of those
  // still under their old names a second time, so the count stays at 200.
  EXPECT_EQ(std::count(backup.begin(), backup.end(), '\n'), 200);
}

// Failures of the steps after the version is written: the run says that
// the version is written, what failed, and what to do.
TEST_F(MigrationTest, FailuresAfterTheVersionSayWhatIsTrue) {
  const Cid a = AddV1("a");
  // The stack is closed after the version file is written, so this failure cannot take the version
  // back. The error states both facts and keeps the cause within reach of Is, and the lock is
  // released regardless.
  stack_->fail_close = Error::New("table file damaged");
  ConsoleCapture console;
  Migration m = NewMigration();
  Error err = m.Apply(Opts());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "version 12 written; closing the datastore failed: table file damaged");
  EXPECT_TRUE(Is(err, stack_->fail_close));
  EXPECT_EQ(console.Count("ERROR: " + err.message()), 1u);
  EXPECT_EQ(repo_.Read("version"), "12\n");
  EXPECT_FALSE(repo_.Exists("repo.lock"));
  EXPECT_EQ(Get(V12Key(a)), "a");
}

// The stack as the "mem" description builds it, behind the measuring and
// logging wrappers of a usual config: the direct-rename path does not
// apply, and the generic workers move everything.
TEST_F(MigrationTest, StackBuiltFromAMemDescription) {
  config::Value spec;
  // The "flatfs.datastore" here is only a label for measurements; the store beneath it is in
  // memory. The run must go by what the opener reports, and this opener reports no directories.
  ASSERT_FALSE(config::ParseValue(R"({"type": "mount", "mounts": [
      {"mountpoint": "/blocks", "type": "measure", "prefix": "flatfs.datastore",
       "child": {"type": "mem"}},
      {"mountpoint": "/", "type": "log", "name": "root", "child": {"type": "mem"}}]})",
                                  &spec));
  std::unique_ptr<fsrepo::DatastoreConfig> dcfg;
  ASSERT_FALSE(fsrepo::AnyDatastoreConfig(spec, &dcfg));
  std::shared_ptr<Batching> mem;
  ASSERT_FALSE(dcfg->Create(repo_.path(), &mem));
  std::vector<Cid> cids;
  for (int i = 0; i < 20; i++) {
    cids.push_back(CidV1("mem " + std::to_string(i)));
    ASSERT_FALSE(mem->Put(V11Key(cids.back()), "mem " + std::to_string(i)));
  }
  const Cid file = CidV1("file");
  ASSERT_FALSE(mem->Put(V11Key(file, kFilestore), "file"));
  tuning_.workers = 4;
  auto opener = [&](const std::string&, OpenedStack* out) {
    out->store = mem;
    return Error();
  };
  // The fixture's Get reads stack_, which plays no part here, so this one does the same on the
  // described stack. That reads work after a run relies on in-memory stores keeping their
  // contents.
  auto get = [&](const Key& k) {
    std::string v;
    return mem->Get(k, &v) ? "<missing>" : v;
  };
  ConsoleCapture console;
  {
    Migration m(opener);
    m.SetTuning(tuning_);
    ASSERT_FALSE(m.Apply(Opts()));
  }
  EXPECT_EQ(console.Count("21 CidV1s swapped to multihashes"), 1u);
  // The 21 are the 20 blocks and the filestore one. No mention of flatfs files shows that none of
  // them went by the direct-rename path.
  EXPECT_EQ(console.text().find("flatfs files"), std::string::npos);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(get(V12Key(cids[i])), "mem " + std::to_string(i));
    EXPECT_EQ(get(V11Key(cids[i])), "<missing>");
  }
  EXPECT_EQ(get(V12Key(file, kFilestore)), "file");
  {
    Migration m(opener);
    m.SetTuning(tuning_);
    // No file-tree root was stored here, and the reverse run succeeds nevertheless: a missing root
    // does not make it fail.
    ASSERT_FALSE(m.Revert(Opts()));
  }
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(get(V11Key(cids[i])), "mem " + std::to_string(i));
    EXPECT_EQ(get(V12Key(cids[i])), "mem " + std::to_string(i));
  }
  EXPECT_EQ(get(V11Key(file, kFilestore)), "file");
}

// The usual opener: plug-ins, the repository's config, its description.
TEST_F(MigrationTest, DefaultOpenerReadsTheRepositoryConfig) {
  ConsoleCapture console;
  {
    // Built without an opener, so it uses its own. With no config in the directory the open fails,
    // and the run must leave the version alone and give back the lock.
    Migration m;
    Error err = m.Apply(Opts());
    ASSERT_TRUE(err);  // no config file yet
    EXPECT_EQ(repo_.Read("version"), "11\n");
    EXPECT_FALSE(repo_.Exists("repo.lock"));
  }
  // The stores described here start out empty each time they are opened, and the fixture's stack_
  // is not involved. Every count below is therefore zero.
  repo_.Write("config", R"({"Datastore": {"Spec": {"type": "mount", "mounts": [
      {"mountpoint": "/blocks", "type": "mem"}, {"mountpoint": "/", "type": "mem"}]}}})");
  Migration m;
  ASSERT_FALSE(m.Apply(Opts()));
  EXPECT_EQ(console.Count("0 CIDv1 keys added to backup file for /blocks"), 1u);
  EXPECT_EQ(console.Count("0 CIDv1 keys added to backup file for /filestore"), 1u);
  EXPECT_EQ(console.Count("0 CidV1s swapped to multihashes"), 1u);
  EXPECT_EQ(repo_.Read("version"), "12\n");
  // The file is created even with nothing to list. A later reverse run needs it, since it takes a
  // missing file for an error but an empty one for no work.
  EXPECT_EQ(repo_.Read(kBackupFile), "");
}

}  // namespace
}  // namespace nolt::migration
