// nolt-checkrepo on real repositories (no manifest): repositories written
// by nolt-mkrepo, migrated by the tool, and then damaged on purpose.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockkeys/base32.h"
#include "blockkeys/multihash.h"
#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nolt::testutil::ReadFileOrEmpty;
using nolt::testutil::WriteFileOrDie;

const std::string kBuild = NOLT_BUILD_DIR;

struct Outcome {
  int status = -1;
  std::string out;
};

class CheckRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_ + "/repo";
    ASSERT_EQ(Run(kBuild + "/nolt-mkrepo -dir " + repo_ + " -blocks 300 -v12only 20").status, 0);
  }

  Outcome Run(const std::string& command) {
    const std::string out = tmp_ + "/out";
    const int raw = std::system((command + " >" + out + " 2>&1 </dev/null").c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFileOrEmpty(out)};
  }
  Outcome Check() { return Run(kBuild + "/nolt-checkrepo -dir " + repo_ + " -threads 4"); }
  Outcome Tool(const std::string& flags) {
    return Run(std::string(NOLT_BINARY) + " -path " + repo_ + " " + flags);
  }

  // Every block file, by path.
  std::vector<fs::path> BlockFiles() {
    std::vector<fs::path> v;
    for (const auto& e : fs::recursive_directory_iterator(repo_ + "/blocks")) {
      if (e.is_regular_file() && e.path().extension() == ".data") v.push_back(e.path());
    }
    std::sort(v.begin(), v.end());
    return v;
  }
  // A block file whose name is in the version-1 form ("B..." in base32:
  // the first byte of a CID of version 1 is 0x01).
  fs::path V1BlockFile() {
    for (const fs::path& p : BlockFiles()) {
      if (p.filename().string().rfind("AF", 0) == 0) return p;
    }
    return {};
  }
  // The tree, with sizes and modification times: what a read-only check
  // must leave as it was.
  std::string Snapshot() {
    std::string s;
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(repo_)) {
      std::string line = e.path().string();
      if (e.is_regular_file()) {
        line += " " + std::to_string(e.file_size()) + " " +
                std::to_string(e.last_write_time().time_since_epoch().count());
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) s += l + "\n";
    return s;
  }

  nolt::testutil::TempDir temp_dir_;
  std::string tmp_ = temp_dir_.path(), repo_;
};

// The same repository passes before and after a forward and a reverse run,
// and the check leaves every file as it found it.
TEST_F(CheckRepoTest, PassesAcrossForwardAndReverse) {
  const std::string before = Snapshot();
  Outcome o = Check();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("version 11: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nno problems\n"), std::string::npos) << o.out;
  EXPECT_EQ(Snapshot(), before) << "the check changed the repository";

  ASSERT_EQ(Tool("").status, 0);
  o = Check();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("version 12: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n0 keys in the version-1 form"), std::string::npos) << o.out;

  ASSERT_EQ(Tool("-revert").status, 0);
  o = Check();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("version 11: "), std::string::npos) << o.out;
}

// Each kind of damage gives its own line and exit status 1; the counts
// still come.
TEST_F(CheckRepoTest, FindsDamage) {
  // Before the forward run: keep a copy of one version-1 block file.
  const fs::path v1 = V1BlockFile();
  ASSERT_FALSE(v1.empty());
  const std::string v1_bytes = ReadFileOrEmpty(v1);
  ASSERT_EQ(Tool("").status, 0);

  struct Case {
    const char* name;
    std::function<std::string()> damage;  // returns the expected line
  };
  const std::vector<Case> cases = {
      {"changed block file",
       [&] {
         const fs::path p = BlockFiles()[3];
         std::string bytes = ReadFileOrEmpty(p);
         bytes[bytes.size() / 2] ^= 1;
         WriteFileOrDie(p, bytes);
         return "content does not match its name: " + p.string();
       }},
      {"version-1 name at version 12",
       [&] {
         fs::create_directories(v1.parent_path());
         WriteFileOrDie(v1, v1_bytes);
         const std::string name = v1.filename().string();
         return "version-1 name left at version 12: /blocks/" +
                name.substr(0, name.size() - 5) + " (" + v1.string() + ")";
       }},
      {"temporary file of the block store",
       [&] {
         const std::string p = repo_ + "/blocks/.temp/temp-123456789";
         fs::create_directories(repo_ + "/blocks/.temp");
         WriteFileOrDie(p, "half a block");
         return "temporary file left: " + p;
       }},
      {"stray file in a shard",
       [&] {
         const fs::path p = BlockFiles()[0].parent_path() / "put-42";
         WriteFileOrDie(p, "x");
         return "stray file: " + p.string();
       }},
      {"temporary name of an interrupted reverse run",
       [&] {
         const fs::path p = BlockFiles()[1].parent_path() / "put-migration-3";
         fs::create_hard_link(BlockFiles()[1], p);
         return "temporary name left by an interrupted migration run: " + p.string() +
                " (run the same migration command again to remove it)";
       }},
      {"temporary file of the tool",
       [&] {
         const std::string p = repo_ + "/repo.lock.77-0.tmp";
         WriteFileOrDie(p, "{\"OwnerPID\":77}\n");
         return "temporary file left: " + p;
       }},
      {"block file in the wrong shard",
       [&] {
         const fs::path p = BlockFiles()[5];
         const fs::path moved = repo_ + "/blocks/ZZ/" + p.filename().string();
         fs::create_directories(moved.parent_path());
         fs::rename(p, moved);
         return "block file in the wrong shard directory: " + moved.string();
       }},
  };
  for (const Case& c : cases) {
    const std::string line = c.damage();
    Outcome o = Check();
    EXPECT_EQ(o.status, 1) << c.name << "\n" << o.out;
    EXPECT_NE(o.out.find(line + "\n"), std::string::npos) << c.name << "\n" << o.out;
    EXPECT_NE(o.out.find(" problems\n"), std::string::npos) << c.name << "\n" << o.out;
  }
  // All of them at once, one line each.
  Outcome o = Check();
  EXPECT_NE(o.out.find("\n" + std::to_string(cases.size()) + " problems\n"), std::string::npos)
      << o.out;
}

// A block of a hash function the tool does not know is counted, not failed;
// a block with a known one but the wrong bytes is failed.
TEST_F(CheckRepoTest, UnknownHashFunctionIsUnchecked) {
  const std::string content = "a block hashed with a function outside the table";
  const std::string unknown = nolt::multihash::Encode(0x1b, std::string(32, '\x07'));
  const std::string name = nolt::Base32Encode(unknown);
  const std::string shard = name.substr(name.size() - 3, 2);
  fs::create_directories(repo_ + "/blocks/" + shard);
  WriteFileOrDie(repo_ + "/blocks/" + shard + "/" + name + ".data", content);
  Outcome o = Check();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find(", 1 unchecked (hash function not known)\n"), std::string::npos) << o.out;
}

TEST_F(CheckRepoTest, MissingBlockStoreIsNamed) {
  fs::remove_all(repo_ + "/blocks");
  Outcome o = Check();
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("block store directory missing: " + repo_ +
                       "/blocks (is the disk mounted?)\n"),
            std::string::npos)
      << o.out;
}

}  // namespace
