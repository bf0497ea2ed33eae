// A temporary directory removed with its contents at the end of a test.
#ifndef NOLT_TESTS_MIGRATION_TEMP_DIR_H_
#define NOLT_TESTS_MIGRATION_TEMP_DIR_H_

#include <string>

#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace nolt::migration::testing {

// The shared temporary directory with the file helpers these tests use.
class TempDir : public testutil::TempDir {
 public:
  std::string File(const std::string& name) const { return path() + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    testutil::WriteFileOrDie(File(name), data);
  }
  std::string Read(const std::string& name) const { return testutil::ReadFileOrEmpty(File(name)); }
  bool Exists(const std::string& name) const { return testutil::PathExists(File(name)); }
};

}  // namespace nolt::migration::testing

#endif  // NOLT_TESTS_MIGRATION_TEMP_DIR_H_
