// A fresh directory below the system's temporary directory, for one test.
//
// TempDir owns the directory: the destructor removes it with everything in
// it, making read-only directories writable first so that a test that took
// permissions away still leaves nothing behind. TempDirTest is the same as
// a GoogleTest fixture. Not safe for concurrent use.
#ifndef NOLT_TESTS_TESTUTIL_TEMP_DIR_H_
#define NOLT_TESTS_TESTUTIL_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nolt::testutil {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made: a test cannot
  // go on without one.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` below the directory; the directory itself for "".
  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? path_ : path_ + "/" + rel;
  }

 private:
  std::string path_;
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_ = std::make_unique<TempDir>(); dir_ = tmp_->path(); }
  void TearDown() override { tmp_.reset(); }
  std::string Path(const std::string& rel = "") const { return tmp_->Path(rel); }

  std::unique_ptr<TempDir> tmp_;
  std::string dir_;
};

}  // namespace nolt::testutil

#endif  // NOLT_TESTS_TESTUTIL_TEMP_DIR_H_
