// The tool as a program: tuning variables at start, and whole runs over a
// sample repository on disk (flat-file blocks, LevelDB for the rest).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "migration/shell.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::TempDir;

using testing::Outcome;
using testing::Shell;
using testing::kCheckRepo;
using testing::kMkRepo;
using testing::kTool;

TEST(ProgramTest, RejectedTuningVariableStopsBeforeTheFlags) {
  TempDir dir;
  struct Case {
    const char* env;
    const char* message;
  } cases[] = {
      {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS=0", "number of workers must be at least 1\n"},
      {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS=lots", "parsing \"lots\": invalid syntax\n"},
      {"NOLT_FS_MIGRATION_11_TO_12_SYNC_SIZE_BYTES=-1", "parsing \"-1\": invalid syntax\n"},
      {"NOLT_FS_MIGRATION_11_TO_12_SYNC_SIZE_BYTES=0", "sync size bytes must be at least 1\n"},
      {"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH=",
       "parsing \"\": invalid syntax for a boolean\n"},
      {"NOLT_FS_MIGRATION_11_TO_12_SKIP_SPACE_CHECK=maybe",
       "NOLT_FS_MIGRATION_11_TO_12_SKIP_SPACE_CHECK: parsing \"maybe\": invalid syntax for a "
       "boolean\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Shell(dir, std::string("env ") + c.env + " " + kTool + " -help");
    EXPECT_EQ(o.status, 2) << c.env;
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.out, "");
  }
  // Accepted values leave the flags alone: -help prints the usage.
  Outcome o = Shell(dir, "env NOLT_FS_MIGRATION_11_TO_12_NWORKERS=4 " + kTool + " -help");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.err.starts_with("Usage of ")) << o.err;
}

TEST(ProgramTest, ForwardAndReverseOverASampleRepository) {
  if (!std::filesystem::exists(kMkRepo) || !std::filesystem::exists(kCheckRepo)) {
    GTEST_SKIP() << "the sample repository programs are not built";
  }
  struct Case {
    const char* env;
    bool renames;
  } cases[] = {
      {"", true},
      {"NOLT_FS_MIGRATION_11_TO_12_NWORKERS=8", true},
      {"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH=false "
       "NOLT_FS_MIGRATION_11_TO_12_SYNC_SIZE_BYTES=1000",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    TempDir dir;
    const std::string repo = dir.File("repo");
    ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 300 -filestore 4").status, 0);

    Outcome fwd = Shell(dir, std::string("env ") + c.env + " " + kTool + " -path " + repo);
    ASSERT_EQ(fwd.status, 0) << fwd.out << fwd.err;
    EXPECT_TRUE(fwd.out.starts_with("applying 11-to-12 repo migration\n")) << fwd.out;
    EXPECT_TRUE(fwd.out.ends_with("updated version file\n")) << fwd.out;
    EXPECT_EQ(fwd.out.find("flatfs files") != std::string::npos, c.renames) << fwd.out;
    EXPECT_EQ(dir.Read("repo/version"), "12\n");
    Outcome check = Shell(dir, kCheckRepo + " -dir " + repo + " -state 12");
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    Outcome rev = Shell(dir, std::string("env ") + c.env + " " + kTool + " -revert -path " + repo);
    ASSERT_EQ(rev.status, 0) << rev.out << rev.err;
    EXPECT_TRUE(rev.out.ends_with("reverted version file to version 11\n")) << rev.out;
    EXPECT_EQ(dir.Read("repo/version"), "11\n");
    EXPECT_TRUE(dir.Exists("repo/11-to-12-cids.txt.reverted"));
    check = Shell(dir, kCheckRepo + " -dir " + repo + " -state reverted");
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// With standard error redirected, NOLT_PROGRESS=1 asks for plain progress
// lines there; without it standard error stays empty.
TEST(ProgramTest, PlainProgressLinesOnlyWhenAsked) {
  if (!std::filesystem::exists(kMkRepo)) GTEST_SKIP() << "nolt-mkrepo is not built";
  TempDir dir;
  for (const char* name : {"a", "b"}) {
    ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + dir.File(name) + " -blocks 100").status, 0);
  }
  Outcome quiet = Shell(dir, kTool + " -path " + dir.File("a"));
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  Outcome shown = Shell(dir, "env NOLT_PROGRESS=1 " + kTool + " -path " + dir.File("b"));
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(shown.err.starts_with("/blocks: 101 keys scanned, ")) << shown.err;
  EXPECT_NE(shown.err.find("\nmoved "), std::string::npos) << shown.err;
  EXPECT_TRUE(shown.err.ends_with("\n")) << shown.err;
  EXPECT_EQ(shown.err.find('\x1b'), std::string::npos) << shown.err;
}

// A small file system (tmpfs, where this machine lets the test mount one):
// a reverse run that must copy every block is refused before it changes
// anything, with what it needs and what is free; with the skip variable it
// goes ahead, and once there is room it finishes.
TEST(ProgramTest, SmallFileSystemRefusesUpFront) {
  if (!std::filesystem::exists(kMkRepo)) GTEST_SKIP() << "nolt-mkrepo is not built";
  TempDir dir;
  const std::string mnt = dir.File("mnt");
  std::filesystem::create_directory(mnt);
  if (Shell(dir, "mount -t tmpfs -o size=4m tmpfs " + mnt).status != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() {
      if (std::system(("umount " + path).c_str()) != 0) {
        // Left mounted; removing the directory then fails loudly.
      }
    }
  } unmount{mnt};
  const std::string repo = mnt + "/repo";
  ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 300").status, 0);
  ASSERT_EQ(Shell(dir, kTool + " -path " + repo).status, 0);
  // Leave about 300 KiB: the copies of 300 blocks take a page each.
  ASSERT_EQ(Shell(dir, "fallocate -l $(( $(df -B1 --output=avail " + mnt +
                           " | tail -1) - 300*1024 )) " + mnt + "/filler")
                .status,
            0);
  const std::string env = "env NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH=false ";
  Outcome refused = Shell(dir, env + kTool + " -revert -path " + repo);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("ERROR: not enough free space on the file system of " + repo +
                             "/blocks: the run needs about "),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find(" are free; make room, or set "
                             "NOLT_FS_MIGRATION_11_TO_12_SKIP_SPACE_CHECK=true to run anyway"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("swapped"), std::string::npos) << refused.out;
  EXPECT_EQ(dir.Read("mnt/repo/version"), "12\n");
  Outcome same = Shell(dir, kCheckRepo + " -dir " + repo + " -state 12");
  EXPECT_EQ(same.status, 0) << same.out << same.err;

  // Told to skip the check, the run meets the full disk: one line says so
  // and how far it got, and nothing is lost.
  Outcome full = Shell(dir, env + "NOLT_FS_MIGRATION_11_TO_12_SKIP_SPACE_CHECK=true " + kTool +
                                " -revert -path " + repo);
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  size_t errors = 0;
  for (size_t at = full.out.find("ERROR: "); at != std::string::npos;
       at = full.out.find("ERROR: ", at + 1)) {
    errors++;
  }
  EXPECT_EQ(errors, 1u) << full.out;
  EXPECT_NE(full.out.find("ERROR: the disk is full: "), std::string::npos) << full.out;
  EXPECT_NE(full.out.find(" moved; make room, then run the same command again\n"),
            std::string::npos)
      << full.out;
  EXPECT_EQ(dir.Read("mnt/repo/version"), "12\n");
  EXPECT_FALSE(dir.Exists("mnt/repo/repo.lock"));
  Outcome kept = Shell(dir, kCheckRepo + " -dir " + repo + " -state any");
  EXPECT_EQ(kept.status, 0) << kept.out << kept.err;

  std::filesystem::remove(mnt + "/filler");
  Outcome done = Shell(dir, env + kTool + " -revert -path " + repo);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  Outcome check = Shell(dir, kCheckRepo + " -dir " + repo + " -state reverted");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A block directory that is not there (a disk not mounted, a wrong path in
// the config) fails the run: nothing is created, the version stays.
TEST(ProgramTest, MissingBlockDirectoryFailsAndCreatesNothing) {
  if (!std::filesystem::exists(kMkRepo)) GTEST_SKIP() << "nolt-mkrepo is not built";
  TempDir dir;
  const std::string repo = dir.File("repo");
  ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 20").status, 0);
  std::filesystem::rename(repo + "/blocks", dir.File("elsewhere"));
  for (const char* flags : {"", " -revert"}) {
    SCOPED_TRACE(flags);
    if (*flags != '\0') dir.Write("repo/version", "12\n");
    Outcome o = Shell(dir, kTool + flags + " -path " + repo);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.err.find(repo + "/blocks"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(repo + "/blocks"));
    EXPECT_FALSE(dir.Exists("repo/repo.lock"));
  }
  EXPECT_FALSE(dir.Exists("repo/11-to-12-cids.txt"));
}

}  // namespace
}  // namespace nolt::migration
