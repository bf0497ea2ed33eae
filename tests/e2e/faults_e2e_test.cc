// Bad input and faults, end to end: each case damages a generated
// repository, runs the tool, and expects a clear "error: " line on standard
// error, a non-zero exit, the version unchanged, and no value lost.
#include <leveldb/db.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <string>

#include "run_tool.h"

namespace nolt::e2e {
namespace {

const std::string kBuild = NOLT_BUILD_DIR;
const std::string kNewline = "\n";

// A failed nolt-mkrepo marks the test as failed but does not stop it, and the path is returned all
// the same. The manifest lies beside the repository as repo.manifest, not inside it.
std::string MakeRepo(const std::string& dir, const std::string& seed = "3") {
  const std::string repo = dir + "/repo";
  Outcome o = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", "120", "-v12only",
                          "10", "-filestore", "10", "-seed", seed});
  EXPECT_EQ(o.status, 0) << o.err;
  return repo;
}

// State "any" is for a repository that may have stopped part way, "11" and "12" for one that must
// be entirely in that version.
Outcome Check(const std::string& repo, const std::string& state) {
  return RunProgram({kBuild + "/nolt-checkrepo", "-dir", repo, "-state", state});
}

// The text goes in unquoted, so it must itself be a JSON value.
std::string ConfigWithSpec(const std::string& spec) {
  return "{\"Datastore\": {\"Spec\": " + spec + "}}\n";
}

// The file of a version-1 block that both runs move.
std::string SomeVersion1BlockFile(const std::string& repo) {
  const std::string manifest = ReadFileOrEmpty(repo + ".manifest");
  size_t pos = 0;
  while (pos < manifest.size()) {
    const size_t end = manifest.find('\n', pos);
    const std::string line = manifest.substr(pos, end - pos);
    pos = end + 1;
    // "<store> <v11> <v12> <sha> <version> <v12only> <reachable>"
    if (!line.starts_with("blocks /blocks/") || line.find(" 1 0 ") == std::string::npos) continue;
    // Fifteen is the length of "blocks /blocks/"; the name runs from there to the next space.
    const std::string name = line.substr(15, line.find(' ', 15) - 15);
    // The shard is the two characters before the last one, so "CIQABC" lies in
    // blocks/AB/CIQABC.data. The padding covers names shorter than three characters.
    const std::string padded = "___" + name;
    const std::string shard = padded.substr(padded.size() - 3, 2);
    return repo + "/blocks/" + shard + "/" + name + ".data";
  }
  return "";
}

// One row of the table below. `damage` gets the path of a finished repository, already migrated
// when `revert` is set, and error_part may appear anywhere in standard error.
struct FaultCase {
  std::string name;
  bool revert;  // damage a migrated repository and run the reverse run
  std::function<void(const std::string& repo)> damage;
  std::string error_part;  // a part of the driver's error line
};

// GoogleTest finds this by its signature and prints the case name in messages; otherwise it would
// dump the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, FailsCleanlyAndLosesNothing) {
  const FaultCase& fc = GetParam();
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  if (fc.revert) {
    // An assertion that ends the test, because without a migrated repository the reverse run would
    // fail for a reason other than the damage.
    ASSERT_EQ(RunTool({"-path", repo}).status, 0);
  }
  fc.damage(repo);
  // Read after the damage, since a case may write the version file itself:
  // RepositoryAtWrongVersion sets it to 12, and the run must leave that 12 in place.
  const std::string before = ReadFileOrEmpty(repo + "/version");
  Outcome o = fc.revert ? RunTool({"-revert", "-path", repo}) : RunTool({"-path", repo});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
  EXPECT_NE(o.err.find(fc.error_part), std::string::npos) << o.err;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), before);
  EXPECT_FALSE(PathExists(repo + "/repo.lock"));
  // The weakest state suffices, as the run may have stopped before or after moving some values;
  // what counts is that none is gone.
  Outcome c = Check(repo, "any");
  EXPECT_EQ(c.status, 0) << c.out;
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
const FaultCase kFaults[] = {
    {"MalformedConfig", false,
     [](const std::string& repo) { WriteFileOrDie(repo + "/config", "{\"Datastore\": {\"Spec\": [1,"); },
     "failure to decode config: "},
    {"UnknownDatastoreType", false,
     [](const std::string& repo) {
       // Valid JSON, unlike the case above, so the run gets past decoding and stops at the
       // datastore type.
       WriteFileOrDie(repo + "/config", ConfigWithSpec("{\"type\": \"leveldb\", \"path\": \"x\"}"));
     },
     "unknown datastore type: leveldb"},
    {"SpecWithoutType", false,
     [](const std::string& repo) { WriteFileOrDie(repo + "/config", "{\"Datastore\": {}}"); },
     "'type' field missing or not a string"},
    {"CorruptSharding", false,
     [](const std::string& repo) { WriteFileOrDie(repo + "/blocks/SHARDING", "garbage\n"); },
     "invalid or no prefix in shard identifier: garbage"},
    {"GarbageInBackupFileForward", false,
     [](const std::string& repo) {
       // A forward run reads a backup file that is already there, so a bad line in it has to stop
       // that run as well.
       WriteFileOrDie(repo + "/11-to-12-cids.txt", "this is not a cid\n");
     },
     "illegal base32 data at input byte "},
    {"GarbageInBackupFileReverse", true,
     [](const std::string& repo) {
       // The genuine lines are kept and one bad line is added, so the failure comes from that line
       // and not from missing entries.
       std::string backup = ReadFileOrEmpty(repo + "/11-to-12-cids.txt");
       WriteFileOrDie(repo + "/11-to-12-cids.txt", backup + "@@@ not a cid @@@\n");
     },
     "illegal base32 data at input byte "},
    {"MissingBackupFileReverse", true,
     [](const std::string& repo) { ::unlink((repo + "/11-to-12-cids.txt").c_str()); },
     "11-to-12-cids.txt"},
    {"RepositoryAtWrongVersion", false,
     [](const std::string& repo) { WriteFileOrDie(repo + "/version", "12\n"); },
     "versions differ (expected: 11, actual:12)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.name; });

// The live-lock case leaves the foreign lock in place, which the generic
// test cannot tell from a leftover; check it separately here.
TEST(FaultTest, LiveLockIsLeftAlone) {
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  // The test's own process is certain to be alive during the run, so the lock counts as held.
  const std::string lock = "{\"OwnerPID\":" + std::to_string(::getpid()) + "}\n";
  WriteFileOrDie(repo + "/repo.lock", lock);
  Outcome o = RunTool({"-path", repo});
  EXPECT_EQ(o.status, 1);
  // The whole output is compared, so any extra line fails the test, as does a different process
  // id.
  EXPECT_EQ(o.err, "error: failed to acquire repo lock at " + repo +
                       "/repo.lock\nIs a daemon running? please stop it before running migration\n"
                       "cause: lock held by running process " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ReadFileOrEmpty(repo + "/repo.lock"), lock);
}

TEST(FaultTest, CorruptLevelDbIsRepairedAndMigrated) {
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  // Losing CURRENT makes the database unreadable until it is repaired.
  WriteFileOrDie(repo + "/datastore/CURRENT", "garbage");
  Outcome o = RunTool({"-path", repo});
  // Success is expected here, unlike in the table: this damage can be repaired. The state check
  // would say little after a failed run, so the test stops at once.
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  Outcome c = Check(repo, "12");
  EXPECT_EQ(c.status, 0) << c.out;
}

// Root reads and writes past file permissions, so the permission cases run
// the tool as this unprivileged id when the tests run as root.
constexpr unsigned kNobody = 65534;

// Call this after the test has set its permissions. As root it opens the directory, hands the
// whole tree to kNobody and starts the tool under that id; otherwise the tool runs as the current
// user, whom permissions already bind.
Outcome RunToolMaybeUnprivileged(const std::string& dir, const std::vector<std::string>& flags,
                                 const std::map<std::string, std::string>& env = {}) {
  if (::geteuid() != 0) return RunTool(flags, env);
  ::chmod(dir.c_str(), 0755);
  GiveTree(dir, kNobody);
  std::vector<std::string> argv{NOLT_BINARY};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return RunProgramAs(kNobody, argv, env);
}

TEST(FaultTest, UnreadableBlockFileFailsTheGenericPath) {
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  // The block must be one that the run moves; a file it had no need to read could be closed
  // without any effect.
  const std::string victim = SomeVersion1BlockFile(repo);
  ASSERT_TRUE(PathExists(victim)) << victim;
  // Mode 0 shuts out the owner too, so the file stays unreadable after the tree changes hands.
  ASSERT_EQ(::chmod(victim.c_str(), 0), 0);
  // The direct path is turned off because it gives files new names by hard links, which does not
  // require reading their content.
  Outcome o = RunToolMaybeUnprivileged(
      dir.path(), {"-path", repo}, {{"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", "false"}});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
  // The failure shows up twice: as "ERROR: " on standard output and as the final "error: " line on
  // standard error.
  EXPECT_NE(o.out.find("ERROR: "), std::string::npos) << o.out;
  EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
  ::chmod(victim.c_str(), 0600);
  // The file is readable again by now; otherwise the check itself would stumble over it.
  Outcome c = Check(repo, "any");
  EXPECT_EQ(c.status, 0) << c.out;
}

TEST(FaultTest, ReadOnlyRepositoryDirectory) {
  TempDir dir;
  const std::string repo = MakeRepo(dir.path());
  // Without write permission on the directory no entry can be created in it, so the run already
  // fails at repo.lock.
  ASSERT_EQ(::chmod(repo.c_str(), 0555), 0);
  Outcome o = RunToolMaybeUnprivileged(dir.path(), {"-path", repo});
  ::chmod(repo.c_str(), 0755);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("failed to acquire repo lock"), std::string::npos) << o.err;
  // The run never got past the lock, so the repository must still be entirely at version 11, which
  // is stricter than "any".
  EXPECT_EQ(Check(repo, "11").status, 0);
}

TEST(FaultTest, FullDisk) {
  TempDir dir;
  const std::string mnt = dir.path() + "/small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // Mounting needs privileges that a test run often lacks, so a refusal skips the case instead of
  // failing it. The 4 MiB limit lets the filler use up the space quickly.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); the full-disk case needs one";
  }
  // Unmounts on every way out, failed assertions included. It is declared after `dir`, so it runs
  // before the temporary directory is destroyed, and MNT_DETACH works even while something still
  // uses the mount.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Each path on a fresh repository with the file system filled up: the
  // run must stop for the full disk, say so, and keep version 11; once
  // there is room, the same command finishes.
  for (const bool fastpath : {true, false}) {
    SCOPED_TRACE(fastpath ? "direct path" : "generic path");
    // The second pass must not find the migrated repository of the first. On the first pass there
    // is nothing to remove, and that is no error.
    std::filesystem::remove_all(mnt + "/repo");
    ::unlink((mnt + "/filler").c_str());
    const std::string repo = MakeRepo(mnt, "9");
    {
      // Chunks of 65,536 bytes are written until fwrite returns a short count, which on a 4 MiB
      // file system takes at most 64 full ones. The closed file keeps the space occupied until it
      // is unlinked.
      std::string chunk(1 << 16, 'x');
      FILE* f = std::fopen((mnt + "/filler").c_str(), "w");
      ASSERT_NE(f, nullptr);
      while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
      }
      std::fclose(f);
    }
    const std::map<std::string, std::string> env{
        {"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", fastpath ? "true" : "false"}};
    Outcome o = RunTool({"-path", repo}, env);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
    EXPECT_NE(o.err.find("no space left on device"), std::string::npos) << o.err;
    EXPECT_EQ(ReadFileOrEmpty(repo + "/version"), "11\n");
    // Room again (the checks open LevelDB, which needs some too).
    ::unlink((mnt + "/filler").c_str());
    // Checked before the rerun, which could otherwise cover up a loss caused by the failed run.
    Outcome c = Check(repo, "any");
    EXPECT_EQ(c.status, 0) << c.out;
    // The same environment as before, so the path that failed is also the one that has to finish
    // the work.
    Outcome rerun = RunTool({"-path", repo}, env);
    EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    c = Check(repo, "12");
    EXPECT_EQ(c.status, 0) << c.out;
  }
}

}  // namespace
}  // namespace nolt::e2e
