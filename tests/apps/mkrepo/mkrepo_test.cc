// nolt-mkrepo writes the same repository for the same seed, whatever the
// number of threads that write its block files: benchmarks and tests
// compare runs over repositories made at different times.
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nolt::testutil::ReadFileOrEmpty;

const std::string kBuild = NOLT_BUILD_DIR;

std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Every file under blocks/: "blocks/path mode sha256" lines in path order.
std::string BlockTree(const fs::path& repo) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(repo / "blocks")) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
    std::ostringstream line;
    line << fs::relative(e.path(), repo).string() << " " << std::oct << (st.st_mode & 07777)
         << " " << Sha256Hex(ReadFileOrEmpty(e.path())) << "\n";
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

class MkrepoTest : public ::testing::Test {
 protected:

  // Makes tmp_/NAME with the arguments; true on success.
  bool Make(const std::string& name, const std::string& args) {
    const std::string cmd = kBuild + "/nolt-mkrepo -dir " + tmp_ + "/" + name + " " + args +
                            " >/dev/null 2>&1 </dev/null";
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
  }

  nolt::testutil::TempDir temp_dir_;
  std::string tmp_ = temp_dir_.path();
};

const char kArgs[] = "-blocks 400 -v12only 30 -filestore 40 -pins 3 -direct 2 -seed 9";

TEST_F(MkrepoTest, ThreadsDoNotChangeWhatIsWritten) {
  ASSERT_TRUE(Make("one", std::string(kArgs) + " -jobs 1"));
  ASSERT_TRUE(Make("many", std::string(kArgs) + " -jobs 8"));
  EXPECT_EQ(ReadFileOrEmpty(tmp_ + "/one.manifest"), ReadFileOrEmpty(tmp_ + "/many.manifest"));
  EXPECT_EQ(BlockTree(tmp_ + "/one"), BlockTree(tmp_ + "/many"));
}

// The digests of what the generator wrote for this seed before its block
// files were written by threads; a change here changes every repository
// that benchmarks and saved test inputs were made from.
TEST_F(MkrepoTest, SameSeedSameRepositoryAsBefore) {
  ASSERT_TRUE(Make("r", kArgs));
  EXPECT_EQ(Sha256Hex(ReadFileOrEmpty(tmp_ + "/r.manifest")),
            "ca521191216b7a3e9cbcde45f23234fefe936477855145d5331c33ff97b066fd");
  std::string tree = BlockTree(tmp_ + "/r");
  // The same shape as the digest was taken in: "path mode sha256".
  EXPECT_EQ(std::count(tree.begin(), tree.end(), '\n'), 431 + 2);
  EXPECT_EQ(Sha256Hex(tree), "6f1a2817080d168542338f09e120831a86979fea064843e4ad7c5e097d334f88");
}

}  // namespace
