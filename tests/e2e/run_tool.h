// Runs the built programs as child processes for the end-to-end tests.
#ifndef NOLT_TESTS_E2E_RUN_TOOL_H_
#define NOLT_TESTS_E2E_RUN_TOOL_H_

#include <map>
#include <string>
#include <vector>

namespace nolt::e2e {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` with the extra environment variables set (and the ones with
// an empty name removed), waiting for it to end.
Outcome RunProgram(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {});

// The same as an unprivileged user (uid and gid `id`), for the cases where
// root would read or write past the permissions under test.
Outcome RunProgramAs(unsigned id, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {});

// build/nolt-11-to-12 with the given flags.
Outcome RunTool(const std::vector<std::string>& flags,
                const std::map<std::string, std::string>& env = {});

// Hands a directory tree to `id`, so that an unprivileged run can use it.
void GiveTree(const std::string& path, unsigned id);

// A fresh directory below the system's temporary directory, removed by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFileOrEmpty(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& data);
bool PathExists(const std::string& path);

}  // namespace nolt::e2e

#endif  // NOLT_TESTS_E2E_RUN_TOOL_H_
