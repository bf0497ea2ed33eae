/*
 * Follows the flatfs plug-in from a JSON node to block files on disk. Nodes with one bad or absent
 * field must be refused with a set message; a good node yields a DatastoreConfig whose DiskSpec is
 * the normalized description and whose Create opens the store. The created stores are then checked
 * through Inspect, through the files they leave, and through the thread count that the open
 * options carry in. Each store is closed before its directory is opened again or removed.
 */
#include "plugin/plugins/flatfs/flatfs_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "datastore/datastore.h"
#include "stores/flatfs/flatfs.h"
#include "testutil/repo_config.h"

namespace nolt::plugin {
namespace {

namespace fs = std::filesystem;

using testutil::ConfigValue;

TEST(FlatfsPluginTest, Identity) {
  FlatfsPlugin p;
  EXPECT_EQ(p.Name(), "ds-flatfs");
  EXPECT_EQ(p.Version(), "0.1.0");
  EXPECT_EQ(p.DatastoreTypeName(), "flatfs");
  EXPECT_TRUE(p.Init(Environment{}).ok());
}

TEST(FlatfsPluginTest, ParserErrors) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","sync":true})",
       "'path' field is missing or not string"},
      {R"({"path":7,"shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","sync":true})",
       "'path' field is missing or not string"},
      {R"({"path":"blocks","sync":true})", "'shardFunc' field is missing or not a string"},
      {R"({"path":"blocks","shardFunc":"/repo/flatfs/shard/v2/prefix/2","sync":true})",
       "expected 'v1' for version string got: v2\n"},
      {R"({"path":"blocks","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2"})",
       "'sync' field is missing or not boolean"},
      {R"({"path":"blocks","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","sync":"true"})",
       "'sync' field is missing or not boolean"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<fsrepo::DatastoreConfig> cfg;
    EXPECT_EQ(FlatfsDatastoreConfig(ConfigValue(c.json), &cfg).message(), c.want) << c.json;
    // A refused node must leave the output pointer as it was, here null.
    EXPECT_EQ(cfg, nullptr);
  }
}

TEST(FlatfsPluginTest, CreateAndDiskSpec) {
  // The process id keeps test processes that run at the same time apart, and remove_all clears
  // what an earlier run with the same id left behind.
  const fs::path repo = fs::temp_directory_path() / ("flatfs-plugin-" + std::to_string(::getpid()));
  fs::remove_all(repo);
  fs::create_directories(repo);
  FlatfsPlugin p;
  std::unique_ptr<fsrepo::DatastoreConfig> cfg;
  // The shard function is given with spaces around it and a leading zero on purpose. The spec
  // below must show it trimmed and with "03" written as 3, and must leave out sync.
  ASSERT_TRUE(p.DatastoreConfigParser()(
                   ConfigValue(R"({"type":"flatfs","path":"blocks","shardFunc":" /repo/flatfs/shard/v1/suffix/03 ","sync":false})"),
                   &cfg)
                  .ok());
  EXPECT_EQ(cfg->DiskSpec().Bytes(),
            R"({"path":"blocks","shardFunc":"/repo/flatfs/shard/v1/suffix/3","type":"flatfs"})");
  std::shared_ptr<Batching> ds;
  ASSERT_TRUE(cfg->Create(repo.string(), &ds).ok());
  EXPECT_EQ(ds->Inspect().properties["path"], (repo / "blocks").string());
  EXPECT_TRUE(fs::exists(repo / "blocks" / "SHARDING"));
  // suffix/3 files a block under the last three characters of its key, so CIQABC goes to the
  // directory ABC.
  ASSERT_TRUE(ds->Put(RawKey("/CIQABC"), "v").ok());
  EXPECT_TRUE(fs::exists(repo / "blocks" / "ABC" / "CIQABC.data"));
  EXPECT_FALSE(ds->Close());

  // An absolute path is used as it is.
  const std::string abs = (repo / "elsewhere").string();
  // The path is spliced into the JSON text as it stands, so it must hold no character that JSON
  // would need escaped. The new config replaces the one held in cfg.
  ASSERT_TRUE(FlatfsDatastoreConfig(
                  ConfigValue(R"({"path":")" + abs + R"(","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","sync":true})"),
                  &cfg)
                  .ok());
  // The repository named here does not exist; Create can succeed only if the absolute path is used
  // without it.
  ASSERT_TRUE(cfg->Create("/nonexistent-repo", &ds).ok());
  EXPECT_EQ(ds->Inspect().properties["path"], abs);
  EXPECT_FALSE(ds->Close());
  fs::remove_all(repo);
}

// The open options, not the description, say how many threads measure a
// store without its size cache; the store measures with them.
TEST(FlatfsPluginTest, OpenOptionsReachTheStore) {
  const fs::path repo = fs::temp_directory_path() / ("flatfs-opts-" + std::to_string(::getpid()));
  fs::remove_all(repo);
  fs::create_directories(repo);
  std::unique_ptr<fsrepo::DatastoreConfig> cfg;
  ASSERT_TRUE(FlatfsDatastoreConfig(
                  ConfigValue(R"({"path":"blocks","shardFunc":"/repo/flatfs/shard/v1/next-to-last/2","sync":false})"),
                  &cfg)
                  .ok());
  for (int threads : {1, 8}) {
    // Without this the second pass would find the size cached by the first and have nothing to
    // measure. On the first pass there is no such file, and fs::remove then just returns false.
    fs::remove(repo / "blocks" / "diskUsage.cache");
    std::shared_ptr<Batching> ds;
    ASSERT_TRUE(cfg->Create(repo.string(), {.disk_usage_threads = threads}, &ds).ok());
    // The thread count is visible only on the concrete type. The cast gives null if Create returns
    // anything other than a flatfs store, hence the check before it is used.
    auto* flat = dynamic_cast<flatfs::Datastore*>(ds.get());
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->TEST_tracker().threads(), threads);
    // The next pass opens the same directory, so this store has to be closed first.
    EXPECT_FALSE(ds->Close());
  }
  fs::remove_all(repo);
}

}  // namespace
}  // namespace nolt::plugin
