/*
 * Tests a check that a report file can be written, and a write that replaces the file in one step
 * through a temporary one. Both work on a real temporary directory, while FaultyFileSystem records
 * the calls made and fails chosen ones. After success and failure alike, the directory is listed
 * for strays, since neither function may leave a file behind that the caller did not ask for.
 */
#include "tools/report/atomic_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/faulty_filesystem.h"
#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace nolt::report {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:

  static std::string Read(const std::string& p) { return testutil::ReadFileOrEmpty(p); }
  // Everything in the directory but the named files.
  std::vector<std::string> Others(std::initializer_list<std::string> keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
  }

  testutil::TempDir temp_dir_;
  // Must stay below temp_dir_: members are initialised in the order of their declaration, and this
  // one reads the path of the other.
  std::string dir_ = temp_dir_.path();
};

TEST_F(AtomicFileTest, CheckWritableRefusesWhatCannotBeWritten) {
  fs::create_directory(dir_ + "/sub");
  std::ofstream(dir_ + "/plain") << "x";
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  // The link points to a regular file and is refused all the same, so the name itself is judged
  // and not its target.
  fs::create_symlink(dir_ + "/plain", dir_ + "/link");
  const struct {
    std::string file;
    std::string message;  // a part of the error's text
  } cases[] = {
      {dir_ + "/missing/r.json", "no such directory: " + dir_ + "/missing"},
      {dir_ + "/plain/r.json", "not a directory: " + dir_ + "/plain"},
      {dir_ + "/sub", "is a directory"},
      {dir_ + "/sub/", "names a directory"},
      {dir_ + "/sub/..", "names a directory"},
      {dir_ + "/fifo", "not a regular file"},
      {dir_ + "/link", "not a regular file"},
      {"", "no file name given"},
  };
  for (const auto& c : cases) {
    std::string abs;
    Error err = CheckWritable(PosixFileSystem(), c.file, &abs);
    ASSERT_TRUE(err) << c.file;
    EXPECT_NE(err.message().find(c.message), std::string::npos) << c.file << ": " << err.message();
    // The output is set on success only, so a refused name leaves no half-usable path.
    EXPECT_EQ(abs, "") << c.file;
  }
  EXPECT_EQ(Others({"sub", "plain", "fifo", "link"}), std::vector<std::string>{});
}

TEST_F(AtomicFileTest, CheckWritableProbesTheDirectoryAndLeavesNothing) {
  FaultyFileSystem faulty;
  // An injected error works for every user, whereas taking away write permission would not stop a
  // test run as root.
  faulty.FailOn(FsOp::kOpen, dir_, EROFS);
  std::string abs;
  Error err = CheckWritable(faulty, dir_ + "/r.json", &abs);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cannot create a file in " + dir_), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("read-only file system"), std::string::npos) << err.message();

  // An existing report is fine (it is replaced), and a relative name is
  // made absolute.
  std::ofstream(dir_ + "/r.json") << "old";
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  ASSERT_FALSE(CheckWritable(PosixFileSystem(), "r.json", &abs));
  EXPECT_EQ(abs, dir_ + "/r.json");
  // The probe must not open the report itself for truncation: the earlier content has to survive a
  // check that is never followed by a write.
  EXPECT_EQ(Read(dir_ + "/r.json"), "old");
  EXPECT_EQ(Others({"r.json"}), std::vector<std::string>{});
  // The working directory belongs to the whole process. Leaving it here keeps later tests from
  // running inside a directory that is about to be removed.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(AtomicFileTest, WritesThroughASyncedTemporaryFileAndSyncsTheDirectory) {
  FaultyFileSystem faulty;
  const std::string file = dir_ + "/r.json";
  ASSERT_FALSE(WriteFileAtomically(faulty, file, "{}\n"));
  EXPECT_EQ(Read(file), "{}\n");
  EXPECT_EQ(Others({"r.json"}), std::vector<std::string>{});
  // The content is durable before it gets the name, the name before the
  // call returns.
  std::vector<FsOp> ops;
  std::string tmp;
  for (const FsCall& c : faulty.Calls()) {
    ops.push_back(c.op);
    if (c.op == FsOp::kRename) {
      tmp = c.path;
      EXPECT_EQ(c.to, file);
    }
  }
  // The exact order matters: a missing sync would pass each check on the content, as it shows only
  // after a crash.
  EXPECT_EQ(ops, (std::vector<FsOp>{FsOp::kOpen, FsOp::kWrite, FsOp::kSync, FsOp::kRename,
                                    FsOp::kSyncDir}));
  // A rename replaces its target atomically only within one file system, so the temporary file has
  // to be a neighbour of the report.
  EXPECT_EQ(fs::path(tmp).parent_path(), fs::path(dir_));
  EXPECT_EQ(fs::path(tmp).filename().string().rfind(".r.json.tmp-", 0), 0u) << tmp;
}

TEST_F(AtomicFileTest, AFailedStepKeepsTheEarlierFileAndRemovesTheTemporaryOne) {
  const std::string file = dir_ + "/r.json";
  // Only the steps up to the rename can keep the earlier file. The directory sync comes after it,
  // when the new content already has the name.
  for (FsOp op : {FsOp::kOpen, FsOp::kWrite, FsOp::kSync, FsOp::kRename}) {
    std::ofstream(file, std::ios::trunc) << "earlier";
    FaultyFileSystem faulty;
    faulty.FailOn(op, "", EIO);
    Error err = WriteFileAtomically(faulty, file, "later");
    EXPECT_TRUE(err) << FsOpName(op);
    EXPECT_EQ(Read(file), "earlier") << FsOpName(op);
    EXPECT_EQ(Others({"r.json"}), std::vector<std::string>{}) << FsOpName(op);
  }
  // A directory sync that fails is reported: the name may not be durable.
  FaultyFileSystem faulty;
  faulty.FailOn(FsOp::kSyncDir, "", EIO);
  EXPECT_TRUE(WriteFileAtomically(faulty, file, "later"));
  // The error comes with the new content in place, so a caller cannot take a failure to mean that
  // the earlier file is still there.
  EXPECT_EQ(Read(file), "later");
}

}  // namespace
}  // namespace nolt::report
