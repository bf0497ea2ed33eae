// The driver, the version file and the lock as a user sees them: through
// the built program, its two output streams and its exit status.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/files.h"
#include "testutil/program.h"
#include "testutil/temp_dir.h"
#include "tools/migrate/usage.h"

namespace {

namespace testutil = nolt::testutil;

namespace fs = std::filesystem;
using testutil::ReadFileOrEmpty;
using testutil::WriteFileOrDie;

// A status of -1 means that the program could not be started. Otherwise it is the exit status, or
// 128 plus the signal number if a signal ended the run.
struct Result {
  int status = -1;
  std::string out, err;
};


class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "repo");
    repo_ = (dir_ / "repo").string();
  }

  // Runs the tool with `args` and the "NAME=VALUE" variables of `env`.
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {NOLT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> vars;
    for (const std::string& kv : env) {
      const size_t eq = kv.find('=');
      vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    const testutil::Outcome o = testutil::RunProgram(argv, vars);
    if (o.status < 0) ADD_FAILURE() << "spawn failed";
    return Result{o.status, o.out, o.err};
  }

  // The repository directory holds nothing (the run touched nothing).
  bool RepoEmpty() { return fs::is_empty(repo_); }

  nolt::testutil::TempDir tmp_;
  fs::path dir_;
  std::string repo_;
};

std::string Usage() { return nolt::migrate::UsageText(NOLT_BINARY); }

TEST_F(CliTest, CommandLine) {
  const std::string missing = "error: missing or empty path; flag '-path <nolt_path>' is required\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 0 is for help, 1 for an error the driver returns, and 2 for a command line that cannot
  // be parsed. In the third case the leading repo_ is not a flag, so parsing stops there and the
  // later "-path" is not seen: the path counts as missing.
  const std::vector<Case> cases = {
      {{}, 1, Usage() + missing},
      {{"-path="}, 1, Usage() + missing},
      {{repo_, "-path", repo_}, 1, Usage() + missing},
      {{"-h"}, 0, Usage()},
      {{"-help", "-path", repo_}, 0, Usage()},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"-path"}, 2, "flag needs an argument: -path\n" + Usage()},
      {{"-revert=maybe", "-path", repo_}, 2,
       "invalid boolean value \"maybe\" for -revert: parse error\n" + Usage()},
      {{"---path"}, 2, "bad flag syntax: ---path\n" + Usage()},
      {{"-no-revert", "-path", repo_}, 1,
       "error: migration 11-to-12 does not support the '-no-revert' option\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
    // None of these command lines may get as far as the repository, not even to leave a lock file
    // in it.
    EXPECT_TRUE(RepoEmpty()) << label;
  }
}

// The library log's settings are read at start; a bad level is reported
// on standard error before anything else, and does not stop the tool.
TEST_F(CliTest, LogSettingsAtStart) {
  Result r = Run({"-h"}, {"NOLT_LOGGING=loud", "NOLT_LOG_LEVEL="});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "error setting log levels: unrecognized level: \"loud\"\n" + Usage());
  // No complaint about "LOUD" appears once NOLT_LOG_LEVEL holds a valid level, so that variable
  // takes precedence over NOLT_LOGGING.
  r = Run({"-h"}, {"NOLT_LOGGING=LOUD", "NOLT_LOG_LEVEL=debug"});
  EXPECT_EQ(r.err, Usage());
  // An output that cannot be opened stops the tool at start.
  r = Run({"-h"}, {"NOLT_LOG_URL=ftp://host/log"});
  EXPECT_EQ(r.status, 2);
  // The message is searched for, not compared whole, so other text may stand around it.
  EXPECT_NE(r.err.find("unable to open logging output: no sink found for scheme \"ftp\"\n"),
            std::string::npos)
      << r.err;
  // The stop comes before the command line is handled, so even "-h" prints no usage.
  EXPECT_EQ(r.err.find("Usage of"), std::string::npos);
  // A log file replaces standard error.
  const std::string file = (dir_ / "lib.log").string();
  r = Run({"-h"}, {"NOLT_LOG_FILE=" + file, "NOLT_LOGGING=loud"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(file));
}

// A failure of the migration itself: "error: " and its text on standard
// error, status 1.
TEST_F(CliTest, MigrationFailure) {
  Result r = Run({"-path", (dir_ / "absent").string()});
  EXPECT_EQ(r.status, 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// The lock and version checks of a run of the real migration.
class RepoCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    fs::remove_all(repo_);
    fs::create_directories(repo_);
  }
  std::string Lock() { return (fs::path(repo_) / "repo.lock").string(); }
  std::string Version() { return (fs::path(repo_) / "version").string(); }
};

TEST_F(RepoCliTest, WrongVersion) {
  struct Case {
    std::vector<std::string> flags;
    std::string content;
    std::string err;
    std::string first_out;
  };
  const std::vector<Case> cases = {
      {{}, "12\n", "error: versions differ (expected: 11, actual:12)\n",
       "applying 11-to-12 repo migration\n"},
      {{}, "011", "error: versions differ (expected: 11, actual:011)\n",
       "applying 11-to-12 repo migration\n"},
      {{}, "", "error: versions differ (expected: 11, actual:)\n",
       "applying 11-to-12 repo migration\n"},
      {{"-revert"}, " 11\r\n", "error: versions differ (expected: 12, actual:11)\n",
       "reverting 11-to-12 repo migration\n"},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(Version(), c.content);
    std::vector<std::string> args = c.flags;
    args.push_back("-path");
    args.push_back(repo_);
    Result r = Run(args);
    EXPECT_EQ(r.status, 1) << c.content;
    EXPECT_EQ(r.err, c.err) << c.content;
    EXPECT_EQ(r.out.rfind(c.first_out, 0), 0u) << r.out;
    EXPECT_FALSE(fs::exists(Lock())) << "lock left behind";
    EXPECT_EQ(ReadFileOrEmpty(Version()), c.content) << "version changed";
  }
}

TEST_F(RepoCliTest, NoVersionFile) {
  // SetUp leaves the repository empty, so the version file is missing without further preparation.
  Result r = Run({"-path", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no version file in repo at " + repo_ + "\n");
  EXPECT_FALSE(fs::exists(Lock()));
}

TEST_F(RepoCliTest, Lock) {
  const std::string refused = "error: failed to acquire repo lock at " + repo_ +
                              "/repo.lock\nIs a daemon running? please stop it before "
                              "running migration\ncause: ";
  WriteFileOrDie(Version(), "12\n");
  // Held by a running process (this test), or empty: refused, left alone.
  const std::string hint =
      "; remove " + Lock() + " if no node or migration uses the repository\n";
  for (const auto& [held, cause] : std::vector<std::pair<std::string, std::string>>{
           {"{\"OwnerPID\":" + std::to_string(::getpid()) + "}\n",
            "lock held by running process " + std::to_string(::getpid()) + "\n"},
           {std::string(), "lock file is empty" + hint}}) {
    WriteFileOrDie(Lock(), held);
    Result r = Run({"-path", repo_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused + cause);
    EXPECT_EQ(ReadFileOrEmpty(Lock()), held);
    EXPECT_EQ(ReadFileOrEmpty(Version()), "12\n");
  }
  // Left by a process that is gone: replaced, and removed at the end.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  WriteFileOrDie(Lock(), "{\"OwnerPID\":" + std::to_string(child) + "}\n");
  Result r = Run({"-path", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: versions differ (expected: 11, actual:12)\n");
  EXPECT_FALSE(fs::exists(Lock()));
}

}  // namespace
