#include "migration/move/fastpath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/faulty_filesystem.h"
#include "base/filesystem.h"
#include "base/os_error.h"
#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"
#include "datastore/sync/mutex_datastore.h"
#include "migration/fixture.h"
#include "migration/move/pool_feed.h"
#include "measure/measure.h"
#include "migration/move/removal_marks.h"
#include "migration/move/worker_pool.h"
#include "stores/flatfs/flatfs.h"

namespace nolt::migration {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleCapture;
using testing::FeedPool;

// Block names whose next-to-last/2 shard differs between the two keys, as
// it does for real version-1 keys and their multihash keys.
std::string OldName(int i) { return "BAFK" + std::to_string(i) + "QX"; }
std::string NewName(int i) { return "CIQ" + std::to_string(i) + "ZY"; }
Key Old(int i) { return NewKey("/blocks/" + OldName(i)); }
Key New(int i) { return NewKey("/blocks/" + NewName(i)); }

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The seam's failing wrapper over the real file system, with every call
// recorded in order: both paths, the thread that made it, and its outcome.
class RecordingFileSystem : public FileSystem {
 public:
  struct Call {
    std::string op;
    std::string path;
    std::string path2;
    std::thread::id thread;
    bool ok;
  };

  // Chooses failures (FailOn), as for any FaultyFileSystem.
  FaultyFileSystem& faults() { return faulty_; }
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
    faulty_.ClearFailures();
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Successful calls of `op`.
  size_t Count(std::string_view op) const {
    size_t n = 0;
    for (const Call& c : calls()) n += c.op == op && c.ok ? 1 : 0;
    return n;
  }

  Error Open(const std::string& path, int flags, uint32_t mode, Fd* out) override {
    return Record("open", path, "", faulty_.Open(path, flags, mode, out));
  }
  Error CreateExclusive(const std::string& path, uint32_t mode, Fd* out) override {
    return Record("create", path, "", faulty_.CreateExclusive(path, mode, out));
  }
  Error Stat(const std::string& path, FileInfo* out) override {
    return Record("stat", path, "", faulty_.Stat(path, out));
  }
  Error Lstat(const std::string& path, FileInfo* out) override {
    return Record("lstat", path, "", faulty_.Lstat(path, out));
  }
  Error Mkdir(const std::string& path, uint32_t mode) override {
    return Record("mkdir", path, "", faulty_.Mkdir(path, mode));
  }
  Error Rename(const std::string& from, const std::string& to) override {
    return Record("rename", from, to, faulty_.Rename(from, to));
  }
  Error Link(const std::string& from, const std::string& to) override {
    return Record("link", from, to, faulty_.Link(from, to));
  }
  Error Remove(const std::string& path) override {
    return Record("remove", path, "", faulty_.Remove(path));
  }
  Error Sync(Fd& file) override { return Record("sync", file.path(), "", faulty_.Sync(file)); }
  Error SyncDir(const std::string& path) override {
    return Record("syncdir", path, "", faulty_.SyncDir(path));
  }
  Error ReadDir(const std::string& path,
                const std::function<bool(const DirEntry&)>& fn) override {
    return Record("readdir", path, "", faulty_.ReadDir(path, fn));
  }
  Error SyncFs(const std::string& path) override {
    return Record("syncfs", path, "", faulty_.SyncFs(path));
  }
  Error Read(Fd& file, std::string* out) override {
    return Record("read", file.path(), "", faulty_.Read(file, out));
  }
  Error Write(Fd& file, std::string_view data) override {
    return Record("write", file.path(), "", faulty_.Write(file, data));
  }
  Error Fstat(Fd& file, FileInfo* out) override {
    return Record("fstat", file.path(), "", faulty_.Fstat(file, out));
  }
  Error Ftruncate(Fd& file, int64_t length) override {
    return Record("truncate", file.path(), "", faulty_.Ftruncate(file, length));
  }
  Error Pread(Fd& file, char* buf, size_t n, int64_t offset, size_t* got) override {
    return Record("pread", file.path(), "", faulty_.Pread(file, buf, n, offset, got));
  }
  Error Statvfs(const std::string& path, FsSpace* out) override {
    return Record("statvfs", path, "", faulty_.Statvfs(path, out));
  }
  Error Flock(Fd& file) override { return Record("flock", file.path(), "", faulty_.Flock(file)); }

 private:
  // Records a call made, and passes its result on.
  Error Record(std::string op, std::string path, std::string path2, Error result) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(Call{std::move(op), std::move(path), std::move(path2),
                          std::this_thread::get_id(), result.ok()});
    return result;
  }

  FaultyFileSystem faulty_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class FastPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workers_ = 1;
    fs_.Reset();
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
    if (store_) (void)store_->Close();  // nothing to keep in a test's store
    fs::remove_all(dir_);
  }

  std::string Root() const { return (dir_ / "blocks").string(); }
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

  // Puts `n` blocks under their old keys (or their new keys, for a reverse
  // run), through the store or, for big counts, as plain files.
  std::vector<Swap> Fill(int n, bool by_hand = false, bool under_new = false) {
    std::vector<Swap> pairs;
    for (int i = 0; i < n; i++) {
      const std::string value = "block " + std::to_string(i);
      if (by_hand) {
        const std::string file = FileOf(under_new ? NewName(i) : OldName(i));
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << value;
      } else {
        EXPECT_FALSE(store_->Put(under_new ? New(i) : Old(i), value));
      }
      pairs.push_back({Old(i), New(i)});
    }
    return pairs;
  }

  // A pool over the usual stack and the recording file system, with
  // the fixture's number of workers.
  WorkerPool Pool() {
    WorkerPool s{store_};
    s.options.workers = workers_;
    s.options.fs = &fs_;
    return s;
  }

  Error RunPool(const std::vector<Swap>& pairs, WorkerCounts* counts, const WorkerPool& pool,
                bool reverse = false) {
    return FeedPool(pool, pairs, reverse, counts);
  }
  Error RunPool(const std::vector<Swap>& pairs, uint64_t* total, bool reverse = false) {
    WorkerCounts counts;
    Error err = FeedPool(Pool(), pairs, reverse, &counts);
    *total = counts.handled;
    return err;
  }

  // Runs `pool` over `list` fed in batches of 16.
  Error Batched(const std::vector<Swap>& list,
                const std::function<Error(Channel<SwapBatch>*)>& pool) {
    Channel<SwapBatch> queue(4);
    std::thread producer([&] {
      SwapBatch batch;
      for (const Swap& s : list) {
        batch.push_back(s);
        if (batch.size() == 16 && !queue.Send(std::exchange(batch, SwapBatch()))) break;
      }
      if (!batch.empty()) queue.Send(std::move(batch));
      queue.Close();
    });
    Error err = pool(&queue);
    producer.join();
    return err;
  }

  // The forward run's two passes over `pairs` as the replay makes them:
  // the pool links every block and marks its pair (Line from 1); unless a
  // sync failed, the marked pairs, read again, lose their old names.
  // `first_only`: only the first pass (a run killed between the two).
  Error RunTwoPasses(std::vector<Swap> pairs, WorkerCounts* counts, WorkerPool pool,
                     bool first_only = false) {
    RemovalMarks marks;
    for (size_t i = 0; i < pairs.size(); i++) pairs[i].line = i + 1;
    EXPECT_TRUE(marks.Reserve(pairs.size()));
    pool.removals = &marks;
    Error first = Batched(pairs, [&](Channel<SwapBatch>* q) { return pool.RunBatches(q, counts); });
    if (first_only || Is(first, ErrSyncFailed)) return first;
    std::vector<Swap> marked;
    for (const Swap& p : pairs) {
      if (marks.Test(p.line)) marked.push_back(p);
    }
    WorkerCounts second;
    Error removed =
        Batched(marked, [&](Channel<SwapBatch>* q) { return pool.RemoveOldNames(q, &second); });
    counts->failed += second.failed;
    if (removed == ErrWorkersFailed && Is(first, ErrWorkersFailed)) return first;
    return Error::Join({first, removed});
  }

  // Every block i under its new name with its bytes, the old name gone.
  void ExpectMoved(int n) {
    for (int i = 0; i < n; i++) {
      EXPECT_FALSE(fs::exists(FileOf(OldName(i)))) << i;
      EXPECT_EQ(ReadFile(FileOf(NewName(i))), "block " + std::to_string(i)) << i;
    }
  }

  size_t workers_ = 1;
  fs::path dir_;
  RecordingFileSystem fs_;
  std::shared_ptr<flatfs::Datastore> flat_;
  std::shared_ptr<Datastore> mem_;
  std::shared_ptr<Batching> store_;
};

TEST_F(FastPathTest, LinksBlockFilesAndMovesOtherKeysGenerically) {
  ConsoleCapture console;
  auto pairs = Fill(30);
  std::vector<ino_t> inodes;
  for (int i = 0; i < 30; i++) inodes.push_back(Inode(FileOf(OldName(i))));
  ASSERT_FALSE(store_->Put(NewKey("/filestore/OLDREF"), "ref"));
  pairs.push_back({NewKey("/filestore/OLDREF"), NewKey("/filestore/NEWREF")});
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, &total));
  EXPECT_EQ(total, 31u);
  ExpectMoved(30);
  for (int i = 0; i < 30; i++) {
    // The same file under its new name: no block data was copied.
    EXPECT_EQ(Inode(FileOf(NewName(i))), inodes[i]) << i;
    std::string v;
    ASSERT_FALSE(store_->Get(New(i), &v));
    EXPECT_EQ(v, "block " + std::to_string(i));
  }
  std::string v;
  EXPECT_FALSE(store_->Get(NewKey("/filestore/NEWREF"), &v));
  EXPECT_EQ(store_->Get(NewKey("/filestore/OLDREF"), &v), ErrNotFound);
  EXPECT_EQ(console.CountEnding(": Migration worker has moved 30 flatfs files and 30 in total"), 1u);
  EXPECT_EQ(console.CountEnding(" objects migrated"), 2u);
  EXPECT_EQ(fs_.Count("read") + fs_.Count("open"), 0u);
}

// The old name of a block is removed only after a barrier that followed
// its link: across a power cut the file keeps at least one name. Checked
// on the recorded calls for both kinds of barrier and small groups.
TEST_F(FastPathTest, OldNamesGoOnlyAfterABarrierOverTheirLinks) {
  for (Barrier barrier : {Barrier::kSyncFs, Barrier::kSyncDirs}) {
    SetUp();
    ConsoleCapture console;
    auto pairs = Fill(50, /*by_hand=*/true);
    WorkerPool pool = Pool();
    pool.options.mover = MoverOptions{barrier, /*group=*/7};
    WorkerCounts counts;
    ASSERT_FALSE(RunPool(pairs, &counts, pool));
    EXPECT_EQ(counts.handled, 50u);
    ExpectMoved(50);
    // Replay the calls: which links and new directories are durable.
    std::set<std::string> linked, durable_links, made_dirs, durable_dirs;
    std::set<std::string> removed_dirs;  // directories with a removal not yet durable
    for (const auto& c : fs_.calls()) {
      if (!c.ok) continue;
      if (c.op == "link") linked.insert(c.path2);
      if (c.op == "mkdir") made_dirs.insert(c.path);
      if (c.op == "syncfs") {
        durable_links.insert(linked.begin(), linked.end());
        durable_dirs.insert(made_dirs.begin(), made_dirs.end());
        removed_dirs.clear();
      }
      if (c.op == "syncdir") {
        for (const std::string& l : linked) {
          if (fs::path(l).parent_path() == fs::path(c.path)) durable_links.insert(l);
        }
        if (c.path == Root()) durable_dirs.insert(made_dirs.begin(), made_dirs.end());
        removed_dirs.erase(c.path);
      }
      if (c.op == "remove") {
        const std::string name = fs::path(c.path).stem().string();
        const std::string target = FileOf("CIQ" + name.substr(4, name.size() - 6) + "ZY");
        EXPECT_TRUE(durable_links.contains(target)) << c.path;
        EXPECT_TRUE(!made_dirs.contains(fs::path(target).parent_path().string()) ||
                    durable_dirs.contains(fs::path(target).parent_path().string()))
            << c.path;
        removed_dirs.insert(fs::path(c.path).parent_path().string());
      }
    }
    // And the removals themselves are durable before the pool returns.
    EXPECT_TRUE(removed_dirs.empty()) << *removed_dirs.begin();
    EXPECT_EQ(fs_.Count("syncfs") > 0, barrier == Barrier::kSyncFs);
    TearDown();
  }
}

// Reruns: a block left under both names (a run cut between link and
// unlink) loses its old name; a new name taken by another file is
// replaced; a block moved before is counted, not reported.
TEST_F(FastPathTest, RerunsFinishWhatAnInterruptedRunLeft) {
  ConsoleCapture console;
  auto pairs = Fill(3, /*by_hand=*/true);
  // 0: both names, one file.
  fs::create_directories(fs::path(FileOf(NewName(0))).parent_path());
  ASSERT_EQ(::link(FileOf(OldName(0)).c_str(), FileOf(NewName(0)).c_str()), 0);
  const ino_t inode0 = Inode(FileOf(OldName(0)));
  // 1: the new name holds other bytes.
  fs::create_directories(fs::path(FileOf(NewName(1))).parent_path());
  std::ofstream(FileOf(NewName(1)), std::ios::binary) << "stale";
  const ino_t inode1 = Inode(FileOf(OldName(1)));
  // 2: moved already.
  fs::create_directories(fs::path(FileOf(NewName(2))).parent_path());
  fs::rename(FileOf(OldName(2)), FileOf(NewName(2)));
  WorkerCounts counts;
  ASSERT_FALSE(RunPool(pairs, &counts, Pool()));
  ExpectMoved(3);
  EXPECT_EQ(Inode(FileOf(NewName(0))), inode0);
  EXPECT_EQ(Inode(FileOf(NewName(1))), inode1);
  EXPECT_EQ(counts.handled, 2u);
  EXPECT_EQ(counts.already, 1u);
  ASSERT_EQ(counts.already_pairs.size(), 1u);
  EXPECT_EQ(counts.already_pairs[0].old_key, Old(2));
  EXPECT_EQ(console.Count("ERROR"), 0u);
  for (const std::string& l : console.lines()) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
}

// A file system without hard links: the pool renames instead, says so
// once (verbose), and ends in the same state.
TEST_F(FastPathTest, RefusedLinksFallBackToRenames) {
  for (const std::string& from : {std::string(), OldName(3) + ".data"}) {
    SetUp();
    ConsoleCapture console(/*verbose=*/true);
    workers_ = 4;
    auto pairs = Fill(40, /*by_hand=*/true);
    fs_.faults().FailOn(FsOp::kLink, from, EPERM, /*nth=*/1, /*times=*/-1);
    WorkerCounts counts;
    ASSERT_FALSE(RunPool(pairs, &counts, Pool()));
    EXPECT_EQ(counts.handled, 40u);
    ExpectMoved(40);
    size_t told = 0;
    for (const std::string& l : console.lines()) told += l.starts_with("hard links refused") ? 1 : 0;
    EXPECT_EQ(told, 1u) << console.text();
    EXPECT_GT(fs_.Count("rename"), 0u);
    TearDown();
  }
}

TEST_F(FastPathTest, DisabledOrOddStacksUseTheGenericWorker) {
  auto pairs = Fill(5);
  const ino_t before = Inode(FileOf(OldName(0)));
  ConsoleCapture console;
  WorkerPool pool = Pool();
  pool.options.direct_path = false;
  WorkerCounts counts;
  ASSERT_FALSE(RunPool(pairs, &counts, pool));
  EXPECT_EQ(counts.handled, 5u);
  EXPECT_NE(Inode(FileOf(NewName(0))), before);  // written anew
  EXPECT_FALSE(fs::exists(FileOf(OldName(0))));
  EXPECT_EQ(console.CountEnding("flatfs files and 5 in total"), 0u);
  EXPECT_EQ(fs_.calls().size(), 0u);
}

TEST_F(FastPathTest, SkipsAndFailures) {
  ConsoleCapture console;
  auto pairs = Fill(2);
  // Missing under both names: reported, not counted.
  ASSERT_TRUE(fs::remove(FileOf(OldName(1))));
  uint64_t total = 0;
  ASSERT_FALSE(RunPool(pairs, &total));
  EXPECT_EQ(total, 1u);
  const std::string missing = "ERROR: could not swap " + Old(1).String() + "->" +
                              New(1).String() + ". Could not find " + Old(1).String() +
                              " even though it was in the backup file link " +
                              FileOf(OldName(1)) + " " + FileOf(NewName(1)) +
                              ": no such file or directory. Skipping.";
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

  // Any other failure of a link is the pair's failure, counted, with its text.
  ASSERT_FALSE(store_->Put(Old(6), "y"));
  fs_.faults().FailOn(FsOp::kLink, "", EIO);
  err = RunPool({{Old(6), New(6)}}, &total);
  EXPECT_EQ(err, ErrWorkersFailed);
  EXPECT_EQ(console.Count("ERROR: could not swap " + Old(6).String() + "->" + New(6).String() +
                          ". Skipping. link " + FileOf(OldName(6)) + " " + FileOf(NewName(6)) +
                          ": input/output error"),
            1u)
      << console.text();
  EXPECT_TRUE(fs::exists(FileOf(OldName(6))));
}

// A target shard directory that cannot be made is a counted failure, so the
// run does not end as a success with the block under its old key.
TEST_F(FastPathTest, UncreatableShardDirectoryIsCounted) {
  ConsoleCapture console;
  auto pairs = Fill(1);
  const std::string root = Root();
  bool locked = false;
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
  if (!locked) GTEST_SKIP() << "cannot make the store's root read-only here";
  uint64_t total = 0;
  Error err = RunPool(pairs, &total);
  // Unlock before any assertion can return.
  if (::geteuid() == 0) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  } else {
    ::chmod(root.c_str(), 0755);
  }
  EXPECT_EQ(err, ErrWorkersFailed);
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(fs::exists(FileOf(OldName(0))));
  EXPECT_EQ(console.CountEnding(". Skipping. mkdir " + Root() + "/" +
                                flatfs::NextToLast(2).Dir(NewName(0)) +
                                ": operation not permitted") +
                console.CountEnding(": permission denied"),
            1u)
      << console.text();
}

TEST_F(FastPathTest, ProgressLines) {
  ConsoleCapture console;
  auto pairs = Fill(25000, /*by_hand=*/true);
  // Only the lines matter here; the barriers are tested above.
  WorkerPool pool = Pool();
  pool.options.mover.barrier = Barrier::kNone;
  WorkerCounts counts;
  ASSERT_FALSE(RunPool(pairs, &counts, pool));
  EXPECT_EQ(counts.handled, 25000u);
  EXPECT_EQ(console.CountEnding(": Migration worker has moved 10000 flatfs files and 10000 in total"), 1u);
  EXPECT_EQ(console.CountEnding(": Migration worker has moved 10000 flatfs files and 20000 in total"), 1u);
  EXPECT_EQ(console.CountEnding(": Migration worker has moved 5000 flatfs files and 25000 in total"), 1u);
}

// Eight workers: every block is linked exactly once, and every shard
// directory is written by one worker only.
TEST_F(FastPathTest, ManyWorkersMoveEveryBlockOnceAndOwnTheirDirectories) {
  workers_ = 8;
  ConsoleCapture console;
  auto pairs = Fill(4000, /*by_hand=*/true);
  uint64_t progress = 0;
  std::mutex mu;
  WorkerPool pool = Pool();
  pool.options.on_progress = [&](uint64_t n) {
    std::lock_guard<std::mutex> l(mu);
    progress += n;
  };
  WorkerCounts counts;
  ASSERT_FALSE(RunPool(pairs, &counts, pool));
  EXPECT_EQ(counts.handled, 4000u);
  EXPECT_EQ(progress, 4000u);
  ExpectMoved(4000);
  std::map<std::string, int> links;
  std::map<std::string, std::set<std::thread::id>> writers;
  std::set<std::thread::id> threads;
  for (const auto& c : fs_.calls()) {
    if ((c.op != "link" && c.op != "mkdir") || !c.ok) continue;
    const std::string dir =
        c.op == "link" ? fs::path(c.path2).parent_path().string() : c.path;
    writers[dir].insert(c.thread);
    threads.insert(c.thread);
    if (c.op == "link") links[c.path]++;
  }
  EXPECT_EQ(links.size(), 4000u);
  for (const auto& [from, n] : links) EXPECT_EQ(n, 1) << from;
  for (const auto& [dir, who] : writers) EXPECT_EQ(who.size(), 1u) << dir;
  EXPECT_GT(threads.size(), 1u);
  EXPECT_EQ(console.CountEnding(" objects migrated"), 16u);
}

// The first "no space left on device" stops the pool: one error, no line
// per pair, and what was linked before it is finished (old names gone).
TEST_F(FastPathTest, FullDiskStopsThePool) {
  ConsoleCapture console;
  auto pairs = Fill(100, /*by_hand=*/true);
  fs_.faults().FailOn(FsOp::kLink, "/" + OldName(10) + ".data", ENOSPC);
  WorkerCounts counts;
  Error err = RunPool(pairs, &counts, Pool());
  EXPECT_TRUE(Is(err, ErrDiskFull)) << err.message();
  EXPECT_EQ(counts.handled, 10u);
  ExpectMoved(10);
  for (int i = 10; i < 100; i++) EXPECT_TRUE(fs::exists(FileOf(OldName(i)))) << i;
  for (const std::string& l : console.lines()) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
}

// A failed barrier is final. After a write-back error a later sync that
// succeeds proves nothing about what the failed one lost, so from the
// failure on no mover of the pool removes an old name (a removal recorded
// after it must be of a link that a barrier completed before it made
// durable); the pool stops with one line naming the failure; every block
// keeps its old name or a new name made durable; a rerun finishes.
TEST_F(FastPathTest, FailedBarrierIsFinal) {
  struct Case {
    const char* name;
    Barrier barrier;
    FsOp op;
    int nth;  // which barrier call fails
    int64_t workers;
    bool reverse;
  } cases[] = {
      {"first syncfs", Barrier::kSyncFs, FsOp::kSyncFs, 1, 1, false},
      {"second syncfs", Barrier::kSyncFs, FsOp::kSyncFs, 2, 1, false},
      {"first directory sync", Barrier::kSyncDirs, FsOp::kSyncDir, 1, 1, false},
      {"third directory sync", Barrier::kSyncDirs, FsOp::kSyncDir, 3, 1, false},
      {"first syncfs, four movers", Barrier::kSyncFs, FsOp::kSyncFs, 1, 4, false},
      {"second directory sync, four movers", Barrier::kSyncDirs, FsOp::kSyncDir, 2, 4, false},
      {"reverse, syncfs", Barrier::kSyncFs, FsOp::kSyncFs, 1, 4, true},
  };
  constexpr int kBlocks = 400;
  for (const Case& c : cases) {
    SetUp();
    workers_ = static_cast<size_t>(c.workers);
    ConsoleCapture console;
    auto pairs = Fill(kBlocks, /*by_hand=*/true, /*under_new=*/c.reverse);
    WorkerPool pool = Pool();
    // Groups of 10 pairs per mover: many barriers in one run.
    pool.options.mover = MoverOptions{c.barrier, static_cast<size_t>(10 * c.workers)};
    fs_.faults().FailOn(c.op, "", EIO, c.nth);
    WorkerCounts counts;
    Error err = RunPool(pairs, &counts, pool, c.reverse);
    EXPECT_TRUE(Is(err, ErrSyncFailed)) << c.name << ": " << err.message();
    EXPECT_TRUE(Is(err, ErrWorkersFailed)) << c.name;
    EXPECT_FALSE(Is(err, ErrDiskFull)) << c.name;
    EXPECT_NE(err.message().find("input/output error"), std::string::npos) << c.name;
    EXPECT_EQ(console.CountContaining("ERROR"), 1u) << c.name << "\n" << console.text();
    EXPECT_EQ(console.CountContaining("input/output error"), 1u) << c.name;
    // Replay the calls in the order they completed.
    std::set<std::string> linked, durable;
    bool failed = false;
    size_t links = 0, removes_after = 0;
    for (const auto& call : fs_.calls()) {
      const bool barrier = call.op == "syncfs" || call.op == "syncdir";
      if (barrier && !call.ok) failed = true;
      if (!call.ok) continue;
      if (call.op == "link") {
        linked.insert(call.path2);
        links++;
      }
      if (barrier && !failed) {
        for (const std::string& l : linked) {
          if (call.op == "syncfs" || fs::path(l).parent_path() == fs::path(call.path)) {
            durable.insert(l);
          }
        }
      }
      if (call.op == "remove") {
        const std::string name = fs::path(call.path).stem().string();
        const std::string target = FileOf("CIQ" + name.substr(4, name.size() - 6) + "ZY");
        EXPECT_TRUE(durable.contains(target)) << c.name << ": " << call.path;
        removes_after += failed ? 1 : 0;
      }
    }
    EXPECT_TRUE(failed) << c.name;
    if (c.workers == 1) {
      EXPECT_EQ(removes_after, 0u) << c.name;
    }
    // The pool stopped: most blocks were never linked. (A reverse run's
    // only barrier is its last.)
    if (!c.reverse) {
      EXPECT_LT(links, static_cast<size_t>(kBlocks / 2)) << c.name;
    }
    for (int i = 0; i < kBlocks; i++) {
      const std::string from = FileOf(c.reverse ? NewName(i) : OldName(i));
      const std::string to = FileOf(c.reverse ? OldName(i) : NewName(i));
      EXPECT_TRUE(fs::exists(from) || durable.contains(to)) << c.name << " " << i;
    }
    // A rerun without the fault finishes.
    fs_.Reset();
    WorkerCounts again;
    EXPECT_FALSE(RunPool(pairs, &again, pool, c.reverse)) << c.name;
    if (c.reverse) {
      for (int i = 0; i < kBlocks; i++) {
        EXPECT_EQ(ReadFile(FileOf(OldName(i))), "block " + std::to_string(i)) << c.name << i;
      }
    } else {
      ExpectMoved(kBlocks);
    }
    TearDown();
  }
}

// In two passes every block is linked before the one barrier that makes
// the new names durable, and every old name is removed after it and before
// a last barrier: two syncfs calls however many blocks and workers, or
// each changed directory synced once per pass. A pair whose link failed,
// whose block was moved before, or whose new name another file held keeps
// what it has; a block under both names (a rerun) loses its old name.
TEST_F(FastPathTest, TwoPassesLinkAllThenBarrierThenRemoveAllThenBarrier) {
  struct Case {
    const char* name;
    Barrier barrier;
    int64_t workers;
  } cases[] = {
      {"syncfs, one worker", Barrier::kSyncFs, 1},
      {"syncfs, four workers", Barrier::kSyncFs, 4},
      {"directory syncs, four workers", Barrier::kSyncDirs, 4},
  };
  constexpr int kBlocks = 300;
  for (const Case& c : cases) {
    SetUp();
    workers_ = static_cast<size_t>(c.workers);
    ConsoleCapture console;
    auto pairs = Fill(kBlocks, /*by_hand=*/true);
    // 1: both names, one file. 2: the new name holds other bytes. 3: moved
    // before. 4: its link fails.
    fs::create_directories(fs::path(FileOf(NewName(1))).parent_path());
    ASSERT_EQ(::link(FileOf(OldName(1)).c_str(), FileOf(NewName(1)).c_str()), 0);
    fs::create_directories(fs::path(FileOf(NewName(2))).parent_path());
    std::ofstream(FileOf(NewName(2)), std::ios::binary) << "stale";
    fs::create_directories(fs::path(FileOf(NewName(3))).parent_path());
    fs::rename(FileOf(OldName(3)), FileOf(NewName(3)));
    fs_.faults().FailOn(FsOp::kLink, "/" + OldName(4) + ".data", EIO);
    WorkerPool pool = Pool();
    pool.options.mover = MoverOptions{c.barrier, /*group=*/7};
    WorkerCounts counts;
    Error err = RunTwoPasses(pairs, &counts, pool);
    EXPECT_EQ(err, ErrWorkersFailed) << c.name << ": " << err.message();
    EXPECT_EQ(counts.handled, kBlocks - 2u) << c.name;
    EXPECT_EQ(counts.already, 1u) << c.name;
    EXPECT_EQ(counts.failed, 1u) << c.name;
    EXPECT_EQ(console.CountContaining("ERROR"), 1u) << c.name << console.text();
    EXPECT_TRUE(fs::exists(FileOf(OldName(4)))) << c.name;
    EXPECT_FALSE(fs::exists(FileOf(NewName(4)))) << c.name;
    for (int i = 0; i < kBlocks; i++) {
      if (i == 4) continue;
      EXPECT_FALSE(fs::exists(FileOf(OldName(i)))) << c.name << " " << i;
      EXPECT_EQ(ReadFile(FileOf(NewName(i))), "block " + std::to_string(i)) << c.name << " " << i;
    }
    // The order of the calls that succeeded.
    const auto calls = fs_.calls();
    std::vector<size_t> barriers;
    size_t last_link = 0, first_remove = calls.size(), last_remove = 0;
    std::set<std::string> synced_before_removes, changed_dirs;
    for (size_t i = 0; i < calls.size(); i++) {
      const auto& call = calls[i];
      if (!call.ok) continue;
      if (call.op == "link" || call.op == "rename") {
        last_link = i;
        changed_dirs.insert(fs::path(call.path2).parent_path().string());
      }
      if (call.op == "remove") {
        first_remove = std::min(first_remove, i);
        last_remove = i;
      }
      if (call.op == "syncfs" || call.op == "syncdir") {
        barriers.push_back(i);
        if (first_remove == calls.size()) synced_before_removes.insert(call.path);
      }
    }
    ASSERT_FALSE(barriers.empty()) << c.name;
    EXPECT_LT(last_link, barriers.front()) << c.name;
    EXPECT_LT(barriers.front(), first_remove) << c.name;
    EXPECT_LT(last_remove, barriers.back()) << c.name;
    if (c.barrier == Barrier::kSyncFs) {
      EXPECT_EQ(fs_.Count("syncfs"), 2u) << c.name;
      EXPECT_EQ(fs_.Count("syncdir"), 0u) << c.name;
    } else {
      EXPECT_EQ(fs_.Count("syncfs"), 0u) << c.name;
      for (const std::string& d : changed_dirs) {
        EXPECT_TRUE(synced_before_removes.contains(d)) << c.name << " " << d;
      }
    }
    TearDown();
  }
}

// A failed barrier is final in two passes too. After the first pass's:
// no old name is removed, and the rerun finishes. After the second's: the
// old names are gone (their new names were durable), the pool fails, and
// the rerun finds every block moved before.
TEST_F(FastPathTest, TwoPassesStopAtAFailedBarrier) {
  struct Case {
    const char* name;
    Barrier barrier;
    FsOp op;
    int nth;
    bool removed;  // whether the old names go
  } cases[] = {
      {"first syncfs", Barrier::kSyncFs, FsOp::kSyncFs, 1, false},
      {"second syncfs", Barrier::kSyncFs, FsOp::kSyncFs, 2, true},
      {"a directory sync of the first pass", Barrier::kSyncDirs, FsOp::kSyncDir, 2, false},
  };
  constexpr int kBlocks = 100;
  for (const Case& c : cases) {
    SetUp();
    workers_ = 4;
    ConsoleCapture console;
    auto pairs = Fill(kBlocks, /*by_hand=*/true);
    WorkerPool pool = Pool();
    pool.options.mover.barrier = c.barrier;
    fs_.faults().FailOn(c.op, "", EIO, c.nth);
    WorkerCounts counts;
    Error err = RunTwoPasses(pairs, &counts, pool);
    EXPECT_TRUE(Is(err, ErrSyncFailed)) << c.name << ": " << err.message();
    EXPECT_NE(err.message().find("input/output error"), std::string::npos) << c.name;
    EXPECT_EQ(console.CountContaining("ERROR: could not make the moved block files durable: "), 1u)
        << c.name << console.text();
    EXPECT_EQ(console.CountContaining("ERROR"), 1u) << c.name << console.text();
    EXPECT_EQ(fs_.Count("remove") > 0, c.removed) << c.name;
    for (int i = 0; i < kBlocks; i++) {
      EXPECT_EQ(fs::exists(FileOf(OldName(i))), !c.removed) << c.name << " " << i;
      EXPECT_TRUE(fs::exists(FileOf(NewName(i)))) << c.name << " " << i;
    }
    fs_.Reset();
    WorkerCounts again;
    EXPECT_FALSE(RunTwoPasses(pairs, &again, pool)) << c.name;
    ExpectMoved(kBlocks);
    EXPECT_EQ(again.already, c.removed ? static_cast<uint64_t>(kBlocks) : 0u) << c.name;
    TearDown();
  }
}

// A run stopped in either pass (killed: what it did stays as it is) is
// finished by the next: after the first pass every block has both names,
// after part of the second some have only their new one.
TEST_F(FastPathTest, TwoPassesRerunFinishesARunStoppedInEitherPass) {
  struct Case {
    const char* name;
    int linked;   // pairs the stopped run linked
    int removed;  // of those, pairs that lost their old names
  } cases[] = {
      {"in the first pass", 60, 0},
      {"between the passes", 200, 0},
      {"in the second pass", 200, 70},
  };
  constexpr int kBlocks = 200;
  for (const Case& c : cases) {
    SetUp();
    workers_ = 4;
    auto pairs = Fill(kBlocks, /*by_hand=*/true);
    WorkerPool pool = Pool();
    WorkerCounts stopped;
    const std::vector<Swap> linked(pairs.begin(), pairs.begin() + c.linked);
    ASSERT_FALSE(RunTwoPasses(linked, &stopped, pool, /*first_only=*/true)) << c.name;
    for (int i = 0; i < c.removed; i++) ASSERT_TRUE(fs::remove(FileOf(OldName(i)))) << i;
    ConsoleCapture console;
    WorkerCounts counts;
    EXPECT_FALSE(RunTwoPasses(pairs, &counts, pool)) << c.name;
    ExpectMoved(kBlocks);
    EXPECT_EQ(counts.handled, static_cast<uint64_t>(kBlocks - c.removed)) << c.name;
    EXPECT_EQ(counts.already, static_cast<uint64_t>(c.removed)) << c.name;
    EXPECT_EQ(console.CountContaining("ERROR"), 0u) << c.name << console.text();
    TearDown();
  }
}

// A killed reverse run can leave the movers' temporary names in shard
// directories; the next reverse run removes exactly those, durably, before
// it links anything, and says how many.
TEST_F(FastPathTest, ReverseRemovesTemporaryNamesLeftBefore) {
  for (bool fast : {true, false}) {
    SetUp();
    auto pairs = Fill(20, /*by_hand=*/true, /*under_new=*/true);
    const std::string shard = fs::path(FileOf(NewName(0))).parent_path().string();
    const std::string other = fs::path(FileOf(NewName(1))).parent_path().string();
    const std::vector<std::string> left = {shard + "/put-migration-0",
                                           shard + "/put-migration-17",
                                           other + "/put-migration-3"};
    for (const std::string& p : left) {
      ASSERT_EQ(::link(FileOf(NewName(0)).c_str(), p.c_str()), 0) << p;
    }
    // Names like them but not of the pattern stay.
    const std::vector<std::string> kept = {shard + "/put-migration-", shard + "/put-migration-1x",
                                           shard + "/put-42", shard + "/put-migration-7.data"};
    for (const std::string& p : kept) std::ofstream(p) << "x";
    WorkerCounts counts;
    workers_ = 4;
    WorkerPool pool = Pool();
    pool.options.direct_path = fast;
    ConsoleCapture run_console;
    ASSERT_FALSE(RunPool(pairs, &counts, pool, /*reverse=*/true));
    for (const std::string& p : left) EXPECT_FALSE(fs::exists(p)) << p;
    for (const std::string& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(run_console.Count("removed 3 temporary names that an interrupted run left in " +
                                Root()),
              1u)
        << run_console.text();
    // Removed and made durable before the first change to a block.
    const auto calls = fs_.calls();
    size_t last_remove = 0, synced = 0, first_change = calls.size();
    for (size_t i = 0; i < calls.size(); i++) {
      if (calls[i].op == "remove" && calls[i].path.find("put-migration-") != std::string::npos) {
        last_remove = i;
      }
      if (calls[i].op == "syncdir" && (calls[i].path == shard || calls[i].path == other)) {
        synced = std::max(synced, i);
      }
      if ((calls[i].op == "link" || calls[i].op == "rename") && first_change == calls.size()) {
        first_change = i;
      }
    }
    EXPECT_GT(synced, last_remove);
    if (fast) {
      EXPECT_LT(synced, first_change);
    }
    TearDown();
  }
}

// Reverse: both names stay, one file (or, without links, two files with the
// same bytes); the disk-usage figure grows as the store's own copies would
// make it grow.
TEST_F(FastPathTest, ReverseLinksKeepBothNamesAndCountDiskUsage) {
  struct Case {
    const char* name;
    bool fast;
    bool refuse;
  } cases[] = {{"generic copies", false, false},
               {"links", true, false},
               {"links refused", true, true}};
  int64_t want_du = -1;
  for (const Case& c : cases) {
    SetUp();
    ConsoleCapture console;
    auto pairs = Fill(20, /*by_hand=*/false, /*under_new=*/true);
    // One CID name exists with other bytes, one is the same file already.
    fs::create_directories(fs::path(FileOf(OldName(3))).parent_path());
    ASSERT_FALSE(store_->Put(Old(3), "stale bytes"));
    fs::create_directories(fs::path(FileOf(OldName(4))).parent_path());
    ASSERT_EQ(::link(FileOf(NewName(4)).c_str(), FileOf(OldName(4)).c_str()), 0);
    // For the same figure everywhere, the linked one counts as a put did.
    flat_->AccountAdded(NewKey("/" + OldName(4)), static_cast<int64_t>(std::string("block 4").size()));
    if (c.refuse) fs_.faults().FailOn(FsOp::kLink, "", EOPNOTSUPP, 1, -1);
    WorkerPool pool = Pool();
    pool.options.direct_path = c.fast;
    WorkerCounts counts;
    ASSERT_FALSE(RunPool(pairs, &counts, pool, /*reverse=*/true)) << c.name;
    EXPECT_EQ(counts.handled, 20u) << c.name;
    for (int i = 0; i < 20; i++) {
      const std::string want = "block " + std::to_string(i);
      EXPECT_EQ(ReadFile(FileOf(OldName(i))), want) << c.name << " " << i;
      EXPECT_EQ(ReadFile(FileOf(NewName(i))), want) << c.name << " " << i;
      if (c.fast && !c.refuse) {
        EXPECT_EQ(Inode(FileOf(OldName(i))), Inode(FileOf(NewName(i)))) << c.name << " " << i;
      }
    }
    if (c.fast) {
      EXPECT_EQ(fs_.Count("syncfs"), 1u) << c.name;
      // No stray temporary files in the shards.
      for (const auto& e : fs::recursive_directory_iterator(Root())) {
        EXPECT_EQ(e.path().filename().string().find("put-"), std::string::npos) << e.path();
      }
    }
    const int64_t du = flat_->DiskUsageBytes();
    if (want_du < 0) want_du = du;
    EXPECT_EQ(du, want_du) << c.name;
    // Same console lines as the generic reverse run, whatever the path.
    EXPECT_EQ(console.lines().size(), 2u) << c.name << console.text();
    EXPECT_EQ(console.CountEnding(" syncing after 20 objects migrated"), 2u) << c.name;
    TearDown();
  }
}

}  // namespace
}  // namespace nolt::migration
