// A fresh directory per test, removed afterwards, with plain-file helpers
// for building and checking store layouts by hand.
#ifndef NOLT_TESTS_STORES_FLATFS_TESTDIR_H_
#define NOLT_TESTS_STORES_FLATFS_TESTDIR_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nolt::flatfs {

// The directory name joins the process id with the suite and test names, so tests running at the
// same time in separate processes do not share files.
class TestDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("flatfs-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
            info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `rel` has to be relative, because joining an absolute path would drop dir_ and point outside
  // the test directory.
  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? dir_.string() : (dir_ / rel).string();
  }
  // A file that cannot be opened reads as an empty string.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The parent directory must exist already, since a stream creates only the file.
  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }

  std::filesystem::path dir_;
};

}  // namespace nolt::flatfs

#endif  // NOLT_TESTS_STORES_FLATFS_TESTDIR_H_
