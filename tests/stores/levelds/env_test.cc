// The store's file glue: LevelDB's files go through the seam, a failing
// rename or sync of the library's own files is an error of the store, and
// the switch to a new manifest is durable before the old one is deleted.
#include "stores/levelds/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <cerrno>
#include <string>
#include <vector>

#include "base/faulty_filesystem.h"
#include "datastore/key.h"
#include "stores/flatfs/testdir.h"
#include "stores/levelds/datastore.h"

namespace nolt::levelds {
namespace {

class LevelDBEnvTest : public flatfs::TestDir {
 protected:
  Error Open(FaultyFileSystem& faulty, std::shared_ptr<Datastore>* ds) {
    Options o;
    o.fs = &faulty;
    return NewDatastore(Path("db"), &o, ds);
  }
  // A store with a few keys and a log that the next open turns into a
  // table: that open writes a new manifest and deletes the old one.
  void Fill() {
    FaultyFileSystem plain;
    std::shared_ptr<Datastore> ds;
    ASSERT_FALSE(Open(plain, &ds));
    for (int i = 0; i < 20; i++) {
      ASSERT_FALSE(ds->Put(NewKey("/k" + std::to_string(i)), std::string(100, 'v')));
    }
    ASSERT_FALSE(ds->Close());
  }
};

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Each failure of the library's own files, injected at the seam, fails the
// operation that met it: nothing is reported as done that was not.
TEST_F(LevelDBEnvTest, FailuresOfTheLibrarysFilesAreErrors) {
  struct Case {
    const char* name;
    FsOp op;
    const char* path;
    bool on_open;  // fails the open (else the first put after it)
    int nth = 1;   // the first call to fail
    int times = -1;
  } cases[] = {
      {"rename of CURRENT", FsOp::kRename, "/CURRENT", true},
      {"every directory sync", FsOp::kSyncDir, "/db", true},
      // The manifest's directory sync comes first, then the rename's: the
      // rename has happened, so the new manifest it names must stay.
      {"only the directory sync after the rename", FsOp::kSyncDir, "/db", true, 2, 1},
      {"sync of the manifest", FsOp::kSync, "/MANIFEST-", true},
      {"write of a table", FsOp::kWrite, ".ldb", true},
      {"open of the old log", FsOp::kOpen, ".log", true},
      {"sync of the log", FsOp::kSync, ".log", false},
      {"only the first sync of the log", FsOp::kSync, ".log", false, 1, 1},
      {"write of the log", FsOp::kWrite, ".log", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(Path("db"));
    Fill();
    FaultyFileSystem faulty;
    faulty.FailOn(c.op, c.path, EIO, c.nth, c.times);
    std::shared_ptr<Datastore> ds;
    Error err = Open(faulty, &ds);
    if (c.on_open) {
      EXPECT_TRUE(err) << c.name << ": the open succeeded";
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.message();
      err = ds->Put(NewKey("/new"), "v");
      EXPECT_TRUE(err) << c.name << ": the put succeeded";
      (void)ds->Close();  // the failure above is the point; closing meets it again
    }
    EXPECT_GT(faulty.Injected(c.op), 0) << c.name << ": the call was never made";
    EXPECT_NE(err.message().find("input/output error"), std::string::npos)
        << c.name << ": " << err.message();
    ds.reset();
    // Nothing was lost by the failure: the keys open again on a good disk.
    FaultyFileSystem good;
    Error reopened = Open(good, &ds);
    ASSERT_FALSE(reopened) << c.name << ": " << reopened.message();
    std::string v;
    EXPECT_FALSE(ds->Get(NewKey("/k19"), &v)) << c.name;
    ASSERT_FALSE(ds->Close());
  }
}

// After a failed sync nothing is trusted: a later sync that would succeed
// still fails, and the Env removes no file.
TEST_F(LevelDBEnvTest, AFailedSyncIsFinal) {
  FaultyFileSystem faulty;
  FsEnv env(faulty);
  const std::string name = Path("f");
  leveldb::WritableFile* raw = nullptr;
  ASSERT_TRUE(env.NewWritableFile(name, &raw).ok());
  std::unique_ptr<leveldb::WritableFile> f(raw);
  ASSERT_TRUE(f->Append("x").ok());
  faulty.FailOn(FsOp::kSync, "/f", EIO);
  EXPECT_FALSE(f->Sync().ok());
  EXPECT_FALSE(f->Sync().ok()) << "a sync after a failed one was trusted";
  EXPECT_FALSE(env.RemoveFile(name).ok());
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_FALSE(env.RenameFile(name, Path("g")).ok());
  EXPECT_TRUE(f->Close().ok());
}

// Opening turns the log into a table and switches to a new manifest:
// CURRENT is renamed, the directory synced, and only then are the old log
// and the old manifest removed.
TEST_F(LevelDBEnvTest, ManifestSwitchIsDurableBeforeTheOldOneGoes) {
  Fill();
  FaultyFileSystem faulty;
  std::shared_ptr<Datastore> ds;
  ASSERT_FALSE(Open(faulty, &ds));
  ASSERT_FALSE(ds->Close());
  const std::vector<FsCall> calls = faulty.Calls();
  const std::string dir = Path("db");
  auto find = [&](size_t from, auto pred) {
    for (size_t i = from; i < calls.size(); i++) {
      if (pred(calls[i])) return i;
    }
    return calls.size();
  };
  const size_t rename = find(0, [&](const FsCall& c) {
    return c.op == FsOp::kRename && c.to == dir + "/CURRENT";
  });
  ASSERT_LT(rename, calls.size()) << "CURRENT was never renamed";
  const size_t sync = find(rename, [&](const FsCall& c) {
    return c.op == FsOp::kSyncDir && c.path == dir;
  });
  const size_t first_remove =
      find(rename, [&](const FsCall& c) { return c.op == FsOp::kRemove; });
  ASSERT_LT(first_remove, calls.size()) << "the open removed nothing: the test shows nothing";
  EXPECT_LT(sync, first_remove) << "a removal came before the directory sync";
  // The old manifest and the old log are among what goes.
  bool manifest = false, log = false;
  for (size_t i = first_remove; i < calls.size(); i++) {
    if (calls[i].op != FsOp::kRemove) continue;
    manifest |= Base(calls[i].path).rfind("MANIFEST-", 0) == 0;
    log |= Base(calls[i].path).find(".log") != std::string::npos;
  }
  EXPECT_TRUE(manifest);
  EXPECT_TRUE(log);
  // A manifest's sync syncs its directory first, so the tables it names
  // are on disk before it is.
  const size_t manifest_sync = find(0, [&](const FsCall& c) {
    return c.op == FsOp::kSync && Base(c.path).rfind("MANIFEST-", 0) == 0;
  });
  ASSERT_LT(manifest_sync, calls.size());
  ASSERT_GT(manifest_sync, 0u);
  EXPECT_EQ(calls[manifest_sync - 1].op, FsOp::kSyncDir);
}

// What the open and the syncs cost the disk: a table goes out in the
// buffer's pieces rather than in the library's small blocks; setting the
// information log aside is not synced; and a sync barrier adds a synced
// write only where a write may not be durable yet.
TEST_F(LevelDBEnvTest, OpenWritesTablesInLargePiecesAndSkipsTheLogRenameSync) {
  {
    FaultyFileSystem plain;
    std::shared_ptr<Datastore> ds;
    ASSERT_FALSE(Open(plain, &ds));
    // About 400 KiB of values: a hundred of the library's 4 KiB blocks.
    for (int i = 0; i < 4000; i++) {
      ASSERT_FALSE(ds->Put(NewKey("/k" + std::to_string(i)), std::string(100, 'v')));
    }
    ASSERT_FALSE(ds->Close());
  }
  FaultyFileSystem faulty;
  std::shared_ptr<Datastore> ds;
  ASSERT_FALSE(Open(faulty, &ds));
  ASSERT_FALSE(ds->Close());
  size_t table_writes = 0;
  bool table = false;
  const std::vector<FsCall> calls = faulty.Calls();
  for (size_t i = 0; i < calls.size(); i++) {
    const FsCall& c = calls[i];
    if (c.op == FsOp::kWrite && c.path.ends_with(".ldb")) table_writes++;
    if (c.op == FsOp::kSync && c.path.ends_with(".ldb")) table = true;
    if (c.op == FsOp::kRename && c.to.ends_with("/LOG.old")) {
      EXPECT_FALSE(i + 1 < calls.size() && calls[i + 1].op == FsOp::kSyncDir)
          << "the information log's rename was synced";
    }
  }
  ASSERT_TRUE(table) << "the open wrote no table: the test shows nothing";
  EXPECT_LE(table_writes, 10u) << "a table went out block by block";
}

TEST_F(LevelDBEnvTest, SyncAddsASyncedWriteOnlyWhereOneMayBeMissing) {
  struct Case {
    const char* name;
    bool put;         // a put before the sync
    FsOp fail;        // what fails on the log during the put (kOpen: nothing)
    bool want_sync;   // the barrier syncs the log
    bool want_err;
  };
  const Case cases[] = {
      {"nothing written since the open", false, FsOp::kOpen, false, false},
      {"every write came back synced", true, FsOp::kOpen, false, false},
      {"a write failed", true, FsOp::kWrite, true, false},
      // The library refuses every write after a failed sync of its log:
      // the barrier reports that rather than pass for a sync.
      {"the log's sync failed", true, FsOp::kSync, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("db"));
    FaultyFileSystem faulty;
    std::shared_ptr<Datastore> ds;
    ASSERT_FALSE(Open(faulty, &ds));
    if (c.fail != FsOp::kOpen) faulty.FailOn(c.fail, ".log", EIO);
    if (c.put) {
      EXPECT_EQ(static_cast<bool>(ds->Put(NewKey("/k"), "v")), c.fail != FsOp::kOpen);
    }
    faulty.ClearCalls();
    const Error err = ds->Sync(NewKey("/"));
    EXPECT_EQ(static_cast<bool>(err), c.want_err) << err.message();
    bool synced = false;
    for (const FsCall& call : faulty.Calls()) synced |= call.op == FsOp::kSync;
    EXPECT_EQ(synced, c.want_sync);
    (void)ds->Close();  // a failure case's close reports the same failure
  }
}

}  // namespace
}  // namespace nolt::levelds
