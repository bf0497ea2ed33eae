/*
 * Starts a child process with its output sent to two temporary files, waits for it, and returns
 * its exit status with the text of both. RunProgram and RunProgramAs share Spawn, where an id of
 * -1 keeps the caller's user and any other switches to it. GiveTree is for use before
 * RunProgramAs, on files the new user must reach.
 */
#include "testutil/program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "testutil/files.h"

extern char** environ;

namespace nolt::testutil {

namespace {

Outcome Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              int as_id) {
  // Files rather than pipes let the parent wait first and read afterwards: a child that prints a
  // lot cannot block on a full pipe.
  char out_tmpl[] = "/tmp/nolt-test-out.XXXXXX";
  char err_tmpl[] = "/tmp/nolt-test-err.XXXXXX";
  const int out_fd = ::mkstemp(out_tmpl);
  const int err_fd = ::mkstemp(err_tmpl);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    // An inherited variable that env names is dropped here, and the next loop decides its value:
    // PATH=/a inherited and PATH=/b in env leave PATH=/b, while kUnset leaves none.
    if (env.count(name) == 0) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (v != kUnset) envs.push_back(k + "=" + v);
  }
  // LeakSanitizer cannot run in a traced process (it stops the process
  // with a fatal error at exit), so a sanitizer build run under strace
  // checks everything but leaks.
  const bool traced = std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
    return std::filesystem::path(a).filename() == "strace";
  });
  // A caller that names ASAN_OPTIONS in env keeps its choice; otherwise an inherited a=1 becomes
  // a=1:detect_leaks=0.
  if (traced && env.count("ASAN_OPTIONS") == 0) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string opts = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    for (std::string& kv : envs) {
      if (kv.starts_with("ASAN_OPTIONS=")) kv.clear();
    }
    std::erase(envs, std::string());
    envs.push_back("ASAN_OPTIONS=" + opts + "detect_leaks=0");
  }
  // Both arrays borrow the strings' buffers, so argv and envs must not change until the child has
  // started.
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
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      // The group goes first, since a process that has given up root may no longer change it.
      if (::setgid(as_id) != 0 || ::setuid(as_id) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  } else if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
    pid = -1;
  }
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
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
  if (::chown(path.c_str(), id, id) != 0) {
    // Left as it is, like the entries below.
  }
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changes a symbolic link itself, not the file it points to.
    if (::lchown(it->path().c_str(), id, id) != 0) {
      // Left as it is; the test then sees the permission failure.
    }
  }
}

}  // namespace nolt::testutil
