/*
 * Puts the tool's path ahead of the caller's flags and passes both to RunProgram.
 */
#include "run_tool.h"

namespace nolt::e2e {

Outcome RunTool(const std::vector<std::string>& flags,
                const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{NOLT_BINARY};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return RunProgram(argv, env);
}

}  // namespace nolt::e2e
