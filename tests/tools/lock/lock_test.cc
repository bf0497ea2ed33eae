#include "tools/lock/lock.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/repolock/repolock.h"

namespace nolt::lock {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The id of a process that has ended.
pid_t DeadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nolt_lock_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "repo.lock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Refused() const {
    return "failed to acquire repo lock at " + dir_.string() +
           "/repo.lock\nIs a daemon running? please stop it before running migration";
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LockTest, ClaimAndRelease) {
  std::unique_ptr<Closer> c;
  ASSERT_TRUE(repolock::Lock2(dir_.string(), &c).ok());
  EXPECT_EQ(ReadFile(path_), "{\"OwnerPID\":" + std::to_string(::getpid()) + "}\n");
  EXPECT_TRUE(c->Close().ok());
  EXPECT_FALSE(fs::exists(path_));
  // A second Close deletes nothing and returns the same outcome.
  WriteFile(path_, "someone else's");
  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(fs::exists(path_));
}

// The record is in place the moment the lock file appears (a run killed
// right after the claim must not leave an empty file that blocks every later
// run), and the claim leaves no other file behind, won or lost.
TEST_F(LockTest, ClaimLeavesOnlyTheFilledLockFile) {
  auto names = [&] {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    return v;
  };
  std::unique_ptr<lockCloser> held;
  ASSERT_TRUE(lockPortable(path_, &held).ok());
  EXPECT_EQ(names(), std::vector<std::string>{"repo.lock"});
  EXPECT_EQ(ReadFile(path_), "{\"OwnerPID\":" + std::to_string(::getpid()) + "}\n");
  fs::remove(path_);
  WriteFile(path_, "");  // a file of size zero left by someone
  std::unique_ptr<lockCloser> second;
  EXPECT_FALSE(lockPortable(path_, &second).ok());
  EXPECT_EQ(names(), std::vector<std::string>{"repo.lock"});
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(LockTest, CloseKeepsItsFailure) {
  std::unique_ptr<lockCloser> c;
  ASSERT_TRUE(lockPortable(path_, &c).ok());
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

TEST_F(LockTest, ExistingLockFiles) {
  const std::string dead = std::to_string(DeadPid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string content;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"{\"OwnerPID\":" + dead + "}\n", true},
      {"{\"ownerpid\":" + dead + "}", true},            // names match without case
      {"{\"x\":1,\"OWNERPID\":" + dead + "} junk", true},  // only the first value counts
      {"{\"OwnerPID\":-7}", true},                       // no process has that id
      {"{\"OwnerPID\":" + self + "}\n", false},          // running: this test
      {"{\"OwnerPID\":1}\n", false},                     // running: init
      {"{\"OwnerPID\":0}\n", false},
      {"{}\n", false},
      {"null\n", false},
      {"not json\n", false},
      {"[" + dead + "]\n", false},
      {"{\"OwnerPID\":\"" + dead + "\"}\n", false},
      {"{\"OwnerPID\":1.5}\n", false},
  };
  for (const Case& c : cases) {
    WriteFile(path_, c.content);
    EXPECT_EQ(isStaleLock(path_), c.stale) << c.content;
    std::unique_ptr<lockCloser> lc;
    Error err = lockPortable(path_, &lc);
    if (c.stale) {
      ASSERT_TRUE(err.ok()) << c.content << ": " << err.message();
      EXPECT_EQ(ReadFile(path_), "{\"OwnerPID\":" + self + "}\n");
      EXPECT_TRUE(lc->Close().ok());
    } else {
      EXPECT_EQ(err.message(), "can't Lock file \"" + path_ + "\": has non-zero size")
          << c.content;
      EXPECT_EQ(ReadFile(path_), c.content) << "lock file changed";
    }
    if (!c.stale) {
      std::unique_ptr<Closer> rc;
      EXPECT_EQ(repolock::Lock2(dir_.string(), &rc).message(), Refused());
    }
  }
  EXPECT_FALSE(isStaleLock((dir_ / "absent").string()));
}

TEST_F(LockTest, EmptyLockFileBlocks) {
  WriteFile(path_, "");
  std::unique_ptr<lockCloser> lc;
  Error err = lockPortable(path_, &lc);
  EXPECT_EQ(err.message(),
            "failed to create lock file " + path_ + " open " + path_ + ": file exists");
  std::unique_ptr<Closer> c;
  EXPECT_EQ(repolock::Lock2(dir_.string(), &c).message(), Refused());
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(LockTest, RelativePath) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  std::unique_ptr<lockCloser> lc;
  Error err = lockPortable("./sub/../repo.lock", &lc);
  fs::current_path(cwd);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(lc->path(), path_);
  EXPECT_TRUE(lc->Close().ok());
  EXPECT_FALSE(fs::exists(path_));

  std::unique_ptr<Closer> c;
  EXPECT_EQ(repolock::Lock2((dir_ / "missing").string(), &c).message(),
            "failed to acquire repo lock at " + (dir_ / "missing").string() +
                "/repo.lock\nIs a daemon running? please stop it before running migration");
}

// Of several claimants of a free lock, exactly one wins.
TEST_F(LockTest, OneWinner) {
  for (int round = 0; round < 20; round++) {
    std::atomic<int> wins{0};
    std::vector<std::unique_ptr<lockCloser>> held(8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        if (lockPortable(path_, &held[t]).ok()) wins++;
      });
    }
    for (auto& th : ts) th.join();
    ASSERT_EQ(wins.load(), 1);
    held.clear();
    ASSERT_FALSE(fs::exists(path_));
  }
}

// When the record cannot be written, the file does not stay behind to
// block every later run.
// Runs in a child process: a file size limit of 0 makes the write fail.
void ClaimWithoutRoom(const std::string& path) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl = {0, 0};
  ::setrlimit(RLIMIT_FSIZE, &rl);
  std::unique_ptr<lockCloser> lc;
  Error err = lockPortable(path, &lc);
  const bool ok = !err.ok() && err.message().rfind("write " + path, 0) == 0 && !fs::exists(path);
  _exit(ok ? 0 : 1);
}

TEST_F(LockTest, FailedRecordRemovesTheFile) {
  EXPECT_EXIT(ClaimWithoutRoom(path_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nolt::lock
