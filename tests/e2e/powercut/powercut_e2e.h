// The paths that the power-cut test traces, shared by the files that
// instantiate them.
#ifndef NOLT_TESTS_E2E_POWERCUT_POWERCUT_E2E_H_
#define NOLT_TESTS_E2E_POWERCUT_POWERCUT_E2E_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace nolt::e2e {

struct PathCase {
  std::string name;
  bool revert;
  bool fastpath;
  int workers;
  bool flatfs_sync;
  int blocks;
  int filestore;
};

inline void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PowerCutTest : public ::testing::TestWithParam<PathCase> {};

}  // namespace nolt::e2e

#endif  // NOLT_TESTS_E2E_POWERCUT_POWERCUT_E2E_H_
