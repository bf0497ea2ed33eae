// The engine's files go through the seam: renames are durable and come
// after the names they lead to, a failed sync is final, and the store's
// directory checks and the fill of the sizes family keep their order.
#include "stores/badgerds/fs_env.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/faulty_filesystem.h"
#include "stores/badgerds/engine.h"
#include "stores/badgerds/engine_iterator.h"
#include "stores/badgerds/engine_txn.h"
#include "stores/flatfs/testdir.h"

namespace nolt::badgerds {
namespace {

class FsEnvTest : public flatfs::TestDir {
 protected:
  Error Open(FileSystem& fs, std::unique_ptr<Engine>* out, bool sync_writes = false) {
    EngineOptions o;
    o.fs = &fs;
    o.sync_writes = sync_writes;
    return Engine::Open(Path("db"), o, nullptr, out);
  }
  static Error Put(Engine& e, const std::string& k, const std::string& v) {
    auto t = e.NewTransaction(true, false);
    if (Error err = t->Set(k, v)) return err;
    return t->Commit();
  }
  static std::string Get(Engine& e, const std::string& k) {
    auto t = e.NewTransaction(false);
    Item item;
    if (Error err = t->Get(k, &item)) return "(" + err.message() + ")";
    return item.value;
  }
};

bool IsDirSync(const FsCall& c, const std::string& dir) {
  return c.op == FsOp::kSyncDir && c.path == dir;
}

// Creating a database and opening it again each rename a temporary file to
// CURRENT after writing a new manifest. The directory is synced after the
// manifest and the temporary file were created and before the rename, and
// again after it.
TEST_F(FsEnvTest, RenamesComeAfterTheNamesTheyLeadTo) {
  FaultyFileSystem faulty;
  for (int round = 0; round < 2; round++) {
    std::unique_ptr<Engine> e;
    ASSERT_FALSE(Open(faulty, &e));
    ASSERT_FALSE(Put(*e, "/k" + std::to_string(round), "v"));
    ASSERT_FALSE(e->Close());
  }
  const std::vector<FsCall> calls = faulty.Calls();
  int renames = 0;
  for (size_t i = 0; i < calls.size(); i++) {
    if (calls[i].op != FsOp::kRename) continue;
    SCOPED_TRACE(calls[i].path + " -> " + calls[i].to);
    renames++;
    // The newest creation, in this directory, of the file renamed or of a manifest.
    size_t created = 0;
    for (size_t j = 0; j < i; j++) {
      if (calls[j].op == FsOp::kOpen &&
          (calls[j].path == calls[i].path || calls[j].path.find("/MANIFEST-") != std::string::npos)) {
        created = j;
      }
    }
    bool before = false;
    for (size_t j = created; j < i; j++) before |= IsDirSync(calls[j], Path("db"));
    EXPECT_TRUE(before) << "no directory sync between the newest creation and the rename";
    ASSERT_LT(i + 1, calls.size());
    EXPECT_TRUE(IsDirSync(calls[i + 1], Path("db"))) << "the rename is not synced at once";
  }
  // CURRENT and the options file, twice each.
  EXPECT_GE(renames, 4);
}

// One failing call among the engine's files. The operation that met it
// fails with the call's error; nothing written before is lost; after a
// failed sync no later sync, rename or removal reaches the disk (the
// failure is injected once, so any that got through would succeed); and a
// later open on a sound disk finds every value it was told was written.
TEST_F(FsEnvTest, FailingFileCallsAreReportedAndAFailedSyncIsFinal) {
  struct Case {
    const char* name;
    FsOp op;
    const char* path;  // a part of the failing call's path
    bool sync_writes;
    bool at_open;  // fails the second open rather than the write after it
  } cases[] = {
      {"log write", FsOp::kWrite, ".log", true, false},
      {"log sync", FsOp::kSync, ".log", true, false},
      {"log sync while closing", FsOp::kSync, ".log", false, false},
      {"manifest sync", FsOp::kSync, "MANIFEST-", false, true},
      {"directory sync", FsOp::kSyncDir, "/db", false, true},
      {"rename of CURRENT", FsOp::kRename, "CURRENT", false, true},
      {"creation of a manifest", FsOp::kOpen, "MANIFEST-", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("db"));
    {
      std::unique_ptr<Engine> e;
      ASSERT_FALSE(Open(PosixFileSystem(), &e));
      ASSERT_FALSE(Put(*e, "/before", "kept"));
      ASSERT_FALSE(e->Close());
    }
    FaultyFileSystem faulty;
    std::unique_ptr<Engine> e;
    Error err;
    if (c.at_open) {
      faulty.FailOn(c.op, c.path, EIO);
      err = Open(faulty, &e, c.sync_writes);
    } else {
      ASSERT_FALSE(Open(faulty, &e, c.sync_writes));
      faulty.ClearCalls();
      faulty.FailOn(c.op, c.path, EIO);
      err = Put(*e, "/after", "maybe");
      if (!err) err = e->Close();
      if (!err) err = Error::New("no failure");
    }
    EXPECT_EQ(faulty.Injected(c.op), 1);
    EXPECT_NE(err.message().find("input/output error"), std::string::npos) << err.message();
    if (e) (void)e->Close();  // the failure is known already
    e.reset();
    if (c.op == FsOp::kSync || c.op == FsOp::kSyncDir) {
      const std::vector<FsCall> calls = faulty.Calls();
      size_t failed = 0;
      while (failed < calls.size() &&
             !(calls[failed].op == c.op && calls[failed].path.find(c.path) != std::string::npos)) {
        failed++;
      }
      for (size_t i = failed + 1; i < calls.size(); i++) {
        const FsOp op = calls[i].op;
        EXPECT_TRUE(op != FsOp::kSync && op != FsOp::kSyncDir && op != FsOp::kRename &&
                    op != FsOp::kRemove)
            << FsOpName(op) << " " << calls[i].path << " after the failed sync";
      }
    }
    ASSERT_FALSE(Open(PosixFileSystem(), &e));
    EXPECT_EQ(Get(*e, "/before"), "kept");
    ASSERT_FALSE(e->Close());
  }
}

// A store written before sizes were kept gets its sizes family filled when
// it opens. The fill is synced before the record that vouches for it is
// written (the last two log writes of the open have a sync between them,
// and the record's write is synced); with the log's sync failing, the open
// fails, no record is left, and the next open fills the family again.
TEST_F(FsEnvTest, TheSizesRecordFollowsADurableFill) {
  auto make_old_store = [&] {
    std::filesystem::remove_all(Path("db"));
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, Path("db"), &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    for (int i = 0; i < 2500; i++) {
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "/k" + std::to_string(1000 + i), "v").ok());
    }
  };
  auto keys_only = [](Engine& e) {
    auto t = e.NewTransaction(false);
    IteratorOptions io;
    io.prefetch_values = false;
    auto it = t->NewIterator(io);
    int n = 0;
    for (it->Rewind(); it->Valid(); it->Next()) n++;
    return n;
  };

  make_old_store();
  {
    FaultyFileSystem faulty;
    std::unique_ptr<Engine> e;
    ASSERT_FALSE(Open(faulty, &e));
    std::vector<FsOp> log;
    for (const FsCall& c : faulty.Calls()) {
      if (c.path.ends_with(".log") && (c.op == FsOp::kWrite || c.op == FsOp::kSync)) log.push_back(c.op);
    }
    // ... fill, sync, record, sync.
    size_t last_write = log.size();
    while (last_write > 0 && log[last_write - 1] != FsOp::kWrite) last_write--;
    ASSERT_GE(last_write, 1u);
    EXPECT_LT(last_write, log.size()) << "the record's write is not synced";
    size_t fill_write = last_write - 1;
    while (fill_write > 0 && log[fill_write - 1] != FsOp::kWrite) fill_write--;
    ASSERT_GE(fill_write, 1u) << "no fill was written";
    bool synced = false;
    for (size_t i = fill_write; i + 1 < last_write; i++) synced |= log[i] == FsOp::kSync;
    EXPECT_TRUE(synced) << "the record was written before the fill was synced";
    EXPECT_EQ(keys_only(*e), 2500);
    ASSERT_FALSE(e->Close());
  }

  make_old_store();
  {
    FaultyFileSystem faulty;
    faulty.FailOn(FsOp::kSync, ".log", EIO, 1, -1);
    std::unique_ptr<Engine> e;
    Error err = Open(faulty, &e);
    EXPECT_NE(err.message().find("input/output error"), std::string::npos) << err.message();
  }
  {
    rocksdb::DB* raw = nullptr;
    std::vector<rocksdb::ColumnFamilyDescriptor> families;
    std::vector<std::string> names;
    ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::Options(), Path("db"), &names).ok());
    for (const std::string& n : names) families.emplace_back(n, rocksdb::ColumnFamilyOptions());
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), Path("db"), families, &handles, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    for (size_t i = 0; i < names.size(); i++) {
      std::string v;
      if (names[i] == "meta") {
        EXPECT_TRUE(db->Get(rocksdb::ReadOptions(), handles[i], "sizes", &v).IsNotFound())
            << "a record was written although the fill was not synced";
      }
      ASSERT_TRUE(db->DestroyColumnFamilyHandle(handles[i]).ok());
    }
  }
  std::unique_ptr<Engine> e;
  ASSERT_FALSE(Open(PosixFileSystem(), &e));
  EXPECT_EQ(keys_only(*e), 2500);
  ASSERT_FALSE(e->Close());
}

// Creating a database renames a temporary file to CURRENT: the directory
// sync follows through the seam, and a failed sync fails the open.
TEST_F(FsEnvTest, CurrentIsSyncedAfterItsRename) {
  {
    FaultyFileSystem faulty;
    std::unique_ptr<Engine> e;
    ASSERT_FALSE(Open(faulty, &e));
    ASSERT_FALSE(e->Close());
    const std::vector<FsCall> calls = faulty.Calls();
    // The seam sees the directory checks and the sync after the rename.
    bool synced = false;
    for (const FsCall& c : calls) synced |= c.op == FsOp::kSyncDir && c.path == Path("db");
    EXPECT_TRUE(synced);
  }
  std::filesystem::remove_all(Path("db"));
  FaultyFileSystem faulty;
  faulty.FailOn(FsOp::kSyncDir, Path("db"), EIO, 1, -1);
  std::unique_ptr<Engine> e;
  Error err = Open(faulty, &e);
  EXPECT_TRUE(err) << "a failed sync after the rename of CURRENT went unnoticed";
  EXPECT_NE(err.message().find("input/output error"), std::string::npos) << err.message();
}

// A missing store and an unreadable directory are reported through the
// seam's errors, not taken for an empty store.
TEST_F(FsEnvTest, DirectoryChecksGoThroughTheSeam) {
  FaultyFileSystem faulty;
  EngineOptions o;
  o.fs = &faulty;
  o.existing_only = true;
  std::unique_ptr<Engine> e;
  Error err = Engine::Open(Path("absent"), o, nullptr, &e);
  EXPECT_NE(err.message().find("does not exist"), std::string::npos) << err.message();
  EXPECT_FALSE(faulty.Paths(FsOp::kStat).empty());

  std::filesystem::create_directories(Path("foreign"));
  WriteFile(Path("foreign/x"), "x");
  faulty.FailOn(FsOp::kReadDir, "foreign", EIO);
  o.existing_only = false;
  err = Engine::Open(Path("foreign"), o, nullptr, &e);
  EXPECT_NE(err.message().find("input/output error"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace nolt::badgerds
