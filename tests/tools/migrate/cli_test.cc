// The driver, the version file and the lock as a user sees them: through
// the built program, its two output streams and its exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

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

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("nolt_cli_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "repo");
    repo_ = (dir_ / "repo").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool with `args`; standard output and error go to files.
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s = {NOLT_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (char** e = environ; *e != nullptr; e++) env_s.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    Result r;
    if (posix_spawn(&pid, NOLT_BINARY, &fa, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "spawn failed";
      return r;
    }
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  // The repository directory holds nothing (the run touched nothing).
  bool RepoEmpty() { return fs::is_empty(repo_); }

  fs::path dir_;
  std::string repo_;
};

std::string Usage() {
  return std::string("Usage of ") + NOLT_BINARY +
         ":\n"
         "  -f\twhether to force a migration (ignores warnings)\n"
         "  -help\n"
         "    \tdisplay help message\n"
         "  -no-revert\n"
         "    \tdo not attempt to automatically revert on failure\n"
         "  -path string\n"
         "    \tfile path to migrate for fs based migrations (required)\n"
         "  -revert\n"
         "    \twhether to apply the migration backwards\n"
         "  -verbose\n"
         "    \tenable verbose logging\n";
}

TEST_F(CliTest, CommandLine) {
  const std::string missing = "error: missing or empty path; flag '-path <nolt_path>' is required\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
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
    EXPECT_TRUE(RepoEmpty()) << label;
  }
}

// The library log's settings are read at start; a bad level is reported
// on standard error before anything else, and does not stop the tool.
TEST_F(CliTest, LogSettingsAtStart) {
  Result r = Run({"-h"}, {"NOLT_LOGGING=loud", "NOLT_LOG_LEVEL="});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "error setting log levels: unrecognized level: \"loud\"\n" + Usage());
  r = Run({"-h"}, {"NOLT_LOGGING=LOUD", "NOLT_LOG_LEVEL=debug"});
  EXPECT_EQ(r.err, Usage());
  // An output that cannot be opened stops the tool at start.
  r = Run({"-h"}, {"NOLT_LOG_URL=ftp://host/log"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unable to open logging output: no sink found for scheme \"ftp\"\n"),
            std::string::npos)
      << r.err;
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
    WriteFile(Version(), c.content);
    std::vector<std::string> args = c.flags;
    args.push_back("-path");
    args.push_back(repo_);
    Result r = Run(args);
    EXPECT_EQ(r.status, 1) << c.content;
    EXPECT_EQ(r.err, c.err) << c.content;
    EXPECT_EQ(r.out.rfind(c.first_out, 0), 0u) << r.out;
    EXPECT_FALSE(fs::exists(Lock())) << "lock left behind";
    EXPECT_EQ(ReadFile(Version()), c.content) << "version changed";
  }
}

TEST_F(RepoCliTest, NoVersionFile) {
  Result r = Run({"-path", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no version file in repo at " + repo_ + "\n");
  EXPECT_FALSE(fs::exists(Lock()));
}

TEST_F(RepoCliTest, Lock) {
  const std::string refused = "error: failed to acquire repo lock at " + repo_ +
                              "/repo.lock\nIs a daemon running? please stop it before "
                              "running migration\ncause: ";
  WriteFile(Version(), "12\n");
  // Held by a running process (this test), or empty: refused, left alone.
  const std::string hint =
      "; remove " + Lock() + " if no node or migration uses the repository\n";
  for (const auto& [held, cause] : std::vector<std::pair<std::string, std::string>>{
           {"{\"OwnerPID\":" + std::to_string(::getpid()) + "}\n",
            "lock held by running process " + std::to_string(::getpid()) + "\n"},
           {std::string(), "lock file is empty" + hint}}) {
    WriteFile(Lock(), held);
    Result r = Run({"-path", repo_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused + cause);
    EXPECT_EQ(ReadFile(Lock()), held);
    EXPECT_EQ(ReadFile(Version()), "12\n");
  }
  // Left by a process that is gone: replaced, and removed at the end.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  WriteFile(Lock(), "{\"OwnerPID\":" + std::to_string(child) + "}\n");
  Result r = Run({"-path", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: versions differ (expected: 11, actual:12)\n");
  EXPECT_FALSE(fs::exists(Lock()));
}

}  // namespace
