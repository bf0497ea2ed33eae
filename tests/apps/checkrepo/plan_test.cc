// nolt-checkrepo -plan on small repositories written by nolt-mkrepo: what it
// counts, its usage errors and JSON fields, and that it changes nothing,
// also when it is killed part-way.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <nlohmann/json.hpp>

#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nolt::testutil::ReadFileOrEmpty;
using nlohmann::json;

const std::string kBuild = NOLT_BUILD_DIR;

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_ + "/repo";
    ASSERT_EQ(Sh(kBuild + "/nolt-mkrepo -dir " + repo_ + " -blocks 300 -filestore 7 -pins 4"), 0);
  }

  int Sh(const std::string& command) {
    const int raw = std::system((command + " >" + tmp_ + "/out 2>&1 </dev/null").c_str());
    out_ = ReadFileOrEmpty(tmp_ + "/out");
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  int Plan(const std::string& flags) {
    return Sh(kBuild + "/nolt-checkrepo -plan -dir " + repo_ + " " + flags);
  }
  json PlanJson(const std::string& flags) {
    const std::string file = tmp_ + "/plan.json";
    EXPECT_EQ(Plan(flags + " -json " + file), 0) << out_;
    return json::parse(ReadFileOrEmpty(file));
  }
  // Names, sizes and contents of every file of the repository, and the
  // LevelDB store's keys and values (read through the in-memory overlay).
  std::string Digest() {
    std::string d;
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(repo_)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
      d += p.string();
      if (fs::is_regular_file(p)) {
        d += " " + std::to_string(fs::file_size(p));
        // LevelDB's own files are compared by their keys below; the rest
        // byte for byte.
        if (p.parent_path().filename() != "datastore") d += " " + ReadFileOrEmpty(p);
      }
      d += "\n";
    }
    // Read from a copy: opening the store itself would write to it.
    const std::string copy = tmp_ + "/digest-copy";
    fs::remove_all(copy);
    fs::copy(repo_ + "/datastore", copy, fs::copy_options::recursive);
    leveldb::Options o;
    leveldb::DB* raw = nullptr;
    EXPECT_TRUE(leveldb::DB::Open(o, copy, &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      d += it->key().ToString() + "=" + it->value().ToString() + "\n";
    }
    it.reset();
    db.reset();
    fs::remove_all(copy);
    return d;
  }

  nolt::testutil::TempDir temp_dir_;
  std::string tmp_ = temp_dir_.path(), repo_, out_;
};

TEST_F(PlanTest, ForwardCountsPerStoreAndPath) {
  const json p = PlanJson("");
  EXPECT_EQ(p["direction"], "forward");
  EXPECT_EQ(p["dir"], repo_);
  EXPECT_EQ(p["version"], "11");
  EXPECT_EQ(p["workers"], 1);
  ASSERT_EQ(p["stores"].size(), 2u);
  const json& blocks = p["stores"][0]["mountpoint"] == "/blocks" ? p["stores"][0] : p["stores"][1];
  const json& root = p["stores"][0]["mountpoint"] == "/" ? p["stores"][0] : p["stores"][1];
  EXPECT_EQ(blocks["type"], "flatfs");
  EXPECT_EQ(blocks["path"], "direct");
  EXPECT_EQ(blocks["counted"], "all");
  EXPECT_GT(blocks["keys"], 0);
  EXPECT_LE(blocks["keys"], blocks["entries"]);
  EXPECT_EQ(root["type"], "levelds");
  EXPECT_EQ(root["path"], "generic");
  EXPECT_EQ(root["filestore_keys"], root["keys"]);
  EXPECT_GT(root["filestore_keys"], 0);
  EXPECT_EQ(p["counts"]["keys_to_move"], blocks["keys"].get<int>() + root["keys"].get<int>());
  EXPECT_EQ(p["counts"]["backup_lines"], p["counts"]["keys_to_move"]);
  // The plan's counts are the run's: the forward run lists as many lines.
  ASSERT_EQ(Sh(std::string(NOLT_BINARY) + " -path " + repo_), 0) << out_;
  std::ifstream backup(repo_ + "/11-to-12-cids.txt");
  int lines = 0;
  for (std::string l; std::getline(backup, l);) lines += !l.empty();
  EXPECT_EQ(lines, p["counts"]["backup_lines"]);

  // Every field the fleet's tooling reads, present and of its type.
  for (const char* key : {"estimated_seconds", "plan_seconds"}) EXPECT_TRUE(p[key].is_number()) << key;
  EXPECT_EQ(p["plan_version"], 1);
  ASSERT_EQ(p["estimates"].size(), 2u);
  EXPECT_EQ(p["estimates"][0]["workers"], 1);
  EXPECT_EQ(p["estimates"][1]["workers"], 8);
  EXPECT_EQ(p["estimated_seconds"], p["estimates"][0]["seconds"]);
  for (const char* phase : {"link", "unlink", "link_sync", "unlink_sync", "scan", "version"}) {
    EXPECT_TRUE(p["phases"].contains(phase)) << phase;
  }
  EXPECT_TRUE(p["advice"]["workers"].is_number_integer());
  EXPECT_TRUE(p["space"]["fits"].get<bool>());
  ASSERT_FALSE(p["space"]["file_systems"].empty());
  EXPECT_GT(p["space"]["file_systems"][0]["free_bytes"], 0);
  // The block files' lookups were timed (on the repository's own files).
  EXPECT_GT(p["samples"]["lookup"]["one"], 0);
}

TEST_F(PlanTest, ReverseCountsTheBackupFileAndTheReachableBlocks) {
  ASSERT_EQ(Sh(std::string(NOLT_BINARY) + " -path " + repo_), 0) << out_;
  std::ifstream backup(repo_ + "/11-to-12-cids.txt");
  int lines = 0;
  for (std::string l; std::getline(backup, l);) lines += !l.empty();
  const json p = PlanJson("-revert -workers 4");
  EXPECT_EQ(p["direction"], "reverse");
  EXPECT_EQ(p["version"], "12");
  EXPECT_EQ(p["counts"]["backup_lines"], lines);
  EXPECT_EQ(p["workers"], 4);
  ASSERT_EQ(p["estimates"].size(), 3u) << "1, 4 and 8 workers";
  EXPECT_EQ(p["estimated_seconds"], p["estimates"][1]["seconds"]);
  EXPECT_TRUE(p["counts"]["reachable_complete"].get<bool>());
  EXPECT_GT(p["counts"]["reachable_blocks"], 0);
  EXPECT_LE(p["counts"]["reachable_version1"], p["counts"]["reachable_blocks"]);
  EXPECT_TRUE(p["phases"].contains("sweep"));
  EXPECT_FALSE(p["phases"].contains("unlink")) << "a reverse run keeps both names";
}

TEST_F(PlanTest, GenericPathWhenTheDirectPathIsOff) {
  const json p = PlanJson("");
  ASSERT_EQ(Sh("NOLT_FS_MIGRATION_11_TO_12_ENABLE_FLATFS_FASTPATH=false " + kBuild +
               "/nolt-checkrepo -plan -dir " + repo_ + " -json " + tmp_ + "/g.json"),
            0)
      << out_;
  const json g = json::parse(ReadFileOrEmpty(tmp_ + "/g.json"));
  for (const json& s : g["stores"]) EXPECT_NE(s["path"], "direct") << s.dump();
  EXPECT_EQ(g["counts"]["direct_keys"], 0);
  EXPECT_EQ(g["counts"]["keys_to_move"], p["counts"]["keys_to_move"]);
  EXPECT_TRUE(g["phases"].contains("generic"));
  // The deletes timed apart from the gets and puts: a reverse run has none.
  EXPECT_GT(g["samples"]["generic_key"]["one"], 0);
  EXPECT_GT(g["samples"]["generic_delete"]["one"], 0);
}

TEST_F(PlanTest, UsageAndRefusals) {
  struct Case {
    std::string args;
    int status;
    const char* says;
  } cases[] = {
      {"-plan", 2, "usage"},
      {"-plan -dir " + repo_ + " -workers 0", 2, "usage"},
      {"-plan -dir " + repo_ + " -threads 2", 2, "usage"},
      {"-plan -dir " + repo_ + " -state 11", 2, "usage"},
      {"-dir " + repo_ + " -revert", 2, "usage"},
      {"-plan -dir " + repo_ + " -json /nonexistent/p.json", 2, "-json"},
      {"-plan -revert -dir " + repo_, 1, "nothing to revert"},
      {"-plan -dir " + tmp_ + "/missing", 1, "no plan"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Sh(kBuild + "/nolt-checkrepo " + k.args), k.status) << k.args << "\n" << out_;
    EXPECT_NE(out_.find(k.says), std::string::npos) << k.args << "\n" << out_;
  }
  // A plan file that is not one stops the run at start.
  std::ofstream(tmp_ + "/bad.json") << "{}";
  EXPECT_EQ(Sh("NOLT_FS_MIGRATION_11_TO_12_PLAN=" + tmp_ + "/bad.json " + NOLT_BINARY +
               " -path " + repo_),
            2);
  EXPECT_NE(out_.find("NOLT_FS_MIGRATION_11_TO_12_PLAN"), std::string::npos) << out_;
  EXPECT_EQ(ReadFileOrEmpty(repo_ + "/version"), "11\n");
}

TEST_F(PlanTest, ChangesNothingEvenWhenKilled) {
  const std::string before = Digest();
  ASSERT_EQ(Plan("-json " + tmp_ + "/p.json"), 0) << out_;
  EXPECT_EQ(Digest(), before);
  // Killed at a random moment of its run: a later plan removes what it
  // left, and the repository is as it was.
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 3; round++) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string bin = kBuild + "/nolt-checkrepo";
      if (::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
      ::execl(bin.c_str(), bin.c_str(), "-plan", "-dir", repo_.c_str(), nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ASSERT_EQ(Plan(""), 0) << out_;
  for (const auto& e : fs::directory_iterator(repo_)) {
    EXPECT_EQ(e.path().filename().string().find("nolt-plan-scratch-"), std::string::npos)
        << e.path();
  }
  EXPECT_EQ(Digest(), before);
}

TEST_F(PlanTest, TheRunRemovesWhatAKilledPlanLeft) {
  // Beside the stores (in the repository directory): a process id that
  // ran and ended, one that runs (this test), and a name of no plan.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = repo_ + "/nolt-plan-scratch-" + std::to_string(gone);
  const std::string live = repo_ + "/nolt-plan-scratch-" + std::to_string(::getpid());
  const std::string other = repo_ + "/nolt-plan-scratch-x1";  // not such a name
  for (const std::string& d : {dead, live, other}) {
    fs::create_directories(d + "/D0");
    std::ofstream(d + "/D0/f.data") << "x";
  }
  ASSERT_EQ(Sh(std::string(NOLT_BINARY) + " -path " + repo_), 0) << out_;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live + "/D0/f.data")) << "its process runs";
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
