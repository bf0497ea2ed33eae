// A temporary directory removed with its contents at the end of a test.
#ifndef NOLT_TESTS_MIGRATION_TEMP_DIR_H_
#define NOLT_TESTS_MIGRATION_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nolt::migration::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nolt-migration-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code remove_all reports a failed removal here instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(File(name), std::ios::binary | std::ios::trunc) << data;
  }
  // A missing file reads as an empty string, just like an empty one; Exists tells them apart.
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }

 private:
  std::string path_;
};

}  // namespace nolt::migration::testing

#endif  // NOLT_TESTS_MIGRATION_TEMP_DIR_H_
