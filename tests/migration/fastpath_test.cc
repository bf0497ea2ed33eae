/*
 * Runs CidSwapper over a real flat-file store and checks that block files are renamed in place,
 * that other keys still move, and that failures are counted and reported. Fill creates blocks
 * under old keys and returns the pairs, RunPool feeds them through a queue to the workers, and the
 * tests then look at the files, the store and the captured console. NWorkers and
 * EnableFlatFSFastPath are globals: SetUp fixes them, a test may change them before RunPool, and
 * TearDown restores the defaults.
 */
#include "migration/fastpath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"
#include "datastore/sync/mutex_datastore.h"
#include "fixture.h"
#include "measure/measure.h"
#include "migration/tuning.h"
#include "stores/flatfs/flatfs.h"

namespace nolt::migration {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;

// Block names whose next-to-last/2 shard differs between the two keys, as
// it does for real version-1 keys and their multihash keys.
std::string OldName(int i) { return "BAFK" + std::to_string(i) + "QX"; }
// For i = 12, "BAFK12QX" lies in shard "2Q" and "CIQ12ZY" in "2Z". The last digit of i picks the
// shard, so the names of each kind spread over ten directories at most.
std::string NewName(int i) { return "CIQ" + std::to_string(i) + "ZY"; }
Key Old(int i) { return NewKey("/blocks/" + OldName(i)); }
Key New(int i) { return NewKey("/blocks/" + NewName(i)); }

// Gives 0 when the file cannot be examined, for example because it is missing.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FastPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a single worker the counts in the progress lines are the same on every run.
    NWorkers = 1;
    EnableFlatFSFastPath = true;
    // The process id and test name keep tests that run at the same time in separate directories.
    dir_ = fs::temp_directory_path() /
           ("fastpath-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_FALSE(flatfs::CreateOrOpen(Root(), flatfs::NextToLast(2), false, &flat_));
    mem_ = MutexWrap(NewMapDatastore());
    store_ = Usual();
  }
  void TearDown() override {
    NWorkers = kDefaultNWorkers;
    EnableFlatFSFastPath = kDefaultEnableFlatFSFastPath;
    // TearDown runs even when an ASSERT in SetUp fails, and store_ is still null then.
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
    fs::remove_all(dir_);
  }

  std::string Root() const { return (dir_ / "blocks").string(); }
  // Builds the store's own layout, so block 0 under its old name is <root>/0Q/BAFK0QX.data.
  std::string FileOf(const std::string& name) const {
    return Root() + "/" + flatfs::NextToLast(2).Dir(name) + "/" + name + ".data";
  }

  // A mount of the measured flat-file store at /blocks and a measured
  // in-memory store at /.
  std::shared_ptr<Batching> Usual() {
    return std::make_shared<mount::MountDatastore>(std::vector<mount::Mount>{
        {NewKey("/blocks"), measure::New("flatfs.datastore", flat_)},
        {NewKey("/"), measure::New("mem.datastore", mem_)}});
  }

  // Puts `n` blocks under their old keys, through the store or, for big
  // counts, as plain files laid out by hand.
  std::vector<Swap> Fill(int n, bool by_hand = false) {
    std::vector<Swap> pairs;
    for (int i = 0; i < n; i++) {
      const std::string value = "block " + std::to_string(i);
      if (by_hand) {
        const std::string file = FileOf(OldName(i));
        // The store makes shard directories itself on Put; files written by hand need theirs made
        // first.
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << value;
      } else {
        EXPECT_FALSE(store_->Put(Old(i), value));
      }
      pairs.push_back({Old(i), New(i)});
    }
    return pairs;
  }

  // Sends the pairs from a thread of their own, because a test may have far more of them than the
  // 1000 the queue is made for, and nothing takes them out until Run starts. Closing the queue
  // tells the workers that no more pairs will come.
  Error RunPool(const std::vector<Swap>& pairs, uint64_t* total,
                Channel<Swap>* pass_on = nullptr) {
    Channel<Swap> queue(1000);
    std::thread producer([&] {
      for (const Swap& s : pairs) queue.Send(s);
      queue.Close();
    });
    const CidSwapper swapper{Key(), store_, pass_on};
    Error err = swapper.Run(&queue, total);
    producer.join();
    return err;
  }

  fs::path dir_;
  std::shared_ptr<flatfs::Datastore> flat_;
  std::shared_ptr<Datastore> mem_;
  std::shared_ptr<Batching> store_;
};

TEST_F(FastPathTest, RecognisesOnlyTheUsualStack) {
  FlatFSBlockstore got;
  // The result is an Error, so false means that the stack was recognised.
  ASSERT_FALSE(IsBasicFlatFSBlockstore(store_, &got));
  EXPECT_EQ(got.root, Root());
  EXPECT_EQ(got.shardId.String(), "/repo/flatfs/shard/v1/next-to-last/2");
  EXPECT_EQ(got.shard("CIQABC"), "AB");

  auto measured = [&](std::shared_ptr<Datastore> ds) { return measure::New("m", ds); };
  auto mount = [](std::vector<mount::Mount> m) -> std::shared_ptr<Batching> {
    return std::make_shared<mount::MountDatastore>(std::move(m));
  };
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
    Error err = IsBasicFlatFSBlockstore(c.stack, &got);
    EXPECT_EQ(err.message(), "not a supported FlatFS config") << c.name;
  }
}

TEST_F(FastPathTest, RenamesBlockFilesAndMovesOtherKeysGenerically) {
  ConsoleCapture console;
  auto pairs = Fill(30);
  std::vector<ino_t> inodes;
  // Taken before the run, as the old paths are gone afterwards.
  for (int i = 0; i < 30; i++) inodes.push_back(Inode(FileOf(OldName(i))));
  // This key falls under the "/" mount, so its value is in memory and there is no file to rename.
  ASSERT_FALSE(store_->Put(NewKey("/filestore/OLDREF"), "ref"));
  pairs.push_back({NewKey("/filestore/OLDREF"), NewKey("/filestore/NEWREF")});
  // Room for 100 is enough for the 31 pairs passed on, so nothing has to drain the channel during
  // the run.
  Channel<Swap> passed(100);
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, &total, &passed));
  EXPECT_EQ(total, 31u);
  for (int i = 0; i < 30; i++) {
    EXPECT_FALSE(fs::exists(FileOf(OldName(i)))) << i;
    // The same file, renamed: no block data was copied.
    EXPECT_EQ(Inode(FileOf(NewName(i))), inodes[i]) << i;
    std::string v;
    ASSERT_FALSE(store_->Get(New(i), &v));
    EXPECT_EQ(v, "block " + std::to_string(i));
  }
  std::string v;
  EXPECT_FALSE(store_->Get(NewKey("/filestore/NEWREF"), &v));
  EXPECT_EQ(store_->Get(NewKey("/filestore/OLDREF"), &v), ErrNotFound);
  EXPECT_EQ(passed.size(), 31u);
  // The worker's line covers the 30 renamed files only; the filestore pair appears in the total of
  // 31 but not here.
  EXPECT_EQ(console.CountEnding(": Migration worker has moved 30 flatfs files and 30 in total"), 1u);
  EXPECT_EQ(console.CountEnding(" objects migrated"), 2u);
}

TEST_F(FastPathTest, DisabledOrOddStacksUseTheGenericWorker) {
  auto pairs = Fill(5);
  const ino_t before = Inode(FileOf(OldName(0)));
  // Set after Fill and before RunPool, so the same kind of stack that is otherwise renamed now has
  // its blocks copied. The changed inode and the absent flatfs progress line show it.
  EnableFlatFSFastPath = false;
  ConsoleCapture console;
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, &total));
  EXPECT_EQ(total, 5u);
  EXPECT_NE(Inode(FileOf(NewName(0))), before);  // written anew
  EXPECT_FALSE(fs::exists(FileOf(OldName(0))));
  EXPECT_EQ(console.CountEnding("flatfs files and 5 in total"), 0u);
}

// Two kinds of trouble end differently. A missing source file is reported but leaves the run a
// success, while a pair that changes namespace makes it return ErrWorkersFailed and leaves the
// block where it was.
TEST_F(FastPathTest, SkipsAndFailures) {
  ConsoleCapture console;
  auto pairs = Fill(2);
  // Already moved by an earlier run: reported, not counted.
  ASSERT_TRUE(fs::remove(FileOf(OldName(1))));
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, &total));
  EXPECT_EQ(total, 1u);
  const std::string missing = "ERROR: could not swap " + Old(1).String() + "->" +
                              New(1).String() + ". Could not find " + Old(1).String() +
                              " even though it was in the backup file stat " +
                              FileOf(OldName(1)) + ": no such file or directory. Skipping.";
  EXPECT_EQ(console.Count(missing), 1u) << console.text();

  // A pair whose namespaces differ is counted.
  ASSERT_FALSE(store_->Put(Old(5), "x"));
  total = 0;
  Error err = RunPool({{Old(5), NewKey("/elsewhere/" + NewName(5))}}, &total);
  EXPECT_EQ(err, ErrWorkersFailed);
  EXPECT_EQ(console.Count("ERROR: could not swap " + Old(5).String() + "->/elsewhere/" +
                          NewName(5) + ". The namespaces changed. Skipping."),
            1u);
  EXPECT_TRUE(fs::exists(FileOf(OldName(5))));
}

// A target shard directory that cannot be made is a counted failure, so the
// run does not end as a success with the block under its old key.
TEST_F(FastPathTest, UncreatableShardDirectoryIsCounted) {
  ConsoleCapture console;
  auto pairs = Fill(1);
  const std::string root = Root();
  bool locked = false;
  // Permission bits do not stop root, so root needs the immutable flag instead. Either way the
  // existing shard "0Q" stays usable, but "0Z", which block 0 needs under its new name, cannot be
  // created.
  if (::geteuid() == 0) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      locked = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  } else {
    locked = ::chmod(root.c_str(), 0555) == 0;
  }
  // Not every file system supports the flag. Nothing was locked in that case, so there is nothing
  // to undo.
  if (!locked) GTEST_SKIP() << "cannot make the store's root read-only here";
  uint64_t total = 0;
  Error err = RunPool(pairs, &total);
  // Unlock before any assertion can return.
  if (::geteuid() == 0) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    // Clears this one bit and keeps the other flags. TearDown could not remove the directory while
    // it is set.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  } else {
    ::chmod(root.c_str(), 0755);
  }
  EXPECT_EQ(err, ErrWorkersFailed);
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(fs::exists(FileOf(OldName(0))));
  // The immutable flag gives "operation not permitted" and mode 0555 gives "permission denied", so
  // the two counts must add up to one.
  EXPECT_EQ(console.CountEnding(". Skipping. mkdir " + Root() + "/" +
                                flatfs::NextToLast(2).Dir(NewName(0)) +
                                ": operation not permitted") +
                console.CountEnding(": permission denied"),
            1u)
      << console.text();
}

// The first number in a line counts files since the previous line, the second all so far: 10000
// and 10000, 10000 and 20000, then the remaining 5000 and 25000.
TEST_F(FastPathTest, ProgressLines) {
  ConsoleCapture console;
  auto pairs = Fill(25000, /*by_hand=*/true);
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, &total));
  EXPECT_EQ(total, 25000u);
  EXPECT_EQ(console.CountEnding(": Migration worker has moved 10000 flatfs files and 10000 in total"), 1u);
  EXPECT_EQ(console.CountEnding(": Migration worker has moved 10000 flatfs files and 20000 in total"), 1u);
  EXPECT_EQ(console.CountEnding(": Migration worker has moved 5000 flatfs files and 25000 in total"), 1u);
}

// The 4000 new names share ten shard directories, 400 in each, so the eight workers keep meeting
// in the same ones.
TEST_F(FastPathTest, ManyWorkers) {
  NWorkers = 8;
  ConsoleCapture console;
  auto pairs = Fill(4000);
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, &total));
  EXPECT_EQ(total, 4000u);
  // Reads every 97th block back as a sample; the listing below covers all the keys.
  for (int i = 0; i < 4000; i += 97) {
    std::string v;
    ASSERT_FALSE(store_->Get(New(i), &v)) << i;
    EXPECT_EQ(v, "block " + std::to_string(i));
  }
  query::Query q;
  q.keys_only = true;
  query::ResultsPtr res;
  ASSERT_FALSE(flat_->Query(q, &res));
  std::vector<query::Entry> all;
  ASSERT_FALSE(res->Rest(&all));
  EXPECT_EQ(all.size(), 4000u);
  // The flat-file store is queried directly, below the mount, so keys lack "/blocks". 4000 entries
  // that all start with "/CIQ" mean that no block was lost and no old name is left.
  for (const auto& e : all) EXPECT_TRUE(e.key.starts_with("/CIQ")) << e.key;
}

}  // namespace
}  // namespace nolt::migration
