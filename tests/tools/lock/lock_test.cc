#include "tools/lock/lock.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/faulty_filesystem.h"
#include "base/os_error.h"
#include "tools/repolock/repolock.h"
#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace nolt::lock {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrEmpty;
using testutil::WriteFileOrDie;

std::string Record(int64_t pid) { return "{\"OwnerPID\":" + std::to_string(pid) + "}\n"; }

// The record this process writes on this machine.
std::string Own() { return OwnRecord(ThisMachine(PosixFileSystem())); }

// The id of a process that has ended.
pid_t DeadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "repo.lock").string(); }

  static std::string Refused(const std::string& dir) {
    return "failed to acquire repo lock at " + dir +
           "/repo.lock\nIs a daemon running? please stop it before running migration\ncause: ";
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    return v;
  }

  testutil::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(LockTest, ClaimAndRelease) {
  std::unique_ptr<Closer> c;
  ASSERT_TRUE(repolock::Lock2(dir_.string(), &c).ok());
  EXPECT_EQ(ReadFileOrEmpty(path_), Own());
  EXPECT_TRUE(c->Close().ok());
  EXPECT_FALSE(fs::exists(path_));
  // A second Close deletes nothing and returns the same outcome.
  WriteFileOrDie(path_, "someone else's");
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(fs::exists(path_));
}

// The record is in place the moment the lock file appears (a run killed
// right after the claim must not leave an empty file that blocks every later
// run), and the claim leaves no other file behind, won or lost.
TEST_F(LockTest, ClaimLeavesOnlyTheFilledLockFile) {
  std::unique_ptr<LockCloser> held;
  ASSERT_TRUE(LockPortable(path_, &held).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"repo.lock"});
  EXPECT_EQ(ReadFileOrEmpty(path_), Own());
  fs::remove(path_);
  WriteFileOrDie(path_, "");  // a file of size zero left by someone
  std::unique_ptr<LockCloser> second;
  EXPECT_FALSE(LockPortable(path_, &second).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"repo.lock"});
  EXPECT_EQ(ReadFileOrEmpty(path_), "");
}

TEST_F(LockTest, CloseKeepsItsFailure) {
  std::unique_ptr<LockCloser> c;
  ASSERT_TRUE(LockPortable(path_, &c).ok());
  fs::remove(path_);  // gone under the holder's feet
  Error first = c->Close();
  EXPECT_EQ(first.message(), "remove " + path_ + ": no such file or directory");
  EXPECT_EQ(c->Close(), first);
}

TEST_F(LockTest, DestructorReleases) {
  {
    std::unique_ptr<Closer> c;
    ASSERT_TRUE(repolock::Lock2(dir_.string(), &c).ok());
    EXPECT_TRUE(fs::exists(path_));
  }
  EXPECT_FALSE(fs::exists(path_));
}

// The stale rule on records alone, with a probe that knows which ids run.
TEST(StaleRuleTest, Records) {
  const ProcessAlive alive = [](int64_t pid) { return pid == 100 || pid == 1; };
  struct Case {
    const char* record;
    bool stale;
  } cases[] = {
      {"{\"OwnerPID\":200}\n", true},
      {"{\"ownerpid\":200}", true},              // names match without case
      {"{\"x\":1,\"OWNERPID\":200} junk", true},  // only the first value counts
      {"{\"OwnerPID\":200}{\"OwnerPID\":100}", true},
      {"{\"OwnerPID\":-7}", true},              // no process has that id
      {"{\"OwnerPID\":4294967296}", true},      // nor that one
      {"{\"OwnerPID\":100}\n", false},          // running
      {"{\"OwnerPID\":1}\n", false},
      {"{\"OwnerPID\":0}\n", false},            // no owner
      {"{}\n", false},
      {"null\n", false},
      {"", false},
      {"not json\n", false},
      {"[200]\n", false},
      {"{\"OwnerPID\":\"200\"}\n", false},
      {"{\"OwnerPID\":1.5}\n", false},
      {"{\"OwnerPID\":200", false},             // cut short
      {"{\"OwnerPID\":18446744073709551615}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStale(c.record, alive), c.stale) << c.record;
  // A record past any sane size is not one.
  std::string huge = "{\"OwnerPID\":200,\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_FALSE(IsStale(huge, alive));
}

TEST_F(LockTest, ExistingLockFiles) {
  const std::string dead = std::to_string(DeadPid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string content;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"{\"OwnerPID\":" + dead + "}\n", true},
      {"{\"OwnerPID\":-7}", true},
      {"{\"OwnerPID\":" + self + "}\n", false},  // running: this test
      {"{\"OwnerPID\":0}\n", false},
      {"not json\n", false},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(path_, c.content);
    EXPECT_EQ(IsStaleLock(path_), c.stale) << c.content;
    std::unique_ptr<LockCloser> lc;
    Error err = LockPortable(path_, &lc);
    if (c.stale) {
      ASSERT_TRUE(err.ok()) << c.content << ": " << err.message();
      EXPECT_EQ(ReadFileOrEmpty(path_), Own());
      EXPECT_TRUE(lc->Close().ok());
    } else {
      EXPECT_EQ(err.message(), "can't Lock file \"" + path_ + "\": has non-zero size")
          << c.content;
      EXPECT_EQ(ReadFileOrEmpty(path_), c.content) << "lock file changed";
    }
  }
  EXPECT_FALSE(IsStaleLock((dir_ / "absent").string()));
}

TEST_F(LockTest, EmptyLockFileBlocks) {
  WriteFileOrDie(path_, "");
  std::unique_ptr<LockCloser> lc;
  Error err = LockPortable(path_, &lc);
  EXPECT_EQ(err.message(),
            "failed to create lock file " + path_ + " open " + path_ + ": file exists");
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(LockTest, RelativePath) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  std::unique_ptr<LockCloser> lc;
  Error err = LockPortable("./sub/../repo.lock", &lc);
  fs::current_path(cwd);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(lc->path(), path_);
  EXPECT_TRUE(lc->Close().ok());
  EXPECT_FALSE(fs::exists(path_));
}

// Every refusal names its cause on a third line, after the two fixed ones,
// and leaves what it found alone.
TEST_F(LockTest, RefusalNamesTheCause) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the repository path
    std::string cause;
  };
  const std::string missing = (dir_ / "missing").string();
  const std::string file = (dir_ / "file").string();
  const std::string repo = (dir_ / "repo").string();
  const std::string lock = repo + "/repo.lock";
  const std::string hint = "; remove " + lock + " if no node or migration uses the repository";
  const std::vector<Case> cases = {
      {"missing directory", [&] { return missing; }, "no such directory: " + missing},
      {"not a directory",
       [&] {
         WriteFileOrDie(file, "x");
         return file;
       },
       "not a directory: " + file},
      {"held",
       [&] {
         WriteFileOrDie(lock, Record(::getpid()));
         return repo;
       },
       "lock held by running process " + self},
      {"empty",
       [&] {
         WriteFileOrDie(lock, "");
         return repo;
       },
       "lock file is empty" + hint},
      {"no owner",
       [&] {
         WriteFileOrDie(lock, "{\"OwnerPID\":0}\n");
         return repo;
       },
       "lock file holds no owner record" + hint},
      {"garbage",
       [&] {
         WriteFileOrDie(lock, "\x01\x02garbage");
         return repo;
       },
       "lock file holds no owner record" + hint},
      {"unreadable",
       [&] {
         fs::create_directories(lock + "/x");  // a directory: stat works, read fails
         return repo;
       },
       "lock file cannot be read: read " + lock + ": is a directory"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(repo);
    const std::string path = c.setup();
    const std::vector<std::string> before = Names();
    const std::string lock_before = fs::is_regular_file(lock) ? ReadFileOrEmpty(lock) : "";
    std::unique_ptr<Closer> closer;
    Error err = repolock::Lock2(path, &closer);
    EXPECT_EQ(err.message(), Refused(path) + c.cause) << c.name;
    EXPECT_EQ(closer, nullptr) << c.name;
    EXPECT_EQ(Names(), before) << c.name;
    if (fs::is_regular_file(lock)) {
      EXPECT_EQ(ReadFileOrEmpty(lock), lock_before) << c.name;
    }
  }
}

// Causes that need a failing disk (or that root cannot meet), injected at
// the file-system seam.
TEST_F(LockTest, InjectedFailuresNameTheCause) {
  const std::string dir = dir_.string();
  struct Case {
    const char* name;
    FsOp op;
    const char* path;  // substring of the failed call's path
    int errnum;
    int nth;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"directory refused", FsOp::kOpen, "", EACCES, 1, "permission denied: " + dir},
      {"no room for files", FsOp::kOpen, ".tmp", EACCES, 1, "permission denied: " + dir},
      {"read-only", FsOp::kOpen, ".tmp", EROFS, 1, "read-only file system: " + dir},
      {"disk full", FsOp::kWrite, ".tmp", ENOSPC, 1,
       "write " + path_ + "." + std::to_string(::getpid()) + "-"},
      {"lock file refused", FsOp::kOpen, "/repo.lock", EACCES, 1,
       "lock file cannot be read: open " + path_ + ": permission denied"},
      {"link fails", FsOp::kLink, "", EIO, 1, "input/output error: " + dir},
  };
  for (const Case& c : cases) {
    fs::remove(path_);
    if (std::string(c.name) == "lock file refused") WriteFileOrDie(path_, Record(::getpid()));
    FaultyFileSystem faulty;
    faulty.FailOn(c.op, c.path, c.errnum, c.nth);
    std::unique_ptr<Closer> closer;
    Error err = repolock::Lock2(faulty, dir, &closer);
    EXPECT_EQ(err.message().rfind(Refused(dir) + c.cause, 0), 0u) << c.name << ": " << err.message();
    EXPECT_EQ(faulty.Injected(c.op), 1) << c.name;
    // Nothing of the failed claim stays behind.
    std::vector<std::string> want;
    if (std::string(c.name) == "lock file refused") want.push_back("repo.lock");
    EXPECT_EQ(Names(), want) << c.name;
  }
}

// Where the file system refuses hard links, the claim creates the lock file
// itself, with the same record and nothing else left behind.
TEST_F(LockTest, LinksRefusedFallBackToCreation) {
  FaultyFileSystem faulty;
  faulty.FailOn(FsOp::kLink, "", EPERM, 1, -1);
  std::unique_ptr<LockCloser> lc;
  Error err = LockPortable(faulty, ProcessRuns, path_, &lc);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrEmpty(path_), Own());
  EXPECT_EQ(Names(), std::vector<std::string>{"repo.lock"});
  EXPECT_TRUE(lc->Close().ok());
  EXPECT_FALSE(fs::exists(path_));
}

// The record this tool writes keeps the node's field first and spelled as
// the node spells it, and its extra fields name this boot and this process.
TEST_F(LockTest, RecordNamesTheBootAndTheStart) {
  std::unique_ptr<Closer> c;
  ASSERT_TRUE(repolock::Lock2(dir_.string(), &c).ok());
  const std::string record = ReadFileOrEmpty(path_);
  EXPECT_EQ(record.rfind("{\"OwnerPID\":" + std::to_string(::getpid()) + ",", 0), 0u) << record;
  LockRecord meta;
  ASSERT_TRUE(DecodeRecord(record, &meta));
  std::string boot = ReadFileOrEmpty("/proc/sys/kernel/random/boot_id");
  boot.pop_back();  // its newline
  EXPECT_EQ(meta.boot_id, boot);
  ASSERT_TRUE(meta.start_time.has_value());
  EXPECT_EQ(meta.start_time, ThisMachine(PosixFileSystem()).start_time(::getpid()));
  // Judged on this machine, the lock of this running process is held.
  EXPECT_FALSE(IsStaleLock(path_));
  EXPECT_TRUE(c->Close().ok());
}

// Lock files as a power cut and the reboot after it leave them, judged on a
// machine the test makes up: boot "this-boot" began at `boot`; process 300
// runs and started at tick 500; process 400 runs, start unknown; the rest
// do not run. Files are "old" when written before the boot, "new" after.
TEST_F(LockTest, LockFilesAfterAReboot) {
  const int64_t boot = ::time(nullptr) - 100;
  Machine m;
  m.alive = [](int64_t pid) { return pid == 300 || pid == 400; };
  m.boot_id = [] { return std::string("this-boot"); };
  m.start_time = [](int64_t pid) -> std::optional<uint64_t> {
    if (pid == 300) return 500;
    return std::nullopt;
  };
  m.boot_time = [boot]() -> std::optional<int64_t> { return boot; };
  const int64_t old_s = boot - 600, new_s = boot + 50;
  struct Case {
    const char* name;
    std::string content;
    int64_t mtime_s;
    Verdict want;
  } cases[] = {
      {"other boot, pid runs again", R"({"OwnerPID":300,"BootID":"last-boot","StartTime":500})",
       new_s, Verdict::kStale},
      {"same boot, pid reused by a later process",
       R"({"OwnerPID":300,"BootID":"this-boot","StartTime":499})", new_s, Verdict::kStale},
      {"same boot, same start: the owner runs",
       R"({"OwnerPID":300,"BootID":"this-boot","StartTime":500})", new_s, Verdict::kHeld},
      {"same boot, owner ended", R"({"OwnerPID":301,"BootID":"this-boot","StartTime":500})",
       new_s, Verdict::kStale},
      {"same boot, start unknown", R"({"OwnerPID":400,"BootID":"this-boot","StartTime":1})",
       new_s, Verdict::kHeld},
      {"field names without case", R"({"ownerpid":300,"bootid":"last-boot"})", new_s,
       Verdict::kStale},
      {"no fields (the node's), owner runs", R"({"OwnerPID":300})", old_s, Verdict::kHeld},
      {"no fields, owner ended", R"({"OwnerPID":301})", new_s, Verdict::kStale},
      {"malformed extra fields are ignored",
       R"({"OwnerPID":300,"BootID":7,"StartTime":"x"})", new_s, Verdict::kHeld},
      {"empty, old", "", old_s, Verdict::kStale},
      {"empty, new", "", new_s, Verdict::kNoOwner},
      {"empty, written just at the boot", "", boot, Verdict::kNoOwner},
      {"cut short, old", R"({"OwnerPID":30)", old_s, Verdict::kStale},
      {"cut short, new", R"({"OwnerPID":30)", new_s, Verdict::kNoOwner},
      {"not a record, old", "\x01\x02garbage", old_s, Verdict::kStale},
      {"owner 0, new", R"({"OwnerPID":0})", new_s, Verdict::kNoOwner},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Judge(c.content, c.mtime_s * 1000000000, m), c.want) << c.name;
    // The same file on disk, claimed through the whole lock.
    fs::remove(path_);
    WriteFileOrDie(path_, c.content);
    const struct timespec times[2] = {{c.mtime_s, 0}, {c.mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    std::unique_ptr<LockCloser> lc;
    Error err = LockPortable(PosixFileSystem(), m, path_, &lc);
    switch (c.want) {
      case Verdict::kStale:
        ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
        EXPECT_EQ(ReadFileOrEmpty(path_), OwnRecord(m)) << c.name;
        EXPECT_TRUE(lc->Close().ok());
        break;
      case Verdict::kHeld:
        EXPECT_EQ(err.Unwrap().message().rfind("lock held by running process ", 0), 0u)
            << c.name << ": " << err.message();
        EXPECT_EQ(ReadFileOrEmpty(path_), c.content) << c.name;
        break;
      case Verdict::kNoOwner:
        EXPECT_TRUE(Is(err, ErrNoOwner)) << c.name << ": " << err.message();
        EXPECT_EQ(ReadFileOrEmpty(path_), c.content) << c.name;
        break;
    }
  }
  // A machine that knows no boot judges as the node does: by liveness only.
  Machine bare;
  bare.alive = m.alive;
  EXPECT_EQ(Judge(R"({"OwnerPID":300,"BootID":"last-boot","StartTime":1})", 0, bare),
            Verdict::kHeld);
  EXPECT_EQ(Judge("", 0, bare), Verdict::kNoOwner);
}

// The record is durable before the lock's name, and the name before the
// claim returns: under strace, the record's write, its sync, the link to
// the lock's name and the directory's sync come in that order.
TEST_F(LockTest, ClaimSyncsTheRecordBeforeTheName) {
  if (const char* path = std::getenv("NOLT_LOCK_CLAIM_ONLY")) {
    std::unique_ptr<LockCloser> lc;
    ASSERT_TRUE(LockPortable(path, &lc).ok());
    (void)lc->Close();  // released after the trace; its outcome is not the point
    return;
  }
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace) || std::system((strace + " -qq -o /dev/null /bin/true").c_str()) != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const std::string trace = (dir_ / "trace").string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // LeakSanitizer cannot run in a traced process: a sanitizer build
  // checks everything but leaks there.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_opts =
      (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
  const std::string cmd = "ASAN_OPTIONS='" + asan_opts + "' NOLT_LOCK_CLAIM_ONLY=" + path_ + " " +
                          strace + " -f -yy -o " +
                          trace + " -e trace=write,fsync,fdatasync,link,linkat,unlink,unlinkat " +
                          self + " --gtest_filter=LockTest.ClaimSyncsTheRecordBeforeTheName" +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::istringstream in(ReadFileOrEmpty(trace));
  // The steps in the order they must come; each line must name its path.
  const std::string tmp = path_ + ".";
  std::vector<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" = -1") != std::string::npos) continue;
    auto has = [&](const std::string& s) { return line.find(s) != std::string::npos; };
    if (has("write(") && has(tmp) && has(".tmp>")) seen.push_back("write record");
    if ((has("fsync(") || has("fdatasync(")) && has(".tmp>")) seen.push_back("sync record");
    if (has("link") && !has("unlink") && has(".tmp\", \"" + path_ + "\"")) seen.push_back("link");
    if (has("unlink") && has(".tmp\"")) seen.push_back("remove private name");
    if (has("fsync(") && has("<" + dir_.string() + ">)")) seen.push_back("sync dir");
    if (has("unlink") && has("\"" + path_ + "\"")) seen.push_back("release");
  }
  const std::vector<std::string> want = {"write record", "sync record",        "link",
                                         "remove private name", "sync dir", "release"};
  EXPECT_EQ(seen, want) << ReadFileOrEmpty(trace);
}

// A directory that cannot be flock'ed (some network file systems) does not
// stop the claim: it goes on without the extra ordering.
TEST_F(LockTest, NoDirectoryLockStillClaims) {
  FaultyFileSystem faulty;
  faulty.FailOn(FsOp::kFlock, "", ENOLCK, 1, -1);
  std::unique_ptr<LockCloser> lc;
  Error err = LockPortable(faulty, ProcessRuns, path_, &lc);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(faulty.Injected(FsOp::kFlock), 1);
  EXPECT_TRUE(lc->Close().ok());
}

// Removing the private name and releasing the lock report their failures;
// a claim whose private name cannot be removed gives the lock back.
TEST_F(LockTest, RemovalFailuresAreReported) {
  {
    FaultyFileSystem faulty;
    faulty.FailOn(FsOp::kRemove, ".tmp", EIO);
    std::unique_ptr<LockCloser> lc;
    Error err = LockPortable(faulty, ProcessRuns, path_, &lc);
    EXPECT_EQ(err.message().rfind("remove " + path_ + ".", 0), 0u) << err.message();
    EXPECT_NE(err.message().find(".tmp: input/output error"), std::string::npos);
    EXPECT_EQ(err.Unwrap().message(), "input/output error: " + dir_.string());
    EXPECT_FALSE(fs::exists(path_)) << "the lock was not given back";
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  }
  FaultyFileSystem faulty;
  std::unique_ptr<LockCloser> lc;
  ASSERT_TRUE(LockPortable(faulty, ProcessRuns, path_, &lc).ok());
  faulty.FailOn(FsOp::kRemove, "repo.lock", EIO);
  Error err = lc->Close();
  EXPECT_EQ(err.message(), "remove " + path_ + ": input/output error");
  EXPECT_EQ(lc->Close(), err);
  EXPECT_TRUE(fs::exists(path_));
}

// A claim that fails at any step leaves no private file for good: it
// removes its own and syncs the directory after, and where the removal
// fails too (or the process ends first) the next claim removes it once its
// owner has ended. Each row's claim runs in a child process through the
// failing file system; the rerun is this process's, on the plain disk.
TEST_F(LockTest, FailedClaimsLeaveNoPrivateFile) {
  struct Fault {
    FsOp op;
    const char* path;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    bool leftover;  // whether the failed claim leaves its private file
  };
  const std::vector<Case> cases = {
      {"write", {{FsOp::kWrite, ".tmp"}}, false},
      {"sync", {{FsOp::kSync, ".tmp"}}, false},
      {"link", {{FsOp::kLink, ".tmp"}}, false},
      {"write, then its removal", {{FsOp::kWrite, ".tmp"}, {FsOp::kRemove, ".tmp"}}, true},
      {"sync, then its removal", {{FsOp::kSync, ".tmp"}, {FsOp::kRemove, ".tmp"}}, true},
      {"link, then its removal", {{FsOp::kLink, ".tmp"}, {FsOp::kRemove, ".tmp"}}, true},
      {"the removal after the link", {{FsOp::kRemove, ".tmp"}}, true},
  };
  const std::string dir = dir_.string();
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const pid_t child = ::fork();
    if (child == 0) {
      FaultyFileSystem faulty;
      for (const Fault& f : c.faults) faulty.FailOn(f.op, f.path, EIO);
      std::unique_ptr<LockCloser> lc;
      if (LockPortable(faulty, ProcessRuns, path_, &lc).ok()) _exit(2);
      // The directory is synced after the private name's removal was
      // tried, so that a power cut does not bring the file back.
      const std::vector<FsCall> calls = faulty.Calls();
      size_t removed = calls.size();
      for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].op == FsOp::kRemove && calls[i].path.ends_with(".tmp")) removed = i;
      }
      for (size_t i = removed + 1; i < calls.size(); i++) {
        if (calls[i] == FsCall{FsOp::kSyncDir, dir, ""}) _exit(0);
      }
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << " (2: the claim did not fail; 3: no sync after)";
    const std::vector<std::string> left = Names();
    ASSERT_EQ(left.size(), c.leftover ? 1u : 0u) << c.name;
    if (c.leftover) {
      EXPECT_TRUE(left[0].starts_with("repo.lock." + std::to_string(child) + "-") &&
                  left[0].ends_with(".tmp"))
          << c.name << ": " << left[0];
    }
    std::unique_ptr<LockCloser> lc;
    Error err = LockPortable(path_, &lc);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(Names(), std::vector<std::string>{"repo.lock"}) << c.name;
    EXPECT_TRUE(lc->Close().ok());
  }
}

// Private files found beside the lock, judged on a machine the test makes
// up (as in LockFilesAfterAReboot: process 300 runs since tick 500, 400
// runs, the rest do not). Only names of exactly the private pattern are
// candidates; a running claimant's file stays.
TEST_F(LockTest, LeftoverPrivateFiles) {
  const int64_t boot = ::time(nullptr) - 100;
  Machine m;
  m.alive = [](int64_t pid) { return pid == 300 || pid == 400; };
  m.boot_id = [] { return std::string("this-boot"); };
  m.start_time = [](int64_t pid) -> std::optional<uint64_t> {
    if (pid == 300) return 500;
    return std::nullopt;
  };
  m.boot_time = [boot]() -> std::optional<int64_t> { return boot; };
  const int64_t old_s = boot - 600, new_s = boot + 50;
  auto rec = [](int pid, const char* boot_id, int start) {
    return "{\"OwnerPID\":" + std::to_string(pid) + ",\"BootID\":\"" + boot_id +
           "\",\"StartTime\":" + std::to_string(start) + "}\n";
  };
  struct Case {
    std::string name;
    std::string content;
    int64_t mtime_s;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"repo.lock.301-0.tmp", rec(301, "this-boot", 500), new_s, true},   // owner ended
      {"repo.lock.302-7.tmp", "", new_s, true},                           // ended before its record
      {"repo.lock.303-0.tmp", "{\"OwnerPID\":303}\n", new_s, true},       // a record without fields
      {"repo.lock.300-0.tmp", rec(300, "last-boot", 500), new_s, true},   // an earlier boot
      {"repo.lock.400-0.tmp", "", old_s, true},                           // written before the boot
      {"repo.lock.300-1.tmp", rec(300, "this-boot", 499), new_s, true},   // the id reused since
      {"repo.lock.0-0.tmp", "", new_s, true},                             // no process has the id
      {"repo.lock.99999999999999999999-0.tmp", "", new_s, true},
      {"repo.lock.300-2.tmp", rec(300, "this-boot", 500), new_s, false},  // its claim runs
      {"repo.lock.400-1.tmp", "", new_s, false},                          // maybe under way
      {"repo.lock.300-3.tmp", rec(301, "this-boot", 500), new_s, false},  // the name's owner runs
      // Not of the pattern, though of an ended process.
      {"repo.lock.301.tmp", "", old_s, false},
      {"repo.lock.301-0.tmp.bak", "", old_s, false},
      {"repo.lock.301-0.tmpx", "", old_s, false},
      {"repo.lock.301-0-1.tmp", "", old_s, false},
      {"repo.lock.3a1-0.tmp", "", old_s, false},
      {"repo.lock.-0.tmp", "", old_s, false},
      {"repo.lock.301-.tmp", "", old_s, false},
      {"repo.lock.+301-0.tmp", "", old_s, false},
      {"repo.lock301-0.tmp", "", old_s, false},
      {"xrepo.lock.301-0.tmp", "", old_s, false},
      {"datastore.301-0.tmp", "", old_s, false},
      {".version.tmp", "", old_s, false},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    const std::string p = (dir_ / c.name).string();
    WriteFileOrDie(p, c.content);
    const struct timespec times[2] = {{c.mtime_s, 0}, {c.mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    if (!c.removed) want.push_back(c.name);
  }
  // Neither a directory nor a link of that name is a private file.
  fs::create_directory(dir_ / "repo.lock.302-1.tmp");
  fs::create_symlink("config", dir_ / "repo.lock.302-2.tmp");
  want.push_back("repo.lock.302-1.tmp");
  want.push_back("repo.lock.302-2.tmp");
  want.push_back("repo.lock");
  FaultyFileSystem record;
  std::unique_ptr<LockCloser> lc;
  Error err = LockPortable(record, m, path_, &lc);
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  // The removals are durable with the claim: the directory's last sync
  // comes after every one of them.
  const std::vector<FsCall> calls = record.Calls();
  size_t last_sync = 0, last_remove = 0;
  for (size_t i = 0; i < calls.size(); i++) {
    if (calls[i].op == FsOp::kSyncDir && calls[i].path == dir_.string()) last_sync = i;
    if (calls[i].op == FsOp::kRemove) last_remove = i;
  }
  EXPECT_GT(last_sync, last_remove);
  EXPECT_TRUE(lc->Close().ok());
  // A lock held by a running process is left alone, its directory too.
  for (const Case& c : cases) WriteFileOrDie(dir_ / c.name, "");
  WriteFileOrDie(path_, rec(300, "this-boot", 500));
  names = Names();
  EXPECT_FALSE(LockPortable(PosixFileSystem(), m, path_, &lc).ok());
  EXPECT_EQ(Names(), names);
}

// The same on this machine: the file of an ended process goes, that of a
// running one (this test) stays.
TEST_F(LockTest, LeftoversOfEndedAndRunningProcesses) {
  const std::string dead = "repo.lock." + std::to_string(DeadPid()) + "-0.tmp";
  const std::string self = "repo.lock." + std::to_string(::getpid()) + "-99.tmp";
  WriteFileOrDie(dir_ / dead, "");
  WriteFileOrDie(dir_ / self, "");
  std::unique_ptr<Closer> c;
  ASSERT_TRUE(repolock::Lock2(dir_.string(), &c).ok());
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"repo.lock", self}));
  EXPECT_TRUE(c->Close().ok());
}

// A clean-up that fails does not fail the claim: the leftover stays for a
// later claim, the lock is taken.
TEST_F(LockTest, FailedCleanUpStillClaims) {
  const std::string dead = "repo.lock." + std::to_string(DeadPid()) + "-0.tmp";
  const std::string leftover = (dir_ / dead).string();
  struct Case {
    const char* name;
    FsOp op;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"listing", FsOp::kReadDir, dir_.string()},
      {"status", FsOp::kStat, leftover},
      {"reading", FsOp::kOpen, leftover},
      {"removal", FsOp::kRemove, leftover},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(leftover, "x");  // unreadable or not, it is judged by its name's owner
    FaultyFileSystem faulty;
    faulty.FailOn(c.op, c.path, EIO, 1, -1);
    std::unique_ptr<LockCloser> lc;
    Error err = LockPortable(faulty, ProcessRuns, path_, &lc);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(faulty.Injected(c.op), 1) << c.name;
    std::vector<std::string> names = Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"repo.lock", dead})) << c.name;
    EXPECT_TRUE(lc->Close().ok());
  }
}

// A read-only file system, where the machine lets the test mount one.
TEST_F(LockTest, ReadOnlyFileSystemIsNamed) {
  const std::string mnt = (dir_ / "ro").string();
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a read-only tmpfs here (needs root): " << ErrnoText(errno);
  }
  std::unique_ptr<Closer> closer;
  Error err = repolock::Lock2(mnt, &closer);
  ::umount(mnt.c_str());
  EXPECT_EQ(err.message(), Refused(mnt) + "read-only file system: " + mnt);
}

// Of several claimants of a free lock in one process, exactly one wins.
TEST_F(LockTest, OneWinner) {
  for (int round = 0; round < 20; round++) {
    std::atomic<int> wins{0};
    std::vector<std::unique_ptr<LockCloser>> held(8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        if (LockPortable(path_, &held[t]).ok()) wins++;
      });
    }
    for (auto& th : ts) th.join();
    ASSERT_EQ(wins.load(), 1);
    held.clear();
    ASSERT_FALSE(fs::exists(path_));
  }
}

// One round of the race: `n` processes, released at once, claim the lock
// at `path`, which names a process that has ended. A winner keeps the lock
// until every claimant has answered, so that any second winner is a second
// holder at the same time. Returns the number of winners; *holder is the
// pid the lock file names afterwards.
int RaceForStaleLock(const std::string& path, int n, std::string* holder) {
  int go[2], answers[2], hold[2];
  if (::pipe(go) != 0 || ::pipe(answers) != 0 || ::pipe(hold) != 0) return -1;
  std::vector<pid_t> kids;
  for (int i = 0; i < n; i++) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(answers[0]);
      ::close(hold[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // returns at EOF: everybody starts together
      std::unique_ptr<LockCloser> lc;
      const char won = LockPortable(path, &lc).ok() ? 'W' : 'L';
      (void)!::write(answers[1], &won, 1);
      (void)!::read(hold[0], &c, 1);  // until the parent has every answer
      _exit(0);                       // a winner's lock stays, naming a dead pid
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(answers[1]);
  ::close(hold[0]);
  ::close(go[1]);
  int wins = 0, got = 0;
  char c;
  while (got < n && ::read(answers[0], &c, 1) == 1) {
    got++;
    if (c == 'W') wins++;
  }
  *holder = ReadFileOrEmpty(path);
  ::close(hold[1]);
  ::close(answers[0]);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  return got == n ? wins : -1;
}

// Of several processes that find one stale lock, exactly one takes it, every
// time. NOLT_LOCK_RACE_ROUNDS raises the count for a stress run.
TEST_F(LockTest, StaleLockRaceHasOneWinner) {
  int rounds = 200;
  if (const char* r = std::getenv("NOLT_LOCK_RACE_ROUNDS")) rounds = std::atoi(r);
  constexpr int kRacers = 8;
  WriteFileOrDie(path_, Record(DeadPid()));
  for (int round = 0; round < rounds; round++) {
    std::string holder;
    const int wins = RaceForStaleLock(path_, kRacers, &holder);
    ASSERT_EQ(wins, 1) << "round " << round;
    // The lock left behind is the winner's, and its process has ended: the
    // next round races for a stale lock again.
    ASSERT_EQ(holder.rfind("{\"OwnerPID\":", 0), 0u) << holder;
    ASSERT_EQ(Names(), std::vector<std::string>{"repo.lock"}) << "round " << round;
  }
}

// When the record cannot be written, the file does not stay behind to
// block every later run.
// Runs in a child process: a file size limit of 0 makes the write fail.
void ClaimWithoutRoom(const std::string& path) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl = {0, 0};
  ::setrlimit(RLIMIT_FSIZE, &rl);
  std::unique_ptr<LockCloser> lc;
  Error err = LockPortable(path, &lc);
  const bool ok = !err.ok() && err.message().rfind("write " + path, 0) == 0 && !fs::exists(path);
  _exit(ok ? 0 : 1);
}

TEST_F(LockTest, FailedRecordRemovesTheFile) {
  EXPECT_EXIT(ClaimWithoutRoom(path_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nolt::lock
