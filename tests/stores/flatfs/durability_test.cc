// The store's order of syncs and renames, its barrier, and its answers to
// failing file-system calls, seen through the failing wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/faulty_filesystem.h"
#include "base/os_error.h"
#include "datastore/datastore.h"
#include "stores/flatfs/flatfs.h"
#include "stores/flatfs/retry.h"
#include "stores/flatfs/testdir.h"

namespace nolt::flatfs {
namespace {

namespace stdfs = std::filesystem;
using Names = std::vector<std::string>;

class DurabilityTest : public TestDir {
 protected:
  void TearDown() override {
    if (ds_) {
      EXPECT_FALSE(ds_->Close());
    }
    ds_.reset();
    RetryDelay = std::chrono::milliseconds(200);
    SyncFsAbove = 4;
    TestDir::TearDown();
  }
  void OpenStore(bool sync, const std::string& rel = "store") {
    Options opts;
    opts.sync = sync;
    opts.fs = &fs_;
    Error err = CreateOrOpen(Path(rel), NextToLast(2), opts, &ds_);
    ASSERT_FALSE(err) << err.message();
    fs_.ClearCalls();
  }
  // The calls of `op` since the last ClearCalls, outside the checkpoint
  // task's own file.
  std::vector<std::string> Paths(FsOp op) const {
    std::vector<std::string> out;
    for (const std::string& p : fs_.Paths(op)) {
      if (p.find("diskUsage.cache") == std::string::npos) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  FaultyFileSystem fs_;
  std::shared_ptr<Datastore> ds_;
};

// With the sync option every rename of a value into place comes after the
// sync of its data; a batch does so in both modes: after a power cut a key
// holds a whole value.
TEST_F(DurabilityTest, DataIsSyncedBeforeItsRename) {
  for (bool sync : {false, true}) {
    OpenStore(sync, sync ? "synced" : "plain");
    if (sync) {
      ASSERT_FALSE(ds_->Put(RawKey("/CIQAAA"), "one"));
      ASSERT_FALSE(ds_->Put(RawKey("/CIQAAA"), "two"));  // replaces
    }
    for (int n : {3, 10}) {  // each file synced, or one data barrier
      std::unique_ptr<Batch> b;
      ASSERT_FALSE(ds_->Batch(&b));
      for (int i = 0; i < n; i++) {
        ASSERT_FALSE(b->Put(RawKey("/CIQB" + std::to_string(n) + "N" + std::to_string(i) + "XYZ"), "v"));
      }
      ASSERT_FALSE(b->Commit());
    }
    std::map<std::string, bool> synced;  // temporary file -> data synced
    bool syncfs = false;
    int renames = 0;
    for (const FsCall& c : fs_.Calls()) {
      if (c.op == FsOp::kSync) synced[c.path] = true;
      if (c.op == FsOp::kSyncFs) syncfs = true;
      // The checkpoint's cache file is only a figure; values must be whole.
      if (c.op == FsOp::kRename && c.to.ends_with(".data")) {
        EXPECT_TRUE(synced[c.path] || syncfs) << (sync ? "sync: " : "no sync: ") << c.to;
        renames++;
      }
    }
    EXPECT_EQ(renames, sync ? 15 : 13);
    EXPECT_FALSE(ds_->Close());
    ds_.reset();
  }
}

// The names of new values, new shards and deletions become durable at the
// barrier; without the sync option the barrier is one syncfs, which covers
// the data too.
TEST_F(DurabilityTest, NamesAreSyncedAtTheBarrier) {
  for (bool sync : {false, true}) {
    const std::string rel = sync ? "synced" : "plain";
    OpenStore(sync, rel);
    const std::string root = Path(rel), yn = Path(rel + "/YN"), ba = Path(rel + "/BA");
    ASSERT_FALSE(ds_->Put(RawKey("/CIQSYNC"), "durable"));  // new shard YN
    ASSERT_FALSE(ds_->Put(RawKey("/CIQSYNC"), "again"));
    EXPECT_EQ(Paths(FsOp::kSyncDir), Names{}) << rel;
    ASSERT_FALSE(ds_->Sync(RawKey("/")));
    const Names at_sync = sync ? Names{root, yn} : Names{};
    EXPECT_EQ(Paths(FsOp::kSyncDir), at_sync) << rel;
    const Names syncfs_at_sync = sync ? Names{} : Names{root};
    EXPECT_EQ(Paths(FsOp::kSyncFs), syncfs_at_sync) << rel;
    fs_.ClearCalls();
    ASSERT_FALSE(ds_->Sync(RawKey("/")));
    EXPECT_TRUE(fs_.Calls().empty()) << "nothing new to sync";

    // A batch is durable when its commit returns, in both modes.
    std::unique_ptr<Batch> b;
    ASSERT_FALSE(ds_->Batch(&b));
    ASSERT_FALSE(b->Put(RawKey("/CIQBAT"), "1"));  // new shard BA
    ASSERT_FALSE(b->Put(RawKey("/CIQYNX"), "2"));  // existing YN
    ASSERT_FALSE(b->Commit());
    EXPECT_EQ(Paths(FsOp::kSyncDir), (Names{root, ba, yn}));
    fs_.ClearCalls();

    ASSERT_FALSE(ds_->Delete(RawKey("/CIQSYNC")));
    ASSERT_FALSE(ds_->Delete(RawKey("/CIQNONEXX")));  // nothing there: nothing to sync
    EXPECT_EQ(Paths(FsOp::kSyncDir), Names{}) << rel;
    // Close is a barrier too.
    EXPECT_FALSE(ds_->Close());
    EXPECT_EQ(Paths(FsOp::kSyncDir), Names{yn}) << rel;
    ds_.reset();
    EXPECT_EQ(ReadFile(Path(rel + "/YN/CIQYNX.data")), "2");
  }
}

// In one commit, the new names are durable before any deletion of it.
TEST_F(DurabilityTest, BatchMakesItsPutsDurableBeforeItsDeletes) {
  OpenStore(true);
  ASSERT_FALSE(ds_->Put(RawKey("/CIQOLDAAZ"), "old"));
  ASSERT_FALSE(ds_->Sync(RawKey("/")));
  fs_.ClearCalls();
  std::unique_ptr<Batch> b;
  ASSERT_FALSE(ds_->Batch(&b));
  for (int i = 0; i < 6; i++) ASSERT_FALSE(b->Put(RawKey("/CIQNEW" + std::to_string(i) + "AAZ"), "v"));
  ASSERT_FALSE(b->Delete(RawKey("/CIQOLDAAZ")));
  ASSERT_FALSE(b->Commit());
  std::vector<std::string> order;
  for (const FsCall& c : fs_.Calls()) {
    if (c.to.find("diskUsage") != std::string::npos) continue;
    if (c.path.find("/.temp/") != std::string::npos && c.op != FsOp::kRename) continue;
    switch (c.op) {
      case FsOp::kSyncFs: order.push_back("syncfs"); break;
      case FsOp::kRename: if (order.empty() || order.back() != "rename") order.push_back("rename"); break;
      case FsOp::kSyncDir: if (order.empty() || order.back() != "syncdir") order.push_back("syncdir"); break;
      case FsOp::kRemove: order.push_back("remove"); break;
      case FsOp::kSync: order.push_back("sync"); break;
      default: break;
    }
  }
  // One data barrier for six values, not one sync per file.
  EXPECT_EQ(order, (std::vector<std::string>{"syncfs", "rename", "syncdir", "remove", "syncdir"}));
}

TEST_F(DurabilityTest, ManyDirectoriesAreSyncedWithOneSyncfs) {
  SyncFsAbove = 2;
  OpenStore(true);
  for (const char* k : {"/CIQAAXYZ", "/CIQBBXWZ", "/CIQCCXVZ"}) ASSERT_FALSE(ds_->Put(RawKey(k), "v"));
  fs_.ClearCalls();
  ASSERT_FALSE(ds_->Sync(RawKey("/")));
  EXPECT_EQ(Paths(FsOp::kSyncDir), std::vector<std::string>{});
  EXPECT_EQ(fs_.Paths(FsOp::kSyncFs), std::vector<std::string>{Path("store")});
}

// A failed barrier is reported, and its directories stay pending: the next
// barrier syncs them again.
TEST_F(DurabilityTest, FailedBarrierIsReportedAndRetried) {
  OpenStore(true);
  ASSERT_FALSE(ds_->Put(RawKey("/CIQAAXYZ"), "v"));
  fs_.FailOn(FsOp::kSyncDir, "/XY", EIO);
  Error err = ds_->Sync(RawKey("/"));
  EXPECT_EQ(err.message(), "sync " + Path("store/XY") + ": input/output error");
  EXPECT_FALSE(Is(err, ErrNotFound));
  fs_.ClearCalls();
  ASSERT_FALSE(ds_->Sync(RawKey("/")));
  EXPECT_EQ(Paths(FsOp::kSyncDir), (std::vector<std::string>{Path("store"), Path("store/XY")}));

  // A file system that cannot sync directories at all is no failure.
  ASSERT_FALSE(ds_->Put(RawKey("/CIQBBXYZ"), "v"));
  fs_.ClearCalls();
  const int injected = fs_.Injected(FsOp::kSyncDir);
  fs_.FailOn(FsOp::kSyncDir, "", EINVAL, 1, -1);
  EXPECT_FALSE(ds_->Sync(RawKey("/")));
  EXPECT_EQ(fs_.Injected(FsOp::kSyncDir), injected + 1);
  fs_.ClearFailures();

  // Without the sync option the barrier is a syncfs; its failure is
  // reported and kept for the next barrier as well.
  std::shared_ptr<Datastore> plain;
  Options opts;
  opts.fs = &fs_;
  ASSERT_FALSE(CreateOrOpen(Path("plain"), NextToLast(2), opts, &plain));
  ASSERT_FALSE(plain->Put(RawKey("/CIQAAXYZ"), "v"));
  fs_.FailOn(FsOp::kSyncFs, "", EIO);
  EXPECT_EQ(plain->Sync(RawKey("/")).message(), "syncfs " + Path("plain") + ": input/output error");
  fs_.ClearCalls();
  ASSERT_FALSE(plain->Sync(RawKey("/")));
  EXPECT_EQ(fs_.Paths(FsOp::kSyncFs), Names{Path("plain")});
  EXPECT_FALSE(plain->Close());

  // Nor is a commit's failed barrier silent: its data barrier failing
  // leaves nothing renamed, its names barrier failing stays pending.
  std::unique_ptr<Batch> b;
  ASSERT_FALSE(ds_->Batch(&b));
  for (int i = 0; i < 6; i++) ASSERT_FALSE(b->Put(RawKey("/CIQC" + std::to_string(i) + "XYZ"), "v"));
  fs_.FailOn(FsOp::kSyncFs, "", EIO);
  err = b->Commit();
  EXPECT_EQ(err.message(), "syncfs " + Path("store/.temp") + ": input/output error");
  bool has = true;
  ASSERT_FALSE(ds_->Has(RawKey("/CIQC0XYZ"), &has));
  EXPECT_FALSE(has);
  fs_.FailOn(FsOp::kSyncDir, "/XY", EIO);
  EXPECT_TRUE(b->Commit());
  fs_.ClearCalls();
  ASSERT_FALSE(ds_->Sync(RawKey("/")));
  EXPECT_EQ(Paths(FsOp::kSyncDir), Names{Path("store/XY")});
}

// Any failure but a missing file is a real error, never "not found"; a
// failed write leaves the old value in place and no temporary file behind.
TEST_F(DurabilityTest, FailingCallsGiveRealErrors) {
  RetryDelay = std::chrono::milliseconds(0);
  struct Case {
    const char* name;
    FsOp op;
    const char* path;
    int errnum;
    int nth;
    const Error* cls;  // the class the error must have, or nullptr
  } cases[] = {
      {"stat EIO", FsOp::kStat, ".data", EIO, 1, nullptr},
      {"stat EACCES", FsOp::kStat, ".data", EACCES, 1, &ErrPermission},
      {"open EIO", FsOp::kOpen, ".data", EIO, 1, nullptr},
      {"open EACCES", FsOp::kOpen, ".data", EACCES, 1, &ErrPermission},
      {"read EIO", FsOp::kRead, ".data", EIO, 1, nullptr},
      {"open temp ENOSPC", FsOp::kOpen, ".temp/", ENOSPC, 1, &ErrNoSpace},
      {"write ENOSPC", FsOp::kWrite, ".temp/", ENOSPC, 1, &ErrNoSpace},
      {"sync EIO", FsOp::kSync, ".temp/", EIO, 1, nullptr},
      {"rename EIO", FsOp::kRename, ".temp/", EIO, 1, nullptr},
      {"rename ENOENT", FsOp::kRename, ".temp/", ENOENT, 1, &ErrNotExist},
      {"mkdir EROFS", FsOp::kMkdir, "/XY", EROFS, 1, &ErrReadOnly},
      {"remove EIO", FsOp::kRemove, ".data", EIO, 1, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string rel = "s" + std::to_string(n++);
    OpenStore(true, rel);
    ASSERT_FALSE(ds_->Put(RawKey("/CIQOLDXYZ"), "old")) << c.name;
    if (c.op == FsOp::kMkdir) {
      // A key whose shard directory does not exist yet.
      ASSERT_FALSE(ds_->Delete(RawKey("/CIQOLDXYZ")));
      ASSERT_FALSE(ds_->Sync(RawKey("/")));
      stdfs::remove(Path(rel + "/XY"));
    }
    fs_.FailOn(c.op, c.path, c.errnum, c.nth, -1);
    std::vector<std::pair<std::string, Error>> got;
    std::string v;
    bool has = false;
    int64_t size = 0;
    switch (c.op) {
      case FsOp::kStat:
        got.emplace_back("Has", ds_->Has(RawKey("/CIQOLDXYZ"), &has));
        got.emplace_back("GetSize", ds_->GetSize(RawKey("/CIQOLDXYZ"), &size));
        got.emplace_back("Delete", ds_->Delete(RawKey("/CIQOLDXYZ")));
        break;
      case FsOp::kOpen:
        if (std::string(c.path) == ".data") {
          got.emplace_back("Get", ds_->Get(RawKey("/CIQOLDXYZ"), &v));
        } else {
          got.emplace_back("Put", ds_->Put(RawKey("/CIQOLDXYZ"), "new"));
        }
        break;
      case FsOp::kRead:
        got.emplace_back("Get", ds_->Get(RawKey("/CIQOLDXYZ"), &v));
        break;
      case FsOp::kRemove:
        got.emplace_back("Delete", ds_->Delete(RawKey("/CIQOLDXYZ")));
        break;
      default:
        got.emplace_back("Put", ds_->Put(RawKey("/CIQOLDXYZ"), "new"));
        break;
    }
    for (const auto& [call, err] : got) {
      EXPECT_TRUE(err) << c.name << " " << call;
      EXPECT_FALSE(Is(err, ErrNotFound)) << c.name << " " << call << ": " << err.message();
      if (c.cls) {
        EXPECT_TRUE(Is(err, *c.cls)) << c.name << " " << call << ": " << err.message();
      }
    }
    EXPECT_GT(fs_.Injected(c.op), 0) << c.name;
    fs_.ClearFailures();
    if (c.op != FsOp::kMkdir) {
      ASSERT_FALSE(ds_->Get(RawKey("/CIQOLDXYZ"), &v)) << c.name;
      EXPECT_EQ(v, "old") << c.name;
    }
    EXPECT_FALSE(ds_->Close()) << c.name;
    ds_.reset();
    EXPECT_TRUE(stdfs::is_empty(Path(rel + "/.temp"))) << c.name;
  }
}

TEST_F(DurabilityTest, OnlyAMissingFileIsNotFound) {
  OpenStore(false);
  std::string v;
  bool has = true;
  int64_t size = 0;
  EXPECT_EQ(ds_->Get(RawKey("/CIQNONEXYZ"), &v), ErrNotFound);
  EXPECT_EQ(ds_->GetSize(RawKey("/CIQNONEXYZ"), &size), ErrNotFound);
  ASSERT_FALSE(ds_->Has(RawKey("/CIQNONEXYZ"), &has));
  EXPECT_FALSE(has);
  // Even an injected ENOENT reads as missing: the class decides, not the text.
  ASSERT_FALSE(ds_->Put(RawKey("/CIQAAXYZ"), "v"));
  fs_.FailOn(FsOp::kOpen, ".data", ENOENT);
  EXPECT_EQ(ds_->Get(RawKey("/CIQAAXYZ"), &v), ErrNotFound);
  fs_.FailOn(FsOp::kOpen, ".data", ENOTDIR);
  Error err = ds_->Get(RawKey("/CIQAAXYZ"), &v);
  EXPECT_TRUE(Is(err, ErrNotDir)) << err.message();
}

// Every entry of a keys-only listing, and the error that ended it.
std::pair<std::vector<std::string>, Error> List(Datastore& ds) {
  query::Query q;
  q.keys_only = true;
  query::ResultsPtr res;
  std::vector<std::string> keys;
  if (Error err = ds.Query(q, &res)) return {keys, err};
  query::Result r;
  Error last;
  while (res->NextSync(&r)) {
    if (r.error) {
      last = r.error;
      continue;
    }
    keys.push_back(r.key);
  }
  EXPECT_FALSE(res->Close());
  std::sort(keys.begin(), keys.end());
  return {keys, last};
}

TEST_F(DurabilityTest, WalkReportsDirectoriesItCannotList) {
  OpenStore(false);
  for (const char* k : {"/CIQAAXYZ", "/CIQBBXYZ", "/CIQCCZWZ"}) ASSERT_FALSE(ds_->Put(RawKey(k), "v"));
  struct Case {
    const char* name;
    std::string path;  // of the listing that fails
    int errnum;
    const Error* cls;  // nullptr: the listing is complete and succeeds
    Names keys;        // listed when it succeeds
  } cases[] = {
      {"shard unreadable", Path("store/XY"), EIO, &ErrNotFound /* any failure */, {}},
      {"shard forbidden", Path("store/ZW"), EACCES, &ErrPermission, {}},
      {"root unreadable", Path("store"), EIO, &ErrNotFound, {}},
      {"shard vanished", Path("store/XY"), ENOENT, nullptr, {"/CIQCCZWZ"}},
  };
  for (const Case& c : cases) {
    fs_.ClearFailures();
    fs_.FailOn(FsOp::kReadDir, c.path, c.errnum);
    // Matched exactly: the root's path is part of every shard's.
    auto [keys, err] = List(*ds_);
    if (c.cls == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(keys, c.keys) << c.name;
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.message().starts_with("walk failed: ")) << c.name << ": " << err.message();
    EXPECT_NE(err.message().find(c.path), std::string::npos) << c.name << ": " << err.message();
    EXPECT_FALSE(Is(err, ErrNotFound)) << c.name;
    if (c.cls != &ErrNotFound) {
      EXPECT_TRUE(Is(err, *c.cls)) << c.name << ": " << err.message();
    }
  }
  fs_.ClearFailures();
  EXPECT_EQ(List(*ds_).first.size(), 3u);
}

TEST_F(DurabilityTest, OpenExistingOnlyCreatesNothing) {
  Options existing;
  existing.create = false;
  existing.fs = &fs_;
  std::shared_ptr<Datastore> ds;
  Error err = CreateOrOpen(Path("missing"), NextToLast(2), existing, &ds);
  EXPECT_TRUE(Is(err, ErrStoreMissing));
  EXPECT_EQ(err.message(), "flat-file store missing: directory " + Path("missing") +
                               " does not exist; is the disk mounted?");
  EXPECT_FALSE(stdfs::exists(Path("missing")));

  stdfs::create_directories(Path("empty"));
  err = CreateOrOpen(Path("empty"), NextToLast(2), existing, &ds);
  EXPECT_TRUE(Is(err, ErrStoreMissing));
  EXPECT_EQ(err.message(), "flat-file store missing: " + Path("empty") +
                               " has no SHARDING file; is the disk mounted?");
  EXPECT_TRUE(stdfs::is_empty(Path("empty")));
  EXPECT_EQ(ds, nullptr);

  WriteFile(Path("file"), "x");
  EXPECT_TRUE(Is(CreateOrOpen(Path("file"), NextToLast(2), existing, &ds), ErrStoreMissing));

  fs_.FailOn(FsOp::kStat, "missing", EIO);
  err = CreateOrOpen(Path("missing"), NextToLast(2), existing, &ds);
  EXPECT_FALSE(Is(err, ErrStoreMissing)) << "a failure is not a missing store: " << err.message();

  ASSERT_FALSE(Create(Path("real"), NextToLast(2)));
  EXPECT_EQ(CreateOrOpen(Path("real"), Suffix(2), existing, &ds).message(),
            "specified shard func '/repo/flatfs/shard/v1/suffix/2' does not match repo shard "
            "func '/repo/flatfs/shard/v1/next-to-last/2'");
  ASSERT_FALSE(CreateOrOpen(Path("real"), NextToLast(2), existing, &ds));
  EXPECT_FALSE(ds->Close());
}

TEST_F(DurabilityTest, LinkAndAccountAddedCountAsPuts) {
  OpenStore(false);
  ASSERT_FALSE(ds_->Put(RawKey("/CIQFROMXYZ"), std::string(300, 'f')));
  ASSERT_FALSE(ds_->Sync(RawKey("/")));
  const int64_t before = ds_->DiskUsageBytes();
  ASSERT_FALSE(ds_->Link(RawKey("/CIQFROMXYZ"), RawKey("/CIQTOABZ")));  // new shard AB
  std::string v;
  ASSERT_FALSE(ds_->Get(RawKey("/CIQTOABZ"), &v));
  EXPECT_EQ(v, std::string(300, 'f'));
  EXPECT_GE(ds_->DiskUsageBytes(), before + 300);
  fs_.ClearCalls();
  ASSERT_FALSE(ds_->Sync(RawKey("/")));
  EXPECT_EQ(Paths(FsOp::kSyncDir), (std::vector<std::string>{Path("store"), Path("store/AB")}));

  EXPECT_EQ(ds_->Link(RawKey("/CIQNONEXYZ"), RawKey("/CIQXABZ")), ErrNotFound);
  EXPECT_TRUE(Is(ds_->Link(RawKey("/CIQFROMXYZ"), RawKey("/CIQTOABZ")), ErrExist));
  fs_.FailOn(FsOp::kLink, "", EPERM);
  EXPECT_TRUE(Is(ds_->Link(RawKey("/CIQFROMXYZ"), RawKey("/CIQTWOABZ")), ErrLinksRefused));

  // A file placed by the caller itself, in a new shard directory.
  stdfs::create_directories(Path("store/ZZ"));
  WriteFile(Path("store/ZZ/CIQPLACEDZZZ.data"), std::string(1234, 'p'));
  const int64_t now = ds_->DiskUsageBytes();
  ds_->AccountAdded(RawKey("/CIQPLACEDZZZ"), 1234);
  EXPECT_EQ(ds_->DiskUsageBytes(), now + 1234);
  fs_.ClearCalls();
  ASSERT_FALSE(ds_->Sync(RawKey("/")));
  EXPECT_EQ(Paths(FsOp::kSyncDir), (std::vector<std::string>{Path("store"), Path("store/ZZ")}));
}

}  // namespace
}  // namespace nolt::flatfs
