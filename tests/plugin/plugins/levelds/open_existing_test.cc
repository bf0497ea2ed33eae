// Opening a repository's stack for a migration: every store must already be
// there. A store directory that is missing or holds no store is an error
// naming it, and nothing is created; opening to create (the node's set-up)
// still makes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "datastore/datastore.h"
#include "repo/fsrepo/open_datastore.h"
#include "testutil/repo_config.h"
#include "testutil/temp_dir.h"

namespace nolt {
namespace {

namespace fs = std::filesystem;

class OpenExistingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_.Path("repo");
    fs::create_directories(repo_);
    testutil::WriteRepoConfig(repo_, testutil::MountConfig({testutil::FlatfsBlocksMount(false),
                                                            testutil::BadgerMount("/badger", "badger"),
                                                            testutil::LeveldbRootMount()}));
    testutil::InjectBuiltinPlugins(repo_.string());
  }

  Error OpenExisting() {
    std::shared_ptr<Batching> stack;
    Error err = fsrepo::OpenDatastore(repo_.string(), {.mode = fsrepo::OpenMode::kExistingOnly}, &stack);
    if (!err) {
      EXPECT_FALSE(stack->Close());
    }
    return err;
  }
  // The node's set-up: every store is created, one key written to each.
  void Create() {
    std::shared_ptr<Batching> stack;
    ASSERT_FALSE(fsrepo::OpenDatastore(repo_.string(), &stack));
    ASSERT_FALSE(stack->Put(NewKey("/blocks/CIQABC"), "block"));
    ASSERT_FALSE(stack->Put(NewKey("/badger/k"), "b"));
    ASSERT_FALSE(stack->Put(NewKey("/local/filesroot"), "root"));
    ASSERT_FALSE(stack->Close());
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(repo_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir tmp_;
  fs::path repo_;
};

TEST_F(OpenExistingTest, NothingThereIsAnErrorAndNothingIsCreated) {
  Error err = OpenExisting();
  ASSERT_TRUE(err);
  // Mounts open in descending order: the block store is the first missing.
  EXPECT_NE(err.message().find((repo_ / "blocks").string()), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("mounted"), std::string::npos) << err.message();
  // The config is still the sole entry, so the failed opening left no directory behind for any of
  // the three stores.
  EXPECT_EQ(Entries(), std::vector<std::string>{"config"});
}

TEST_F(OpenExistingTest, EachStoreThatIsNotThereIsNamed) {
  Create();
  ASSERT_FALSE(OpenExisting());

  struct Case {
    const char* dir;
    bool empty_dir;  // an empty directory in its place (a mount point)
  } cases[] = {{"blocks", false}, {"blocks", true}, {"badger", false},
               {"badger", true},  {"datastore", false}, {"datastore", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + (c.empty_dir ? " empty" : " missing"));
    const fs::path dir = repo_ / c.dir;
    const fs::path aside = repo_.string() + "-aside";
    fs::rename(dir, aside);
    if (c.empty_dir) fs::create_directory(dir);

    Error err = OpenExisting();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(dir.string()), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("mounted"), std::string::npos) << err.message();
    EXPECT_EQ(fs::exists(dir), c.empty_dir);
    if (c.empty_dir) {
      EXPECT_TRUE(fs::is_empty(dir));
    }

    fs::remove_all(dir);
    fs::rename(aside, dir);
  }

  std::shared_ptr<Batching> stack;
  ASSERT_FALSE(fsrepo::OpenDatastore(repo_.string(), {.mode = fsrepo::OpenMode::kExistingOnly}, &stack));
  for (const char* k : {"/blocks/CIQABC", "/badger/k", "/local/filesroot"}) {
    std::string v;
    EXPECT_FALSE(stack->Get(NewKey(k), &v)) << k;
  }
  EXPECT_FALSE(stack->Close());
}

}  // namespace
}  // namespace nolt
