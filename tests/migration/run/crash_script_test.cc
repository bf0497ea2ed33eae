// The crash script in a small form: a few trials, each killing the tool
// with SIGKILL at a random moment of a run (flat-file blocks directly or
// through the datastore, and LevelDB values in batches of a small sync
// size), then checking that nothing was lost and that a rerun finishes.
// The script itself runs many more trials on request.
#include <gtest/gtest.h>

#include <string>

#include "migration/shell.h"

namespace nolt::migration {
namespace {

using testing::Outcome;
using testing::Shell;
using testing::TempDir;

TEST(CrashScriptTest, KilledRunsLoseNothingAndRerunsFinish) {
  TempDir dir;
  const std::string command = "TMPDIR=" + dir.path() +
                              " NOLT_CRASH_TEST_BUILD_DIR=" + std::string(NOLT_BUILD_DIR) + " " +
                              std::string(NOLT_SOURCE_DIR) + "/scripts/crash-test 4 300";
  Outcome o = Shell(dir, command);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("4 trials, 4 held, 0 blocks lost"), std::string::npos) << o.out << o.err;
}

}  // namespace
}  // namespace nolt::migration
