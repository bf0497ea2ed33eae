// The fault-injection table's row and fixture, shared by the files that
// instantiate rows of it.
#ifndef NOLT_TESTS_E2E_FAULTS_INJECTION_H_
#define NOLT_TESTS_E2E_FAULTS_INJECTION_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace nolt::e2e {

struct InjectionRow {
  std::string name;
  std::string syscall;
  std::string err;
  // "" for every call of the whole binary, or one file of the repository:
  // "backup", "version", "lock", "repo" or "blocks" (the directories
  // themselves). strace matches a rename by its first path only.
  std::string target;
  // Runs on a repository of several groups of the direct path (forward,
  // and the reverse of the direct path), the fault at the first call and
  // from the middle on, instead of on every flow. Such a run must also
  // keep every name that was there before it when its first barrier fails.
  bool groups = false;
};

inline void PrintTo(const InjectionRow& r, std::ostream* os) { *os << r.name; }

// One row: every path, every occurrence of the fault.
class InjectionTest : public ::testing::TestWithParam<InjectionRow> {};

}  // namespace nolt::e2e

#endif  // NOLT_TESTS_E2E_FAULTS_INJECTION_H_
