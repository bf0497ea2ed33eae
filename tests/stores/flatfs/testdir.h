// A fresh directory per test, removed afterwards, with plain-file helpers
// for building and checking store layouts by hand.
#ifndef NOLT_TESTS_STORES_FLATFS_TESTDIR_H_
#define NOLT_TESTS_STORES_FLATFS_TESTDIR_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace nolt::flatfs {

class TestDir : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testutil::TempDir>();
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }

  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? dir_.string() : (dir_ / rel).string();
  }
  // The shared whole-file helpers, under the short names these tests use.
  static std::string ReadFile(const std::string& path) { return testutil::ReadFileOrEmpty(path); }
  static void WriteFile(const std::string& path, const std::string& data) {
    testutil::WriteFileOrDie(path, data);
  }

  std::unique_ptr<testutil::TempDir> tmp_;
  std::filesystem::path dir_;
};

}  // namespace nolt::flatfs

#endif  // NOLT_TESTS_STORES_FLATFS_TESTDIR_H_
