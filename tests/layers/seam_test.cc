// Outside src/base, the code reaches the disk through base::FileSystem
// only, so that the failing wrapper sees every call. The few places that
// must make a raw call, or hand a library files of its own, are listed
// here with their reason; the README's list is the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace nolt {
namespace {

namespace fs = std::filesystem;

// A raw file-system call: the system calls and their C library forms (this
// code base calls them as ::name), the C++ streams on files, and
// std::filesystem's operations (its path arithmetic is not a call).
const std::regex kRawCall(
    R"((^|[^A-Za-z0-9_])::(open|openat|creat|stat|lstat|fstat|fstatat|rename|renameat2?|link|linkat|)"
    R"(unlink|unlinkat|mkdir|mkdirat|rmdir|fsync|fdatasync|syncfs|sync_file_range|opendir|fdopendir|)"
    R"(readdir|statvfs|fstatvfs|flock|pread|pwrite|ftruncate|truncate|access|faccessat|chmod|fchmod|)"
    R"(chown|lchown|fopen|fdopen|mkstemp|mkdtemp|realpath)\s*\()"
    R"(|std::(i|o)?fstream|std::filesystem::(?!path\b|absolute\b|current_path\b|perms\b|file_type\b))");

// The files allowed a raw call, each for a reason of its own.
struct Allowed {
  const char* file;
  const char* why;
};
const std::vector<Allowed> kAllowed = {
};

std::string StripComment(const std::string& line) {
  const size_t c = line.find("//");
  return c == std::string::npos ? line : line.substr(0, c);
}

TEST(Seam, NoRawFileSystemCallOutsideBaseButTheListedAdapters) {
  const fs::path src = fs::path(NOLT_SOURCE_DIR) / "src";
  std::set<std::string> allowed;
  for (const Allowed& a : kAllowed) allowed.insert(a.file);
  std::vector<std::string> found;
  std::set<std::string> used;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    const std::string rel = fs::relative(e.path(), fs::path(NOLT_SOURCE_DIR)).string();
    if (rel.starts_with("src/base/")) continue;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
      const std::string code = StripComment(line);
      if (code.find("#include") != std::string::npos) continue;
      if (!std::regex_search(code, kRawCall)) continue;
      if (allowed.contains(rel)) {
        used.insert(rel);
        continue;
      }
      found.push_back(rel + ":" + std::to_string(n) + ": " + line);
    }
  }
  std::string text;
  for (const std::string& f : found) text += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "raw file-system calls outside the seam:" << text;
  // A listed file that no longer needs its exception leaves the list.
  for (const Allowed& a : kAllowed) {
    EXPECT_TRUE(used.contains(a.file)) << a.file << " makes no raw call any more";
  }
}

}  // namespace
}  // namespace nolt
