#include "migration/scan/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/faulty_filesystem.h"
#include "migration/backup/backup_file.h"
#include "migration/blocks.h"
#include "migration/fixture.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::CidV1;
using testing::ConsoleCapture;
using testing::ObservedStore;
using testing::TempDir;
using testing::V11Key;

// The scan of both prefixes into the backup file of a repository
// directory, over a plain store (the query listing).
class ScanIntoBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<ObservedStore>();
    for (const char* d : {"a", "b", "c"}) ASSERT_FALSE(store_->Put(V11Key(CidV1(d)), "v"));
    ASSERT_FALSE(store_->Put(V11Key(CidV1("f"), NewKey("/filestore")), "v"));
  }

  Error Scan(ScanResult* out) {
    ScanOptions o;
    o.store = store_;
    o.fs = &fs_;
    o.repo_dir = repo_.path();
    o.ctx = Context::Background();
    return ScanIntoBackup(o, out);
  }

  TempDir repo_;
  FaultyFileSystem fs_;
  std::shared_ptr<ObservedStore> store_;
};

// A rerun appends only what the file does not list and replays every line;
// the file's data is synced before its directory, both before the scan
// returns.
TEST_F(ScanIntoBackupTest, RerunAppendsTheRestAndMakesTheFileDurable) {
  const std::string earlier = V11Key(CidV1("b")).String() + "\n";
  repo_.Write(kBackupFile, earlier);
  ConsoleCapture console;
  ScanResult got;
  ASSERT_FALSE(Scan(&got));
  ASSERT_EQ(got.prefixes.size(), 2u);
  EXPECT_EQ(got.prefixes[0].prefix, NewKey("/blocks"));
  EXPECT_EQ(got.prefixes[0].lines.appended, 2u);
  EXPECT_EQ(got.prefixes[0].lines.listed, 1u);
  EXPECT_EQ(got.prefixes[1].prefix, NewKey("/filestore"));
  EXPECT_EQ(got.prefixes[1].lines.appended, 1u);
  EXPECT_EQ(got.earlier_lines, 1u);
  EXPECT_EQ(got.to_replay, 4u);
  const std::string text = repo_.Read(kBackupFile);
  EXPECT_TRUE(text.starts_with(earlier));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  std::vector<FsCall> syncs;
  for (const FsCall& c : fs_.Calls()) {
    if (c.op == FsOp::kSync || c.op == FsOp::kSyncDir) syncs.push_back(c);
  }
  EXPECT_EQ(syncs, (std::vector<FsCall>{{FsOp::kSync, repo_.File(kBackupFile), ""},
                                        {FsOp::kSyncDir, repo_.path(), ""}}));
}

// A file that cannot be made durable fails the scan, printed once; a
// directory that cannot sync at all is no failure.
TEST_F(ScanIntoBackupTest, FailedSyncFailsTheScan) {
  struct Case {
    FsOp op;
    int errnum;
    bool fails;
  } cases[] = {
      {FsOp::kSync, EIO, true},
      {FsOp::kSyncDir, EIO, true},
      {FsOp::kSyncDir, EINVAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << FsOpName(c.op) << " " << c.errnum);
    fs_.ClearFailures();
    fs_.FailOn(c.op, "", c.errnum);
    ConsoleCapture console;
    ScanResult got;
    Error err = Scan(&got);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    EXPECT_EQ(console.text().find("ERROR: ") != std::string::npos, c.fails) << console.text();
  }
}

}  // namespace
}  // namespace nolt::migration
