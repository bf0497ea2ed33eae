// Runs a shell command line for the tests that drive the built programs,
// with its standard output and standard error kept in files of a temporary
// directory.
#ifndef NOLT_TESTS_MIGRATION_SHELL_H_
#define NOLT_TESTS_MIGRATION_SHELL_H_

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "temp_dir.h"

namespace nolt::migration::testing {

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline Outcome Shell(const TempDir& dir, const std::string& command) {
  const std::string line =
      command + " >" + dir.File("stdout") + " 2>" + dir.File("stderr") + " </dev/null";
  const int raw = std::system(line.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = dir.Read("stdout");
  o.err = dir.Read("stderr");
  return o;
}

inline const std::string kTool = NOLT_BINARY;
inline const std::string kMkRepo = std::string(NOLT_BUILD_DIR) + "/nolt-mkrepo";
inline const std::string kCheckRepo = std::string(NOLT_BUILD_DIR) + "/nolt-checkrepo";

}  // namespace nolt::migration::testing

#endif  // NOLT_TESTS_MIGRATION_SHELL_H_
