// Whole-file helpers for tests that build or inspect a directory by hand.
#ifndef NOLT_TESTS_TESTUTIL_FILES_H_
#define NOLT_TESTS_TESTUTIL_FILES_H_

#include <string>

namespace nolt::testutil {

// The file's bytes, or "" when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
// Replaces the file's contents; throws std::runtime_error when that fails.
void WriteFileOrDie(const std::string& path, const std::string& data);
// Whether stat(2) finds something at `path` (a link is followed).
bool PathExists(const std::string& path);

}  // namespace nolt::testutil

#endif  // NOLT_TESTS_TESTUTIL_FILES_H_
