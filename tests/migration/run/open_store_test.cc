// Opening the repository's stack: a flat-file store without its size cache
// measures itself with the workers the operator asked for, and tells the
// status line how far it got.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "datastore/datastore.h"
#include "migration/run/open_store.h"
#include "plugin/plugins/flatfs/flatfs_plugin.h"
#include "plugin/plugins/levelds/levelds.h"
#include "progress/progress.h"
#include "repo/fsrepo/datastores.h"
#include "migration/shell.h"
#include "stores/flatfs/flatfs.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::kMkRepo;
using testing::Shell;
using testing::TempDir;

// The flat-file store below the stack's "/blocks" mount (the measuring
// wrapper's child), or null.
flatfs::Datastore* BlockStore(const std::shared_ptr<Batching>& stack) {
  for (const MountInfo& m : stack->Inspect().mounts) {
    if (m.prefix.String() != "/blocks" || m.datastore == nullptr) continue;
    const DatastoreInfo measure = m.datastore->Inspect();
    if (measure.children.size() != 1) return nullptr;
    return dynamic_cast<flatfs::Datastore*>(measure.children[0].get());
  }
  return nullptr;
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::end(it); ++it) {
    n += it->path().filename() != "diskUsage.cache";
  }
  return n;
}

TEST(OpenRepoDatastoreTest, MeasuringTheBlockStoreUsesTheWorkersAndShows) {
  if (!std::filesystem::exists(kMkRepo)) GTEST_SKIP() << "nolt-mkrepo is not built";
  TempDir dir;
  const std::string repo = dir.File("r");
  ASSERT_EQ(Shell(dir, kMkRepo + " -dir " + repo + " -blocks 300").status, 0);
  std::filesystem::remove(repo + "/blocks/diskUsage.cache");
  // The two store types of the sample repository, as the plug-ins would
  // register them (another test of this program may have done so already;
  // a second registration is refused and changes nothing).
  (void)fsrepo::AddDatastoreConfigHandler("flatfs", plugin::FlatfsDatastoreConfig);
  (void)fsrepo::AddDatastoreConfigHandler("levelds", plugins::LeveldsDatastoreConfig);

  OpenedStack opened;
  Error err = OpenRepoDatastore(repo, /*workers=*/3, &opened);
  ASSERT_TRUE(err.ok()) << err.message();
  flatfs::Datastore* blocks = BlockStore(opened.store);
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks->TEST_tracker().threads(), 3);
  const uint64_t told = progress::internal::g_sized.load();
  // The stores as the description names them, for the space check.
  ASSERT_EQ(opened.dirs.size(), 2u);
  EXPECT_EQ(opened.dirs[0].dir, repo + "/blocks");
  EXPECT_EQ(opened.dirs[1].dir, repo + "/datastore");
  EXPECT_FALSE(opened.store->Close());
  EXPECT_EQ(told, Entries(repo + "/blocks"));

  // The default of one worker leaves the choice to the store; with the
  // cache written, nothing is measured and nothing shown.
  err = OpenRepoDatastore(repo, /*workers=*/1, &opened);
  ASSERT_TRUE(err.ok()) << err.message();
  blocks = BlockStore(opened.store);
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks->TEST_tracker().threads(),
            static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
  EXPECT_EQ(progress::internal::g_sized.load(), 0u);
  EXPECT_FALSE(opened.store->Close());
}

}  // namespace
}  // namespace nolt::migration
