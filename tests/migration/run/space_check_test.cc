#include "migration/run/space_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <string>

#include "base/fd.h"
#include "base/filesystem.h"
#include "blockkeys/base32.h"
#include "datastore/map_datastore.h"
#include "migration/backup/line_reader.h"
#include "migration/blocks.h"
#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace nolt::migration {
namespace {

// A relative path is joined to the repository root, an absolute one is kept as it stands. The type
// comes from the child inside the measure wrapper, not from the wrapper, and the mounts keep their
// order.
TEST(SpaceCheckTest, StoreDirsOfTheUsualDescription) {
  const config::Value spec = config::Value::parse(R"({"type": "mount", "mounts": [
      {"mountpoint": "/blocks", "type": "measure", "prefix": "flatfs.datastore",
       "child": {"type": "flatfs", "path": "blocks", "shardFunc": "/repo/flatfs/shard/v1/next-to-last/2"}},
      {"mountpoint": "/", "type": "measure", "prefix": "leveldb.datastore",
       "child": {"type": "levelds", "path": "/mnt/disk/datastore"}}]})");
  const std::vector<StoreDir> dirs = StoreDirs(spec, "/r");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].mountpoint, "/blocks");
  EXPECT_EQ(dirs[0].type, "flatfs");
  EXPECT_EQ(dirs[0].dir, "/r/blocks");
  EXPECT_EQ(dirs[1].mountpoint, "/");
  EXPECT_EQ(dirs[1].type, "levelds");
  EXPECT_EQ(dirs[1].dir, "/mnt/disk/datastore");
}

// Each case: one prefix of 1,000 values of 1,000 bytes on one store, and
// what the run needs there.
TEST(SpaceCheckTest, EstimatePerStoreAndDirection) {
  // A 1,000-byte value fills one 4,096-byte block in flatfs, so 1,000 copies need 1000 * 4096
  // bytes and 1,000 files. Syncing every 100,000 bytes bounds a forward copy at 100 values per
  // worker, hence 200 for two workers. The other stores are charged 64 bytes on top of each value
  // and no files, and levelds counts twice.
  struct Case {
    const char* name;
    const char* type;
    bool reverse, direct;
    uint64_t sync_size;
    int64_t workers;
    uint64_t bytes, files;
  } cases[] = {
      {"flatfs direct", "flatfs", false, true, 104857600, 1, 0, 0},
      {"flatfs generic, all before one sync", "flatfs", false, false, 104857600, 1,
       1000 * 4096, 1000},
      {"flatfs generic, synced every 100 values", "flatfs", false, false, 100 * 1000, 2,
       200 * 4096, 200},
      {"flatfs reverse", "flatfs", true, false, 104857600, 1, 1000 * 4096, 1000},
      {"flatfs reverse by links", "flatfs", true, true, 104857600, 1, 0, 0},
      {"levelds forward", "levelds", false, false, 104857600, 8, 2 * 1000 * 1064, 0},
      {"levelds reverse", "levelds", true, false, 104857600, 8, 2 * 1000 * 1064, 0},
      {"badgerds", "badgerds", false, false, 104857600, 1, 1000 * 1064, 0},
  };
  auto store = NewMapDatastore();
  // Ten sampled values stand for all 1,000 keys, so the estimate has to scale their average size
  // by the key count. The last field is set anew for each case below.
  PrefixWork w{NewKey("/blocks"), 1000, {}, false};
  for (int i = 0; i < 10; i++) {
    const Key k = NewKey("/blocks/K" + std::to_string(i));
    ASSERT_FALSE(store->Put(k, std::string(1000, 'x')));
    w.sample.push_back(k);
  }
  // The free space here is smaller than several of the needs, yet the estimate must still succeed:
  // it only reports, and comparing is left to CheckSpace.
  const StatFunc stat = [](const std::string&, FreeSpace* out, uint64_t* device) {
    *out = FreeSpace{1 << 20, 500, 4096, true};
    *device = 7;
    return Error();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CopyPace pace{static_cast<uint64_t>(c.workers), c.sync_size};
    w.direct = c.direct;
    std::vector<SpaceNeed> needs;
    ASSERT_FALSE(
        EstimateSpace({{"/", c.type, "/r/store"}}, {w}, c.reverse, pace, store, stat, &needs));
    ASSERT_EQ(needs.size(), 1u);
    EXPECT_EQ(needs[0].bytes, c.bytes);
    EXPECT_EQ(needs[0].files, c.files);
  }
}

TEST(SpaceCheckTest, StoresOnOneFileSystemAddUpAndShortOnesAreNamed) {
  auto store = NewMapDatastore();
  ASSERT_FALSE(store->Put(NewKey("/blocks/A"), std::string(100, 'a')));
  ASSERT_FALSE(store->Put(NewKey("/filestore/B"), std::string(100, 'b')));
  // Both directories report device 1, which is what makes their needs merge into a single entry.
  const std::map<std::string, uint64_t> device{{"/r/blocks", 1}, {"/r/datastore", 1}};
  const StatFunc stat = [&](const std::string& dir, FreeSpace* out, uint64_t* dev) {
    *out = FreeSpace{5000, 0, 4096, false};
    *dev = device.at(dir);
    return Error();
  };
  std::vector<SpaceNeed> needs;
  // No mount is named /filestore, so its keys fall to the levelds store at "/". One block of 4,096
  // bytes plus 2 * 10 * 164 gives 7,376 bytes, shown as 7.2 KiB against 5,000 free, shown as 4.9
  // KiB.
  ASSERT_FALSE(EstimateSpace({{"/blocks", "flatfs", "/r/blocks"}, {"/", "levelds", "/r/datastore"}},
                             {{NewKey("/blocks"), 1, {NewKey("/blocks/A")}, false},
                              {NewKey("/filestore"), 10, {NewKey("/filestore/B")}, false}},
                             /*reverse=*/true, CopyPace{}, store, stat, &needs));
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].bytes, 4096u + 2 * 10 * 164);
  Error err = CheckSpace(needs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "not enough free space on the file system of /r/blocks: the run needs about 7.2 KiB "
            "and 4.9 KiB are free; make room, or set "
            "NOLT_FS_MIGRATION_11_TO_12_SKIP_SPACE_CHECK=true to run anyway");
  // With bytes to spare the check passes although the free file count is still 0, because the last
  // FreeSpace field is false here.
  needs[0].free.bytes = 1 << 20;
  EXPECT_FALSE(CheckSpace(needs));
}

// Whole results carry no decimal, and 1536 MiB moves up to the next unit as 1.5 GiB.
TEST(SpaceCheckTest, HumanBytes) {
  EXPECT_EQ(HumanBytes(12), "12 bytes");
  EXPECT_EQ(HumanBytes(640 * 1024), "640 KiB");
  EXPECT_EQ(HumanBytes(1536ull * 1024 * 1024), "1.5 GiB");
}

// The reverse run's reading of the backup file: unclean lines read as the
// node reads keys, version-0 CIDs counted, lines that name no CID passed
// over, a prefix whose lines are not together counted as one, and the root
// as a prefix of its own.
TEST(SpaceCheckTest, ReverseWorkOfTheBackupFile) {
  using testing::CidV0;
  using testing::CidV1;
  using testing::V11Key;
  using testing::V12Key;
  const Key filestore = NewKey("/filestore");
  // Dropping the leading slash lets the names be joined below with a missing or doubled slash.
  const std::string name_b = NewKeyFromBinary(CidV1("b").KeyString()).String().substr(1);
  const std::string name_c = NewKeyFromBinary(CidV1("c").KeyString()).String().substr(1);
  const std::string at_root = NewKeyFromBinary(CidV1("f").KeyString()).String();
  // The key of "g" returns to /blocks after the /filestore and root lines, so a reader that starts
  // a new prefix at each change would split the count.
  const std::string file = V11Key(CidV1("a")).String() + "\n" + "blocks/" + name_b + "\n" +
                           "/blocks//" + name_c + "\n" + V11Key(CidV0("d")).String() + "\n" +
                           "/blocks/NOTACID\n\n" + V11Key(CidV1("e"), filestore).String() +
                           "\n" + at_root + "\n" + V11Key(CidV1("g")).String() + "\n";
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir.Path("backup"), file);
  // The samples are expected under their version 12 keys, in file order, although the file lists
  // version 11 keys.
  const std::vector<Key> blocks_v12 = {V12Key(CidV1("a")), V12Key(CidV1("b")),
                                       V12Key(CidV1("c")), V12Key(CidV0("d")),
                                       V12Key(CidV1("g"))};
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "blocks direct" : "blocks copied");
    Fd f;
    // Reading uses up the file, so each pass opens it afresh.
    ASSERT_FALSE(PosixFileSystem().Open(dir.Path("backup"), O_RDONLY, 0, &f));
    LineReader reader(&f);
    std::vector<PrefixWork> work;
    uint64_t lines = 0;
    ASSERT_FALSE(ReverseWork(&reader, direct, &work, &lines));
    // The file has nine line ends, one of them on an empty line, and seven lines that name a CID;
    // the count matches neither.
    EXPECT_EQ(lines, 8u);
    std::map<std::string, PrefixWork> by;
    // A prefix returned twice would overwrite its earlier entry here, and the key count of 5 would
    // then fail.
    for (const PrefixWork& w : work) by[w.prefix.String()] = w;
    ASSERT_EQ(by.size(), 3u);
    EXPECT_EQ(by["/blocks"].keys, 5u);
    EXPECT_EQ(by["/blocks"].direct, direct);
    // Direct work copies no values, so no sample is gathered for it; /filestore stays copied in
    // both passes.
    EXPECT_EQ(by["/blocks"].sample, direct ? std::vector<Key>{} : blocks_v12);
    EXPECT_EQ(by["/filestore"].keys, 1u);
    EXPECT_FALSE(by["/filestore"].direct);
    EXPECT_EQ(by["/filestore"].sample, std::vector<Key>{V12Key(CidV1("e"), filestore)});
    EXPECT_EQ(by["/"].keys, 1u);
    // At the root, too, the sample key is built from the hash alone, not from the whole CID as in
    // the file.
    EXPECT_EQ(by["/"].sample, std::vector<Key>{NewKeyFromBinary(CidV1("f").HashView())});
  }
}

}  // namespace
}  // namespace nolt::migration
