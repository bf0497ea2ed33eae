// Runs a program as a child process and collects what it printed.
#ifndef NOLT_TESTS_TESTUTIL_PROGRAM_H_
#define NOLT_TESTS_TESTUTIL_PROGRAM_H_

#include <map>
#include <string>
#include <vector>

namespace nolt::testutil {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal; -1 when it could not start
  std::string out;  // standard output
  std::string err;  // standard error
};

// The value that removes a variable from the child's environment.
inline constexpr const char* kUnset = "\x01unset";

// Runs `argv` (argv[0] a path) with standard input from /dev/null and the
// variables of `env` set over this process's environment (kUnset removes
// one), and waits for it to end.
Outcome RunProgram(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {});

// The same as an unprivileged user (uid and gid `id`), for the cases where
// root would read or write past the permissions under test.
Outcome RunProgramAs(unsigned id, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {});

// Hands a directory tree to `id`, so that an unprivileged run can use it.
void GiveTree(const std::string& path, unsigned id);

}  // namespace nolt::testutil

#endif  // NOLT_TESTS_TESTUTIL_PROGRAM_H_
