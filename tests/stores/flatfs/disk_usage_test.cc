#include "stores/flatfs/disk_usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/faulty_filesystem.h"

#include "stores/flatfs/flatfs.h"
#include "stores/flatfs/testdir.h"

namespace nolt::flatfs {
namespace {

namespace fs = std::filesystem;

// The exact size of a tree: every entry's lstat size, directories included.
int64_t TreeSize(const std::string& dir) {
  struct stat st;
  EXPECT_EQ(::lstat(dir.c_str(), &st), 0);
  int64_t total = st.st_size;
  for (auto& e : fs::directory_iterator(dir)) {
    // is_directory follows symbolic links, so the second check keeps a link to a directory from
    // being descended into; it counts with its own lstat size instead.
    if (e.is_directory() && !e.is_symlink()) {
      // The recursive call starts with the subdirectory's own size, so adding that here too would
      // count it twice.
      total += TreeSize(e.path());
    } else {
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
      total += st.st_size;
    }
  }
  return total;
}

class DiskUsageTest : public TestDir {
 protected:
  void TearDown() override {
    DiskUsageFilesAverage = 2000;
    DiskUsageCalcTimeout = std::chrono::minutes(5);
    DiskUsageCheckpointDelay = std::chrono::seconds(2);
    DiskUsageLooked = nullptr;
    TestDir::TearDown();
  }
  // A store built by hand: SHARDING, an empty .temp and a few shards.
  void MakeStore(const std::string& rel) {
    fs::create_directories(Path(rel + "/.temp"));
    WriteFile(Path(rel + "/SHARDING"), "/repo/flatfs/shard/v1/next-to-last/2\n");
    for (const char* shard : {"AA", "AB", "ZZ"}) {
      fs::create_directories(Path(rel + "/" + shard));
      for (int i = 0; i < 5; i++) {
        WriteFile(Path(rel + "/" + shard + "/CIQ" + std::to_string(i) + shard[0] + shard[1] + "X.data"),
                  std::string(100 * i + 7, 'v'));
      }
    }
  }
  std::string Cache(const std::string& rel) { return ReadFile(Path(rel + "/diskUsage.cache")); }
};

TEST_F(DiskUsageTest, Labels) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"unknown", "initial-exact", "unknown"},
      {"initial-exact", "initial-timed-out", "initial-timed-out"},
      {"initial-approximate", "initial-timed-out", "initial-timed-out"},
      {"initial-exact", "initial-approximate", "initial-approximate"},
      {"initial-exact", "initial-exact", "initial-exact"},
      {"", "initial-exact", "initial-exact"},
      {"initial-exact", "", "initial-exact"},
      {"odd", "initial-exact", "unknown"},
  };
  // The less exact label wins, in the order exact, approximate, timed-out, unknown. An empty label
  // gives way to the other one, and an unrecognised one such as "odd" turns the result into
  // unknown.
  for (const Case& c : cases) EXPECT_EQ(CombineAccuracy(c.a, c.b), c.want) << c.a << "+" << c.b;
  EXPECT_EQ(DurationText(std::chrono::minutes(5)), "5m0s");
  EXPECT_EQ(DurationText(std::chrono::milliseconds(1500)), "1.5s");
  // The zero minutes stay in the text between hours and seconds.
  EXPECT_EQ(DurationText(std::chrono::hours(1) + std::chrono::seconds(2)), "1h0m2s");
  EXPECT_EQ(DurationText(std::chrono::milliseconds(300)), "300ms");
}

TEST_F(DiskUsageTest, ExactMeasurementAtOpen) {
  MakeStore("s");
  // Measured before Open, which adds the cache file to the same tree and would make the expected
  // size too large.
  const int64_t want = TreeSize(Path("s"));
  std::shared_ptr<Datastore> ds;
  ASSERT_TRUE(Open(Path("s"), false, &ds).ok());
  EXPECT_EQ(ds->DiskUsageBytes(), want);
  EXPECT_EQ(ds->Accuracy(), "initial-exact");
  EXPECT_EQ(Cache("s"), "{\"diskUsage\":" + std::to_string(want) +
                            ",\"accuracy\":\"initial-exact\"}\n");
  uint64_t du = 0;
  ASSERT_TRUE(ds->DiskUsage(&du).ok());
  EXPECT_EQ(du, static_cast<uint64_t>(want));
}

TEST_F(DiskUsageTest, CacheFileIsUsedUnlessNotPositive) {
  MakeStore("s");
  // 4242 is far from what a measurement would give, so seeing it after Open shows that the cached
  // figure was used. Its label is carried along and both survive Close.
  WriteFile(Path("s/diskUsage.cache"), "{\"diskUsage\":4242,\"accuracy\":\"unknown\"}\n");
  std::shared_ptr<Datastore> ds;
  ASSERT_TRUE(Open(Path("s"), false, &ds).ok());
  EXPECT_EQ(ds->DiskUsageBytes(), 4242);
  EXPECT_EQ(ds->Accuracy(), "unknown");
  EXPECT_FALSE(ds->Close());
  EXPECT_EQ(Cache("s"), "{\"diskUsage\":4242,\"accuracy\":\"unknown\"}\n");

  for (const char* bad : {"{\"diskUsage\":0,\"accuracy\":\"initial-exact\"}", "not json",
                          "{\"diskUsage\":-5}"}) {
    WriteFile(Path("s/diskUsage.cache"), bad);
    ASSERT_TRUE(Open(Path("s"), false, &ds).ok());
    // The values alone hold 3105 bytes, so a fresh measurement passes this bound, while the
    // figures 0 and -5 from the bad cache files don't.
    EXPECT_GT(ds->DiskUsageBytes(), 1000) << bad;
    EXPECT_EQ(ds->Accuracy(), "initial-exact") << bad;
    EXPECT_FALSE(ds->Close());
  }
}

TEST_F(DiskUsageTest, SampledDirectoryIsApproximate) {
  fs::create_directories(Path("big"));
  for (int i = 0; i < 2000; i++) WriteFile(Path("big/f" + std::to_string(i)), "0123456789");
  int64_t size = 0;
  std::string label;
  ASSERT_TRUE(FolderSize(Path(), std::chrono::steady_clock::now() + std::chrono::minutes(1),
                         &size, &label)
                  .ok());
  EXPECT_EQ(label, "initial-approximate");  // exactly 2000 entries
  EXPECT_EQ(size, TreeSize(Path()));        // same-sized files estimate exactly
  // Zero turns sampling off, so the same 2000 files are now measured exactly.
  DiskUsageFilesAverage = 0;
  ASSERT_TRUE(FolderSize(Path(), std::chrono::steady_clock::now() + std::chrono::minutes(1),
                         &size, &label)
                  .ok());
  EXPECT_EQ(label, "initial-exact");
  DiskUsageFilesAverage = 100;
  // One file of 1 MiB among 2000 files of ten bytes makes an estimate from a sample unpredictable,
  // so just the label is checked below.
  WriteFile(Path("big/huge"), std::string(1 << 20, 'h'));
  ASSERT_TRUE(FolderSize(Path("big"), std::chrono::steady_clock::now() + std::chrono::minutes(1),
                         &size, &label)
                  .ok());
  EXPECT_EQ(label, "initial-approximate");
}

// A store with everything a real one collects: odd files at the root and
// in shards, a temporary file, an empty shard, a nested directory, a
// symbolic link (counted as itself, not followed) and a file of size 0.
// Several threads must give the one-thread figure and label, and tell of
// every entry once.
TEST_F(DiskUsageTest, ThreadsGiveTheOneThreadFigure) {
  MakeStore("s");
  WriteFile(Path("s/.temp/temp-123"), std::string(333, 't'));
  WriteFile(Path("s/README"), "odd file at the root\n");
  WriteFile(Path("s/AA/notes.txt"), std::string(4097, 'n'));
  WriteFile(Path("s/AB/empty.data"), "");
  fs::create_directories(Path("s/EMPTY"));
  fs::create_directories(Path("s/ZZ/deeper/deepest"));
  WriteFile(Path("s/ZZ/deeper/x.data"), std::string(12345, 'x'));
  WriteFile(Path("s/ZZ/deeper/deepest/y.data"), std::string(54321, 'y'));
  fs::create_symlink(Path("s/ZZ"), Path("s/link-to-ZZ"));
  size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(Path("s")); it != fs::end(it); ++it) entries++;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int average : {2000, 0}) {
    DiskUsageFilesAverage = average;
    int64_t one = 0;
    std::string one_label;
    ASSERT_TRUE(FolderSize(Path("s"), deadline, &one, &one_label).ok());
    EXPECT_EQ(one, TreeSize(Path("s")));
    EXPECT_EQ(one_label, "initial-exact");
    for (int threads : {2, 3, 8, 64}) {
      std::atomic<uint64_t> told{0};
      int64_t size = 0;
      std::string label;
      ASSERT_TRUE(FolderSize(Path("s"), deadline, &size, &label, PosixFileSystem(), threads,
                             [&](uint64_t n) { told += n; })
                      .ok());
      EXPECT_EQ(size, one) << threads << " threads, average " << average;
      EXPECT_EQ(label, one_label) << threads << " threads, average " << average;
      EXPECT_EQ(told.load(), entries) << threads << " threads, average " << average;
    }
  }

  // Through the store's open, with the threads its options ask for (the
  // open sweeps the temporary file away first; a store opened before
  // leaves its cache file, removed for the next open to measure again).
  fs::remove(Path("s/.temp/temp-123"));
  entries--;
  DiskUsageFilesAverage = 2000;
  const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  const struct {
    int asked, measuring;
  } opens[] = {{1, 1}, {8, 8}, {3, 3}, {0, cores}, {-1, cores}};
  for (const auto& o : opens) {
    fs::remove(Path("s/diskUsage.cache"));
    std::atomic<uint64_t> told{0};
    DiskUsageLooked = [&](uint64_t n) { told += n; };
    const int64_t want = TreeSize(Path("s"));
    Options opts;
    opts.create = false;
    opts.disk_usage_threads = o.asked;
    std::shared_ptr<Datastore> ds;
    ASSERT_TRUE(Open(Path("s"), opts, &ds).ok());
    EXPECT_EQ(ds->TEST_tracker().threads(), o.measuring) << o.asked << " asked";
    EXPECT_EQ(ds->DiskUsageBytes(), want) << o.asked << " asked";
    EXPECT_EQ(ds->Accuracy(), "initial-exact") << o.asked << " asked";
    EXPECT_EQ(told.load(), entries) << o.asked << " asked";
    EXPECT_FALSE(ds->Close());
  }
}

// The sample at the top is the same whichever thread takes which entry:
// the first `average` names of the shuffle, extended to the rest; and a
// top directory of exactly `average` names is approximate, as it is for
// one thread. Same-sized files make the estimate exact.
TEST_F(DiskUsageTest, ThreadsSampleTheTopDirectoryAlike) {
  for (int i = 0; i < 300; i++) WriteFile(Path("f" + std::to_string(i)), "0123456789");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const struct {
    int average;
    const char* label;
  } cases[] = {{100, "initial-approximate"}, {300, "initial-approximate"},
               {301, "initial-exact"}, {0, "initial-exact"}};
  for (const auto& c : cases) {
    DiskUsageFilesAverage = c.average;
    for (int threads : {1, 8}) {
      int64_t size = 0;
      std::string label;
      ASSERT_TRUE(FolderSize(Path(), deadline, &size, &label, PosixFileSystem(), threads).ok());
      EXPECT_EQ(size, TreeSize(Path())) << c.average << ", " << threads << " threads";
      EXPECT_EQ(label, c.label) << c.average << ", " << threads << " threads";
    }
  }
}

// A failure anywhere below the top fails the whole measurement, with the
// file system's error, for any number of threads; a deadline already
// passed leaves only the top directory's own size, timed out.
TEST_F(DiskUsageTest, ThreadsReportFailuresAndDeadlines) {
  MakeStore("s");
  for (int threads : {1, 8}) {
    FaultyFileSystem faulty;
    faulty.FailOn(FsOp::kStat, "/AB/CIQ3", EACCES);
    int64_t size = 0;
    std::string label;
    Error err = FolderSize(Path("s"), std::chrono::steady_clock::now() + std::chrono::minutes(1),
                           &size, &label, faulty, threads);
    EXPECT_FALSE(err.ok()) << threads << " threads";
    EXPECT_NE(err.message().find("CIQ3ABX.data"), std::string::npos) << err.message();

    faulty.ClearFailures();
    faulty.FailOn(FsOp::kReadDir, "/ZZ", EIO);
    err = FolderSize(Path("s"), std::chrono::steady_clock::now() + std::chrono::minutes(1), &size,
                     &label, faulty, threads);
    EXPECT_FALSE(err.ok()) << threads << " threads";

    struct stat st;
    ASSERT_EQ(::lstat(Path("s").c_str(), &st), 0);
    ASSERT_TRUE(FolderSize(Path("s"), std::chrono::steady_clock::now() - std::chrono::seconds(1),
                           &size, &label, PosixFileSystem(), threads)
                    .ok());
    EXPECT_EQ(label, "initial-timed-out") << threads << " threads";
    EXPECT_EQ(size, st.st_size) << threads << " threads";
  }
}

TEST_F(DiskUsageTest, TimedOutMeasurementWarns) {
  MakeStore("s");
  // With no time allowed, the deadline has passed as soon as the measurement starts.
  DiskUsageCalcTimeout = std::chrono::nanoseconds(0);
  ::testing::internal::CaptureStdout();
  std::shared_ptr<Datastore> ds;
  Error err = Open(Path("s"), false, &ds);
  // Ends the capture before the first assertion, since a fatal failure would otherwise return with
  // stdout still redirected.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.message();
  struct stat st;
  ASSERT_EQ(::stat(Path("s").c_str(), &st), 0);
  EXPECT_EQ(ds->Accuracy(), "initial-timed-out");
  EXPECT_EQ(out, "WARN: It took to long to calculate the datastore size\n"
                 "WARN: The total size (" + std::to_string(ds->DiskUsageBytes()) +
                 ") is an estimation. You can fix errors by\n"
                 "WARN: replacing the " + Path("s/diskUsage.cache") +
                 " file with the right disk usage in bytes and\n"
                 "WARN: re-opening the datastore\n");
  // Only the root's own size (taken before the cache file was added).
  EXPECT_LE(ds->DiskUsageBytes(), st.st_size);
  // The figure has to be positive even after a timeout, because a cached value of zero or less is
  // ignored at the next open.
  EXPECT_GT(ds->DiskUsageBytes(), 0);
}

// Small changes wait for the checkpoint timer, big ones are written at
// once, and Close leaves the final figure. The timer is fired by hand.
TEST_F(DiskUsageTest, Checkpoints) {
  MakeStore("s");
  // A round million makes the 1% limit easy to follow: it is 10000 bytes here, so the 1000-byte
  // put below stays under it.
  WriteFile(Path("s/diskUsage.cache"), "{\"diskUsage\":1000000,\"accuracy\":\"initial-exact\"}\n");
  DiskUsageCheckpointDelay = std::chrono::hours(1);  // fires only when asked
  std::shared_ptr<Datastore> ds;
  ASSERT_TRUE(Open(Path("s"), false, &ds).ok());
  // Refers into the datastore, so it can be used only while ds is alive.
  DiskUsageTracker& task = ds->TEST_tracker();
  auto text = [](int64_t du) {
    return "{\"diskUsage\":" + std::to_string(du) + ",\"accuracy\":\"initial-exact\"}\n";
  };
  // The task's timer starts armed at 0 and fires first, with nothing to write.
  task.TEST_WaitIdle();
  EXPECT_EQ(Cache("s"), text(1000000));
  // Into the existing shard AB: only the value's size changes the total.
  ASSERT_TRUE(ds->Put(RawKey("/CIQSMALLABX"), std::string(1000, 's')).ok());
  EXPECT_EQ(ds->DiskUsageBytes(), 1001000);
  task.TEST_WaitIdle();
  EXPECT_EQ(Cache("s"), text(1000000)) << "a change under 1% waits for the timer";
  task.TEST_FireTimer();
  task.TEST_WaitIdle();
  EXPECT_EQ(Cache("s"), text(1001000));

  // The saved figure is now 1001000 and 1% of it is 10010. These 20020 bytes are 2%, so the cache
  // is rewritten without firing the timer.
  ASSERT_TRUE(ds->Put(RawKey("/CIQLARGEABX"), std::string(20020, 'l')).ok());
  task.TEST_WaitIdle();
  EXPECT_EQ(Cache("s"), text(1021020)) << "a change over 1% is written at once";

  // Removing 1000 bytes is again under 1%, so the new total of 1020020 reaches the file through
  // Close and not through a checkpoint of its own.
  ASSERT_TRUE(ds->Delete(RawKey("/CIQSMALLABX")).ok());
  EXPECT_FALSE(ds->Close());
  EXPECT_EQ(Cache("s"), text(1020020));
  EXPECT_TRUE(fs::is_empty(Path("s/.temp")));
}

}  // namespace
}  // namespace nolt::flatfs
