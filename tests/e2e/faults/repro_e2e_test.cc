// Damaged repositories and single faults that once ended in a false
// success, each as its own case: the run must now stop with status 1 and an
// error line, leave the old version (or the new one with the remedy
// printed), keep every value under at least one of its keys, and finish
// once the fault is gone.
#include <leveldb/db.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "scenario.h"

namespace nolt::e2e {
namespace {

const std::string kBuild = NOLT_BUILD_DIR;
const std::string kStrace = "/usr/bin/strace";
const std::string kBackup = "11-to-12-cids.txt";

struct ManifestLine {
  std::string store, v11, v12;
  int version = 1;
  bool v12only = false, reachable = false;
};

std::vector<ManifestLine> Manifest(const std::string& path) {
  std::vector<ManifestLine> out;
  std::istringstream in(ReadFileOrEmpty(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    ManifestLine m;
    std::string sha;
    int v12only = 0, reachable = 0;
    ls >> m.store >> m.v11 >> m.v12 >> sha >> m.version >> v12only >> reachable;
    m.v12only = v12only != 0;
    m.reachable = reachable != 0;
    out.push_back(m);
  }
  return out;
}

// The flat-file path of a "/blocks/NAME" key (next-to-last/2 sharding).
std::string BlockFile(const std::string& repo, const std::string& key) {
  const std::string name = key.substr(8);
  const std::string padded = "___" + name;
  return repo + "/blocks/" + padded.substr(padded.size() - 3, 2) + "/" + name + ".data";
}

std::string MakeRepo(const std::string& dir, const std::vector<std::string>& extra = {}) {
  const std::string repo = dir + "/repo";
  std::vector<std::string> argv{kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", "80", "-v12only", "10",
                                "-filestore", "12", "-seed", "8"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Outcome o = RunProgram(argv);
  EXPECT_EQ(o.status, 0) << o.err;
  return repo;
}

const std::map<std::string, std::string> kGeneric{
    {"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", "false"}};

Outcome Traced(const std::vector<std::string>& strace_args, const std::vector<std::string>& flags,
               const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{kStrace, "-f", "-qq", "-o", "/dev/null"};
  argv.insert(argv.end(), strace_args.begin(), strace_args.end());
  argv.push_back(NOLT_BINARY);
  argv.insert(argv.end(), flags.begin(), flags.end());
  return RunProgram(argv, env);
}

// The checks of a run that had to stop: status 1 with an error line, the
// version as it was, no lock, every value still there.
void ExpectStopped(const Outcome& o, const std::string& repo, const std::string& version) {
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("error: "), std::string::npos) << o.err;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), version);
  EXPECT_FALSE(PathExists(repo + "/repo.lock"));
  Outcome c = CheckRepo(repo, repo + ".manifest", "any");
  EXPECT_EQ(c.status, 0) << c.out;
}

void ExpectRerunFinishes(const std::string& repo, bool revert,
                         const std::map<std::string, std::string>& env = {}) {
  Outcome o = revert ? RunTool({"-revert", "-path", repo}, env) : RunTool({"-path", repo}, env);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  Outcome c = CheckRepo(repo, repo + ".manifest", revert ? "reverted" : "12");
  EXPECT_EQ(c.status, 0) << c.out;
}

#define REQUIRE_STRACE() \
  if (!CanTrace()) GTEST_SKIP() << kStrace << " is missing or may not trace here"

// Looking up or moving one block file fails (permission denied): that
// block is a failure of the run, not a block that was never there.
TEST(ReproTest, DirectPathLookUpFailureIsCounted) {
  REQUIRE_STRACE();
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  std::string victim;
  for (const ManifestLine& m : Manifest(repo + ".manifest")) {
    if (m.store == "blocks" && m.version == 1 && !m.v12only) victim = BlockFile(repo, m.v11);
  }
  ASSERT_TRUE(PathExists(victim)) << victim;
  // With its disk usage cached the store does not look at every file when
  // it opens, so the one look-up of the victim is the worker's.
  WriteFileOrDie(repo + "/blocks/diskUsage.cache", "{\"diskUsage\":100000,\"accuracy\":\"initial-exact\"}");
  // Every call that names the file fails, whichever the direct path uses
  // to look it up and move it.
  Outcome o = Traced({"-P", victim, "-e", "trace=%file", "-e", "inject=%file:error=EACCES:when=1+"},
                     {"-path", repo});
  ExpectStopped(o, repo, "11\n");
  // An error line names the block, whichever step met the failure first.
  const std::string name = std::filesystem::path(victim).stem().string();
  EXPECT_NE(o.out.find("ERROR: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(name), std::string::npos) << o.out;
  EXPECT_TRUE(PathExists(victim)) << "the block left its version-11 name";
  ExpectRerunFinishes(repo, false);
}

TEST(ReproTest, DamagedLevelDbTableFailsTheScan) {
  TempDir dir;
  const std::string repo = MakeRepo(dir.path(), {"-filestore", "3000"});
  const std::string db_dir = repo + "/datastore";
  {
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), db_dir, &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    db->CompactRange(nullptr, nullptr);
  }
  std::string table;
  uintmax_t biggest = 0;
  for (const auto& e : std::filesystem::directory_iterator(db_dir)) {
    if (e.path().extension() == ".ldb" && e.file_size() > biggest) {
      biggest = e.file_size();
      table = e.path().string();
    }
  }
  ASSERT_GT(biggest, 16384u) << "no table with several blocks";
  const std::string intact = ReadFileOrEmpty(table);
  std::string damaged = intact;
  for (size_t i = 0; i < 64; i++) damaged[damaged.size() / 3 + i] ^= 0x5a;
  WriteFileOrDie(table, damaged);

  Outcome o = RunTool({"-path", repo});
  WriteFileOrDie(table, intact);
  ExpectStopped(o, repo, "11\n");
  // Nothing was moved or deleted.
  Outcome c = CheckRepo(repo, repo + ".manifest", "11");
  EXPECT_EQ(c.status, 0) << c.out;
  ExpectRerunFinishes(repo, false);
}

TEST(ReproTest, LevelDbLogThatCannotBeReadFailsTheOpen) {
  REQUIRE_STRACE();
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(repo + "/datastore")) {
    if (e.path().extension() == ".log") log = e.path().string();
  }
  ASSERT_FALSE(log.empty());
  // The store reads its files with pread.
  Outcome o = Traced({"-P", log, "-e", "trace=read,pread64", "-e",
                      "inject=read,pread64:error=EIO:when=1+"},
                     {"-path", repo});
  // Before anything opens the database again.
  EXPECT_TRUE(PathExists(log)) << "the log was deleted";
  ExpectStopped(o, repo, "11\n");
  ExpectRerunFinishes(repo, false);
}

// A reverse run's presence filter and sweep must not take the blocks of a
// shard directory that could not be listed for absent.
TEST(ReproTest, ReverseWithAShardDirectoryThatCannotBeListed) {
  REQUIRE_STRACE();
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  ASSERT_EQ(RunTool({"-path", repo}).status, 0);
  std::string shard;
  for (const ManifestLine& m : Manifest(repo + ".manifest")) {
    if (m.store == "blocks" && m.v12only && m.reachable) {
      shard = std::filesystem::path(BlockFile(repo, m.v12)).parent_path().string();
    }
  }
  ASSERT_FALSE(shard.empty());
  Outcome o = Traced({"-P", shard, "-e", "trace=getdents64", "-e", "inject=getdents64:error=EIO:when=1+"},
                     {"-revert", "-path", repo});
  if (o.status == 0) {
    // The walk ended before the filter's fill reached that directory: the
    // fill was stopped, the filter never answered, and the walk read every
    // block itself. The repository must then be completely at version 11.
    EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
    Outcome c = CheckRepo(repo, repo + ".manifest", "reverted");
    EXPECT_EQ(c.status, 0) << c.out;
    return;
  }
  // The fill failed first: that failure is reported, and the run stops.
  ExpectStopped(o, repo, "12\n");
  EXPECT_TRUE(PathExists(repo + "/" + kBackup));
  ExpectRerunFinishes(repo, true);
}

// The file-tree root made undecodable: the sweep walks the pins and what it
// can, names the node, and the run keeps version 12 and the backup file,
// unless the operator accepts the loss.
TEST(ReproTest, ReverseWithAnUndecodableNode) {
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  ASSERT_EQ(RunTool({"-path", repo}).status, 0);
  const std::vector<ManifestLine> manifest = Manifest(repo + ".manifest");
  std::string root;
  for (const ManifestLine& m : manifest) {
    if (m.store == "blocks") root = BlockFile(repo, m.v12);  // the file-tree root is made last
  }
  ASSERT_TRUE(PathExists(root)) << root;
  const std::string intact = ReadFileOrEmpty(root);
  WriteFileOrDie(root, std::string(4, '\xff') + " not a node");

  Outcome o = RunTool({"-revert", "-path", repo});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("error: "), std::string::npos) << o.err;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "12\n");
  EXPECT_TRUE(PathExists(repo + "/" + kBackup));
  EXPECT_FALSE(PathExists(repo + "/" + kBackup + ".reverted"));
  EXPECT_FALSE(PathExists(repo + "/repo.lock"));

  Outcome allowed = RunTool({"-revert", "-path", repo},
                            {{"NOLT_FS_MIGRATION_11_TO_12_ALLOW_INCOMPLETE_SWEEP", "true"}});
  EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
  EXPECT_TRUE(PathExists(repo + "/" + kBackup + ".reverted"));
  WriteFileOrDie(root, intact);
  Outcome c = CheckRepo(repo, repo + ".manifest", "any");
  EXPECT_EQ(c.status, 0) << c.out;
}

// Without a file-tree root the pins are still walked: the block pinned at
// version 12 gets its version-11 name back.
TEST(ReproTest, ReverseWithoutFileTreeRootWalksThePins) {
  TempDir dir;
  const std::string repo = MakeRepo(dir.path(), {"-no-mfs"});
  ASSERT_EQ(RunTool({"-path", repo}).status, 0);
  std::string pinned;
  for (const ManifestLine& m : Manifest(repo + ".manifest")) {
    if (m.store == "blocks" && m.v12only) pinned = m.v11;  // the newest is pinned recursively
  }
  ASSERT_FALSE(pinned.empty());
  Outcome o = RunTool({"-revert", "-path", repo});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("empty MFS root"), std::string::npos) << o.out;
  EXPECT_TRUE(PathExists(BlockFile(repo, pinned))) << pinned << "\n" << o.out;
}

struct MissingStoreCase {
  std::string name;
  std::string dir;  // below the repository
  bool leave_empty;  // an empty directory stays where the store was
};

void PrintTo(const MissingStoreCase& c, std::ostream* os) { *os << c.name; }

class MissingStoreTest : public ::testing::TestWithParam<MissingStoreCase> {};

// A store directory that is missing or empty (a disk not mounted, a typo in
// the config) is an error that names the path; nothing is created there.
TEST_P(MissingStoreTest, IsAnErrorAndNothingIsCreated) {
  const MissingStoreCase& c = GetParam();
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  const std::string store = repo + "/" + c.dir;
  std::filesystem::rename(store, store + ".away");
  if (c.leave_empty) std::filesystem::create_directory(store);
  Outcome o = RunTool({"-path", repo});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("error: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(store), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("mounted"), std::string::npos) << o.err;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
  EXPECT_FALSE(PathExists(repo + "/repo.lock"));
  if (c.leave_empty) {
    EXPECT_TRUE(std::filesystem::is_empty(store)) << "something was created in " << store;
    std::filesystem::remove(store);
  } else {
    EXPECT_FALSE(PathExists(store)) << store << " was created";
  }
  std::filesystem::rename(store + ".away", store);
  ExpectRerunFinishes(repo, false);
}

const MissingStoreCase kMissingStores[] = {
    {"BlockDirectoryMissing", "blocks", false},
    {"BlockDirectoryEmpty", "blocks", true},
    {"LevelDbDirectoryMissing", "datastore", false},
    {"LevelDbDirectoryEmpty", "datastore", true},
};

INSTANTIATE_TEST_SUITE_P(Stores, MissingStoreTest, ::testing::ValuesIn(kMissingStores),
                         [](const auto& info) { return info.param.name; });

// "11" is written and then the backup file cannot be renamed: the run says
// what is done, and the same command run again finishes it.
TEST(ReproTest, ReverseBackupRenameFailsAfterTheVersion) {
  REQUIRE_STRACE();
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  ASSERT_EQ(RunTool({"-path", repo}).status, 0);
  const std::string listed = ReadFileOrEmpty(repo + "/" + kBackup);
  Outcome o = Traced({"-P", repo + "/" + kBackup, "-e", "trace=rename", "-e", "inject=rename:error=EIO:when=1+"},
                     {"-revert", "-path", repo});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
  const std::string said = o.out + o.err;
  EXPECT_NE(said.find("version 11 written"), std::string::npos) << said;
  EXPECT_FALSE(PathExists(repo + "/repo.lock"));
  Outcome c = CheckRepo(repo, repo + ".manifest", "reverted");
  EXPECT_EQ(c.status, 0) << c.out;

  Outcome again = RunTool({"-revert", "-path", repo});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("finishing an earlier run: the repository is at version 11 and still "
                           "holds 11-to-12-cids.txt\n"),
            std::string::npos)
      << again.out;
  EXPECT_FALSE(PathExists(repo + "/" + kBackup));
  EXPECT_EQ(ReadFileOrEmpty(repo + "/" + kBackup + ".reverted"), listed);
  c = CheckRepo(repo, repo + ".manifest", "reverted");
  EXPECT_EQ(c.status, 0) << c.out;
}

// A forward run killed before it wrote "12", with some blocks moved and
// some not: -revert at version 11 brings every listed block back under its
// version-11 key and retires the backup file.
TEST(ReproTest, KilledForwardRunIsUndoneByRevertAtVersion11) {
  REQUIRE_STRACE();
  for (bool fastpath : {false, true}) {
    SCOPED_TRACE(fastpath ? "direct path" : "generic path");
    TempDir dir;
    const std::string repo = MakeRepo(dir.path());
    const std::map<std::string, std::string> env{
        {"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", fastpath ? "true" : "false"},
        {"NOLT_FS_MIGRATION_11_TO_12_SYNC_SIZE_BYTES", "1"}};
    // The 20th removal of an old name, well inside the replay.
    Outcome killed = Traced({"-e", "trace=unlink,unlinkat", "-e",
                             "inject=unlink,unlinkat:signal=SIGKILL:when=20"},
                            {"-path", repo}, env);
    ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
    ASSERT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
    int moved = 0, kept = 0;
    for (const ManifestLine& m : Manifest(repo + ".manifest")) {
      if (m.store != "blocks" || m.version != 1 || m.v12only) continue;
      (PathExists(BlockFile(repo, m.v11)) ? kept : moved)++;
    }
    ASSERT_GT(moved, 0);
    ASSERT_GT(kept, 0);

    Outcome rev = RunTool({"-revert", "-path", repo}, env);
    ASSERT_EQ(rev.status, 0) << rev.out << rev.err;
    EXPECT_NE(rev.out.find("finishing an earlier run"), std::string::npos) << rev.out;
    EXPECT_EQ(rev.out.find("MFS Root"), std::string::npos) << "no sweep expected:\n" << rev.out;
    EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
    EXPECT_FALSE(PathExists(repo + "/" + kBackup));
    EXPECT_TRUE(PathExists(repo + "/" + kBackup + ".reverted"));
    EXPECT_FALSE(PathExists(repo + "/repo.lock"));
    // Every value under its version-11 key; the moved ones keep their
    // version-12 key too, which is all the check may find unexpected.
    Outcome c = CheckRepo(repo, repo + ".manifest", "11");
    std::istringstream lines(c.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("missing key") || line.starts_with("lost") ||
                   line.starts_with("corrupt") || line.starts_with("unknown"))
          << line;
    }
    EXPECT_NE(c.out.find(" 0 lost"), std::string::npos) << c.out;
  }
}

// Releasing the lock fails after the version is written: not a success.
TEST(ReproTest, LockThatCannotBeReleasedIsReported) {
  REQUIRE_STRACE();
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  Outcome o = Traced({"-P", repo + "/repo.lock", "-e", "trace=unlink,unlinkat", "-e",
                      "inject=unlink,unlinkat:error=EIO:when=1+"},
                     {"-path", repo});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("repo.lock"), std::string::npos) << o.err;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "12\n");
  Outcome c = CheckRepo(repo, repo + ".manifest", "12");
  EXPECT_EQ(c.status, 0) << c.out;
}

}  // namespace
}  // namespace nolt::e2e
