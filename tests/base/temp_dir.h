// The base tests' fixture: a fresh directory per test (tests/testutil).
#ifndef NOLT_TESTS_BASE_TEMP_DIR_H_
#define NOLT_TESTS_BASE_TEMP_DIR_H_

#include "testutil/temp_dir.h"

namespace nolt {

using testutil::TempDirTest;

}  // namespace nolt

#endif  // NOLT_TESTS_BASE_TEMP_DIR_H_
