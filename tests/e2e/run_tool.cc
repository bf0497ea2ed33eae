/*
 * Runs child programs and hands back their exit status and captured output, with a few file
 * helpers for the tests around them. RunTool puts the binary in front of the flags and goes
 * through RunProgram, which like RunProgramAs ends in Spawn. Spawn builds the environment, starts
 * the child with its output in temporary files, waits for it, and only then reads and deletes
 * those files.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nolt::e2e {

namespace {

// A negative `as_id` keeps the current user. `argv[0]` must be a path, since PATH is not searched.
Outcome Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              int as_id) {
  char out_tmpl[] = "/tmp/nolt-e2e-out.XXXXXX";
  char err_tmpl[] = "/tmp/nolt-e2e-err.XXXXXX";
  // With files instead of pipes the child cannot block on a full pipe while the parent is still
  // waiting for it.
  const int out_fd = ::mkstemp(out_tmpl);
  const int err_fd = ::mkstemp(err_tmpl);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    // Inherited variables that `env` names are left out here, so no name appears twice.
    if (env.count(name) == 0) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    // The marker value removes a variable: its inherited entry was dropped above and no new one is
    // added.
    if (v != "\x01unset") envs.push_back(k + "=" + v);
  }
  // LeakSanitizer cannot run in a traced process (it stops the process
  // with a fatal error at exit), so a sanitizer build run under strace
  // checks everything but leaks.
  const bool traced = std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
    return std::filesystem::path(a).filename() == "strace";
  });
  // A caller that passes its own ASAN_OPTIONS keeps them unchanged.
  if (traced && env.count("ASAN_OPTIONS") == 0) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Inherited options are kept in front: "a=1" becomes "a=1:detect_leaks=0".
    std::string opts = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    for (std::string& kv : envs) {
      // Entries are blanked first and erased after the loop, so the vector does not change while
      // it is walked.
      if (kv.starts_with("ASAN_OPTIONS=")) kv.clear();
    }
    std::erase(envs, std::string());
    envs.push_back("ASAN_OPTIONS=" + opts + "detect_leaks=0");
  }
  // These pointers borrow from `argv` and `envs`; neither may change until the child has started.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  Outcome o;
  if (as_id >= 0) {
    // posix_spawn cannot switch to a given user, so this case forks and does it in the child.
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      // The group goes first, because after setuid the process may no longer change it. Status 126
      // means the switch failed, 127 that exec did.
      if (::setgid(as_id) != 0 || ::setuid(as_id) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  } else if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
    // Nothing was started, so the wait is skipped and the status keeps its default of -1.
    pid = -1;
  }
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by signal 9 reports 137.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  // Opened anew by name, because `out_fd` shares its file offset with the child and would stand at
  // the end.
  o.out = ReadFileOrEmpty(out_tmpl);
  o.err = ReadFileOrEmpty(err_tmpl);
  ::unlink(out_tmpl);
  ::unlink(err_tmpl);
  return o;
}

}  // namespace

Outcome RunProgram(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env) {
  return Spawn(argv, env, -1);
}

Outcome RunProgramAs(unsigned id, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env) {
  return Spawn(argv, env, static_cast<int>(id));
}

void GiveTree(const std::string& path, unsigned id) {
  std::error_code ec;
  ::chown(path.c_str(), id, id);
  // Errors go to `ec` instead of being thrown. lchown changes a symbolic link itself, not its
  // target.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), id, id) != 0) {
      // Left as it is; the test then sees the permission failure.
    }
  }
}

Outcome RunTool(const std::vector<std::string>& flags,
                const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{NOLT_BINARY};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return RunProgram(argv, env);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/nolt-e2e.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in place, so the real name is known only now.
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Directories made read-only by a test must become writable to go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator steps into the directory, so its entries can be listed.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  // The error code keeps the destructor from throwing; what cannot be removed stays.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened inserts nothing, so the result is empty.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool PathExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace nolt::e2e
