// A fresh directory per test, removed afterwards.
#ifndef NOLT_TESTS_BASE_TEMP_DIR_H_
#define NOLT_TESTS_BASE_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace nolt {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nolt-base-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl. On
    // failure the ASSERT leaves SetUp at once, and dir_ is set only after the directory exists.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
};

}  // namespace nolt

#endif  // NOLT_TESTS_BASE_TEMP_DIR_H_
