// Runs the built tool as a child process for the end-to-end tests; the
// general helpers come from tests/testutil.
#ifndef NOLT_TESTS_E2E_RUN_TOOL_H_
#define NOLT_TESTS_E2E_RUN_TOOL_H_

#include <map>
#include <string>
#include <vector>

#include "testutil/files.h"
#include "testutil/program.h"
#include "testutil/temp_dir.h"

namespace nolt::e2e {

using testutil::GiveTree;
using testutil::Outcome;
using testutil::RunProgram;
using testutil::RunProgramAs;

// build/nolt-11-to-12 with the given flags.
Outcome RunTool(const std::vector<std::string>& flags,
                const std::map<std::string, std::string>& env = {});

using testutil::PathExists;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;
using testutil::WriteFileOrDie;

}  // namespace nolt::e2e

#endif  // NOLT_TESTS_E2E_RUN_TOOL_H_
