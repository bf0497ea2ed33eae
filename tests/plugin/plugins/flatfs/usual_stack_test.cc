// The usual description, opened through the plug-in loader and the
// datastore opener, builds a stack that the migration's fast path accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "datastore/datastore.h"
#include "format/block_decoder.h"
#include "migration/common/usual_blockstore.h"
#include "plugin/loader/loader.h"
#include "plugin/plugins/builtin.h"
#include "repo/fsrepo/open_datastore.h"
#include "testutil/repo_config.h"
#include "testutil/temp_dir.h"

namespace nolt {
namespace {

namespace fs = std::filesystem;

TEST(UsualStackTest, OpensAndQualifiesForTheFastPath) {
  testutil::TempDir tmp;
  const fs::path repo = tmp.path();
  // Blocks go to a flatfs store mounted at /blocks, and every other key to an in-memory store at
  // the root.
  testutil::WriteRepoConfig(
      repo, testutil::MountConfig({testutil::FlatfsBlocksMount(true), testutil::MemRootMount()}));

  std::unique_ptr<loader::PluginLoader> pl;
  // The opener further down is handed only the repository path, not the loader, so loading,
  // Initialize and Inject must all have succeeded, in this order, before it runs.
  ASSERT_FALSE(loader::NewPluginLoader(repo.string(), plugin::BuiltinPlugins(),
                                       &DefaultBlockDecoder(), &pl));
  EXPECT_TRUE(pl->plugins().contains("ds-flatfs"));
  ASSERT_FALSE(pl->Initialize());
  ASSERT_FALSE(pl->Inject());

  std::shared_ptr<Batching> stack;
  Error err = fsrepo::OpenDatastore(repo.string(), &stack);
  ASSERT_FALSE(err) << err.message();
  migration::FlatFSBlockstore fsb;
  // Besides accepting the stack, the call fills fsb with the block store's root directory and
  // shard function, which are compared next.
  ASSERT_TRUE(migration::IsUsualBlockstore(stack, &fsb));
  EXPECT_EQ(fsb.root, (repo / "blocks").string());
  EXPECT_EQ(fsb.shard_id.String(), "/repo/flatfs/shard/v1/next-to-last/2");

  // The mount takes /blocks off the key, leaving CIQABC. next-to-last/2 then picks the two
  // characters before the last one, which gives the directory AB.
  ASSERT_FALSE(stack->Put(NewKey("/blocks/CIQABC"), "block"));
  ASSERT_FALSE(stack->Put(NewKey("/local/filesroot"), "root"));
  EXPECT_TRUE(fs::exists(repo / "blocks" / "AB" / "CIQABC.data"));
  // SHARDING holds the shard function's text, whose first character is the slash of
  // "/repo/flatfs/...".
  EXPECT_EQ(std::ifstream(repo / "blocks" / "SHARDING").get(), '/');
  EXPECT_FALSE(stack->Close());
}

}  // namespace
}  // namespace nolt
