// The live status line through the real binary: shown on a terminal,
// absent byte for byte when standard error is a file or NOLT_PROGRESS=0.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "run_tool.h"

namespace nolt::e2e {
namespace {

const std::string kBuild = NOLT_BUILD_DIR;

// Runs the tool with standard output and standard error on a new terminal;
// returns what the terminal received.
std::string RunOnTerminal(const std::vector<std::string>& flags, bool progress_off) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", "false", 1);
    if (progress_off) ::setenv("NOLT_PROGRESS", "0", 1);
    else ::unsetenv("NOLT_PROGRESS");
    std::vector<char*> argv{const_cast<char*>(NOLT_BINARY)};
    for (const auto& f : flags) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string seen;
  for (;;) {
    // No time limit: on a loaded machine the run may be silent for long;
    // the terminal reports its end once the child has closed it.
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the child closed the terminal
    seen.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  return seen;
}

std::string MakeRepo(const std::string& dir, const std::string& name) {
  const std::string repo = dir + "/" + name;
  // Enough blocks for the generic path to run for a few ticks.
  Outcome o = RunProgram({kBuild + "/nolt-mkrepo", "-dir", repo, "-blocks", "1500", "-seed", "4"});
  EXPECT_EQ(o.status, 0) << o.err;
  return repo;
}

int CountLines(const std::string& s) {
  int n = 0;
  for (char ch : s) n += ch == '\n';
  return n;
}

TEST(ProgressLineTest, ShownOnATerminalOnly) {
  TempDir dir;
  const std::string a = MakeRepo(dir.path(), "a");
  const std::string b = MakeRepo(dir.path(), "b");
  const std::string c = MakeRepo(dir.path(), "c");

  const std::string tty = RunOnTerminal({"-path", a}, /*progress_off=*/false);
  EXPECT_NE(tty.find("\r\x1b[Kmoved "), std::string::npos) << tty;
  // The run ends with the line erased, the last line whole, and a summary.
  EXPECT_NE(tty.find("updated version file\r\ndone in "), std::string::npos) << tty;
  EXPECT_TRUE(tty.ends_with(" blocks moved; the repository is at version 12\r\n")) << tty;

  const std::string off = RunOnTerminal({"-path", b}, /*progress_off=*/true);
  EXPECT_EQ(off.find("\x1b["), std::string::npos) << off;

  // Standard error a file: not a byte of it.
  Outcome plain = RunTool({"-path", c}, {{"NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH", "false"},
                                         {"NOLT_PROGRESS", "\x01unset"}});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.out.find('\r'), std::string::npos);
  // The terminal run printed the same lines once its erasures are removed.
  std::string cleaned;
  for (size_t i = 0; i < off.size(); i++) {
    if (off[i] != '\r') cleaned.push_back(off[i]);
  }
  EXPECT_EQ(CountLines(cleaned), CountLines(plain.out));
}

}  // namespace
}  // namespace nolt::e2e
