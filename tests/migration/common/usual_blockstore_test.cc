/*
 * Checks which datastore stacks IsUsualBlockstore accepts and what it reports about the one it
 * knows. The fixture builds a real flat-file store in a temporary directory and an in-memory
 * store, and the test combines these two into one accepted stack and several rejected ones.
 * Because the same two stores are reused, a rejection comes from how the stack is put together.
 */
#include "migration/common/usual_blockstore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"
#include "datastore/sync/mutex_datastore.h"
#include "measure/measure.h"
#include "stores/flatfs/flatfs.h"
#include "testutil/temp_dir.h"

namespace nolt::migration {
namespace {

class UsualBlockstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(flatfs::CreateOrOpen(Root(), flatfs::NextToLast(2), false, &flat_));
  }

  std::string Root() const { return dir_.path() + "/blocks"; }
  // A mount of the measured flat-file store at /blocks and a measured
  // in-memory store at /: the stack of a repository made with defaults.
  std::shared_ptr<Batching> Usual() {
    return std::make_shared<mount::MountDatastore>(std::vector<mount::Mount>{
        {NewKey("/blocks"), measure::New("flatfs.datastore", flat_)},
        {NewKey("/"), measure::New("mem.datastore", mem_)}});
  }

  // Declared first, so it is destroyed last, after the fixture has let go of the store whose files
  // lie in it.
  testutil::TempDir dir_;
  std::shared_ptr<flatfs::Datastore> flat_;
  std::shared_ptr<Datastore> mem_ = MutexWrap(NewMapDatastore());
};

TEST_F(UsualBlockstoreTest, RecognisesOnlyTheUsualStack) {
  FlatFSBlockstore got;
  ASSERT_TRUE(IsUsualBlockstore(Usual(), &got));
  EXPECT_EQ(got.root, Root());
  EXPECT_EQ(got.shard_id.String(), "/repo/flatfs/shard/v1/next-to-last/2");
  // next-to-last/2 leaves out the final character and takes the two before it: "CIQABC" loses "C"
  // and gives "AB".
  EXPECT_EQ(got.shard("CIQABC"), "AB");
  EXPECT_TRUE(got.account_added != nullptr);

  auto measured = [&](std::shared_ptr<Datastore> ds) { return measure::New("m", ds); };
  auto mount = [](std::vector<mount::Mount> m) -> std::shared_ptr<Batching> {
    return std::make_shared<mount::MountDatastore>(std::move(m));
  };
  // The mount cases each change one thing in the stack of Usual(): an extra mount, a missing
  // measure wrapper, another prefix, or the wrong store at /blocks.
  struct Case {
    const char* name;
    std::shared_ptr<Batching> stack;
  } cases[] = {
      {"three mounts", mount({{NewKey("/blocks"), measured(flat_)},
                              {NewKey("/other"), measured(mem_)},
                              {NewKey("/"), measured(mem_)}})},
      {"flatfs without measure", mount({{NewKey("/blocks"), flat_}, {NewKey("/"), measured(mem_)}})},
      {"no /blocks mount", mount({{NewKey("/blocks2"), measured(flat_)}, {NewKey("/"), measured(mem_)}})},
      {"memory at /blocks", mount({{NewKey("/blocks"), measured(mem_)}, {NewKey("/"), measured(mem_)}})},
      {"store without mount", flat_},
      {"nothing", nullptr},
  };
  for (const Case& c : cases) {
    // Only the return value counts here; got still holds the earlier match or whatever the call
    // left in it.
    EXPECT_FALSE(IsUsualBlockstore(c.stack, &got)) << c.name;
  }
}

}  // namespace
}  // namespace nolt::migration
