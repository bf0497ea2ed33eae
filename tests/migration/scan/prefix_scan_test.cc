#include "migration/scan/prefix_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/faulty_filesystem.h"
#include "migration/blocks.h"
#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"
#include "datastore/sync/mutex_datastore.h"
#include "migration/fixture.h"
#include "measure/measure.h"
#include "migration/common/errors.h"
#include "migration/backup/backup_file.h"
#include "migration/backup/buffered_writer.h"
#include "migration/backup/listed_keys.h"
#include "migration/scan/key_sample.h"
#include "stores/flatfs/flatfs.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

namespace fs = std::filesystem;
using testing::CidV0;
using testing::CidV1;
using testing::ConsoleCapture;
using testing::TempDir;
using testing::V11Key;

const Key kBlocks = NewKey("/blocks");

std::string Name(const Cid& c) { return std::string(V11Key(c).BaseNamespace()); }

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// The usual stack over a flat-file store whose disk is a FaultyFileSystem,
// and a backup file to scan into.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(flatfs::NextToLast(2)); }
  void TearDown() override {
    if (store_) (void)store_->Close();  // nothing to keep in a test's store
  }

  void Open(const flatfs::ShardIdV1& shard) {
    if (store_) (void)store_->Close();  // replaced: a fresh one below
    fs::remove_all(Root());
    shard_ = shard;
    flatfs::Options o;
    o.fs = &fs_;
    ASSERT_FALSE(flatfs::CreateOrOpen(Root(), shard, o, &flat_));
    mem_ = MutexWrap(NewMapDatastore());
    store_ = std::make_shared<mount::MountDatastore>(std::vector<mount::Mount>{
        {kBlocks, measure::New("flatfs.datastore", flat_)},
        {NewKey("/"), measure::New("mem.datastore", mem_)}});
  }

  std::string Root() const { return dir_.File("blocks"); }
  // A file in the store's directory, made by hand (names the store would
  // never write included).
  void File(const std::string& shard_dir, const std::string& name) {
    const fs::path dir = shard_dir.empty() ? fs::path(Root()) : fs::path(Root()) / shard_dir;
    fs::create_directories(dir);
    std::ofstream(dir / name) << "v";
  }
  void Block(const std::string& key_name) {
    File(shard_.param() == 0 ? "" : shard_.Dir(key_name), key_name + ".data");
  }

  // Scans `prefix` into a new file; returns the file's lines, sorted.
  Error Scan(const Key& prefix, PrefixFound* got, std::vector<std::string>* lines,
             bool direct = true, const ListedKeys* listed = nullptr, ContextPtr ctx = nullptr) {
    TempDir out;
    Fd f;
    EXPECT_FALSE(OpenBackupForAppend(out.path(), kBackupFile, &f));
    BufferedWriter w(&f, kBackupBufferSize);
    ScanOptions o;
    o.store = store_;
    o.ctx = ctx ? ctx : Context::Background();
    o.workers = workers_;
    o.direct = direct;
    Error err = ScanPrefix(o, prefix, &w, listed, got);
    EXPECT_FALSE(w.Flush());
    *lines = SortedLines(out.Read(kBackupFile));
    return err;
  }

  int64_t workers_ = 1;  // tasks of the direct listing
  TempDir dir_;
  FaultyFileSystem fs_;
  flatfs::ShardIdV1 shard_ = flatfs::NextToLast(2);
  std::shared_ptr<flatfs::Datastore> flat_;
  std::shared_ptr<Datastore> mem_;
  std::shared_ptr<Batching> store_;
};

// The direct listing and the query yield the same lines and counts, with
// one task and with several, for every kind of name a store directory can
// hold, and for a store that keeps values in its root.
TEST_F(ScanTest, DirectListingMatchesTheQuery) {
  const Cid raw = CidV1("raw"), cbor = CidV1("raw", cid::kDagCBOR), v0 = CidV0("v0");
  std::string lower = Name(CidV1("lower"));
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (const flatfs::ShardIdV1& shard : {flatfs::NextToLast(2), flatfs::Prefix(0)}) {
    Open(shard);
    for (const std::string& n : {Name(raw), Name(cbor), Name(v0), lower,
                                 std::string("CIQ1NOTBASE32"), std::string("AAAA")}) {
      Block(n);
    }
    for (int i = 0; i < 300; i++) Block(Name(CidV1("many " + std::to_string(i))));
    // Beside the blocks: a temporary file, a hidden one, an odd one and the
    // store's own files; none is a key.
    const std::string some = shard.param() == 0 ? "" : shard.Dir(Name(raw));
    File(some, "put-123456789");
    File(some, ".hidden.data");
    File(some, "odd-name");
    std::vector<std::string> want = {V11Key(raw).String(), V11Key(cbor).String(),
                                     "/blocks/" + lower};
    for (int i = 0; i < 300; i++) want.push_back(V11Key(CidV1("many " + std::to_string(i))).String());
    std::sort(want.begin(), want.end());
    for (int64_t workers : {1, 8}) {
      workers_ = workers;
      for (bool direct : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "shard " << shard.String() << ", " << workers
                                          << " workers, direct " << direct);
        ConsoleCapture console(/*verbose=*/true);
        PrefixFound got;
        std::vector<std::string> lines;
        ASSERT_FALSE(Scan(kBlocks, &got, &lines, direct));
        EXPECT_EQ(lines, want);
        EXPECT_EQ(got.version1, want.size());
        EXPECT_EQ(got.lines.appended, want.size());
        EXPECT_EQ(got.lines.listed, 0u);
        EXPECT_EQ(got.lines.sample.keys().size(), std::min<size_t>(want.size(), kSampleKeys));
        EXPECT_EQ(console.Count("could not parse /blocks/CIQ1NOTBASE32 as a Cid"), 1u);
        EXPECT_EQ(console.Count("could not parse /blocks/AAAA as a Cid"), 1u);
      }
    }
  }
}

// Many shard directories listed by several tasks at once: every key once.
TEST_F(ScanTest, ConcurrentShardsGiveEveryKeyOnce) {
  std::vector<std::string> want;
  for (int i = 0; i < 5000; i++) {
    const Cid c = CidV1("block " + std::to_string(i));
    Block(Name(c));
    want.push_back(V11Key(c).String());
  }
  std::sort(want.begin(), want.end());
  workers_ = 8;
  ConsoleCapture console;
  fs_.ClearCalls();
  PrefixFound got;
  std::vector<std::string> lines;
  ASSERT_FALSE(Scan(kBlocks, &got, &lines));
  EXPECT_EQ(lines, want);
  EXPECT_EQ(got.lines.appended, want.size());
  // Every directory is listed once: the root and each shard.
  std::vector<std::string> dirs = fs_.Paths(FsOp::kReadDir);
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(std::adjacent_find(dirs.begin(), dirs.end()), dirs.end());
}

// A directory that cannot be listed fails the scan with its cause, whether
// it is the root or a shard, with one task or several; the keys found
// before it are written.
TEST_F(ScanTest, FailingListingFailsTheScan) {
  for (int i = 0; i < 200; i++) Block(Name(CidV1("block " + std::to_string(i))));
  const std::string shard = shard_.Dir(Name(CidV1("block 7")));
  struct Case {
    const char* name;
    std::string path;
    int nth;
  } cases[] = {
      {"root", Root(), 1},
      {"first shard", Root() + "/" + shard, 1},
      {"a later directory", "", 20},
  };
  for (const Case& c : cases) {
    for (int64_t workers : {1, 8}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " workers");
      workers_ = workers;
      fs_.ClearFailures();
      fs_.FailOn(FsOp::kReadDir, c.path, EIO, c.nth);
      ConsoleCapture console;
      PrefixFound got;
      std::vector<std::string> lines;
      EXPECT_EQ(Scan(kBlocks, &got, &lines), ErrWorkersFailed);
      EXPECT_GT(fs_.Injected(FsOp::kReadDir), 0);
      ASSERT_EQ(console.lines().size(), 1u) << console.text();
      EXPECT_TRUE(console.lines()[0].starts_with("ERROR: walk failed: readdirent ")) << console.text();
      EXPECT_NE(console.lines()[0].find("input/output error"), std::string::npos);
      EXPECT_EQ(lines.size(), got.lines.appended);
      EXPECT_LT(got.lines.appended, 200u);
    }
  }
  fs_.ClearFailures();
}

// A shard directory removed after the root was listed is simply not there.
TEST_F(ScanTest, VanishedShardIsNoFailure) {
  const Cid a = CidV1("a"), b = CidV1("b");
  Block(Name(a));
  Block(Name(b));
  const std::string gone = Root() + "/" + shard_.Dir(Name(b));
  fs_.FailOn(FsOp::kReadDir, gone, ENOENT);
  PrefixFound got;
  std::vector<std::string> lines;
  ASSERT_FALSE(Scan(kBlocks, &got, &lines));
  const std::vector<std::string> want =
      shard_.Dir(Name(a)) == shard_.Dir(Name(b)) ? std::vector<std::string>{}
                                                 : std::vector<std::string>{V11Key(a).String()};
  EXPECT_EQ(lines, want);
}

TEST_F(ScanTest, InterruptStopsTheListing) {
  for (int i = 0; i < 3000; i++) Block(Name(CidV1("block " + std::to_string(i))));
  for (int64_t workers : {1, 8}) {
    workers_ = workers;
    for (bool direct : {true, false}) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      cancel();
      PrefixFound got;
      std::vector<std::string> lines;
      ASSERT_FALSE(Scan(kBlocks, &got, &lines, direct, nullptr, ctx));
      // Cancelled before the first directory: at most the first entries of
      // the root, never a shard.
      EXPECT_TRUE(lines.empty()) << lines.size();
      EXPECT_EQ(got.lines.appended, 0u);
    }
  }
}

// A rerun writes only the keys that the file does not list yet, on both
// listings; the listed ones are counted.
TEST_F(ScanTest, RerunAppendsOnlyUnlistedKeys) {
  std::vector<std::string> all;
  for (int i = 0; i < 100; i++) {
    const Cid c = CidV1("block " + std::to_string(i));
    Block(Name(c));
    all.push_back(V11Key(c).String());
  }
  std::sort(all.begin(), all.end());
  TempDir earlier;
  std::string text;
  for (size_t i = 0; i < all.size(); i += 3) text += all[i] + "\n";
  text += all[0] + "\n";  // a repeated line lists its key once
  earlier.Write(kBackupFile, text);
  ListedKeys listed;
  ASSERT_FALSE(listed.Load(earlier.File(kBackupFile)));
  std::vector<std::string> want;
  for (size_t i = 0; i < all.size(); i++) {
    if (i % 3 != 0) want.push_back(all[i]);
  }
  workers_ = 8;
  for (bool direct : {true, false}) {
    PrefixFound got;
    std::vector<std::string> lines;
    ASSERT_FALSE(Scan(kBlocks, &got, &lines, direct, &listed));
    EXPECT_EQ(lines, want);
    EXPECT_EQ(got.lines.appended, want.size());
    EXPECT_EQ(got.lines.listed, all.size() - want.size());
    EXPECT_EQ(got.version1, all.size());
  }
}

}  // namespace
}  // namespace nolt::migration
