// A temporary directory removed with its contents at the end of a test.
#ifndef NOLT_TESTS_MIGRATION_TEMP_DIR_H_
#define NOLT_TESTS_MIGRATION_TEMP_DIR_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testutil/temp_dir.h"

namespace nolt::migration::testing {

// The shared temporary directory with the file helpers these tests use.
class TempDir : public testutil::TempDir {
 public:
  std::string File(const std::string& name) const { return path() + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(File(name), std::ios::binary | std::ios::trunc) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }
};

}  // namespace nolt::migration::testing

#endif  // NOLT_TESTS_MIGRATION_TEMP_DIR_H_
