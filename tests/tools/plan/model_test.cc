// The plan's model on given samples, and the plan file a run reads back.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/filesystem.h"
#include "tools/plan/model.h"
#include "tools/plan/plan_file.h"

namespace nolt::plan {
namespace {

// A phase that is not listed reads as 0, so an expected 0 holds both for a missing phase and for
// one that costs nothing.
double Phase(const Estimate& e, const std::string& name) {
  for (const PhaseEstimate& p : e.phases) {
    if (p.name == name) return p.seconds;
  }
  return 0;
}

TEST(PerOpTest, InterpolatesInOneOverWorkers) {
  // The fields are the seconds per operation with one thread, the seconds with many, and how many
  // threads that was. Counts outside the measured range take the nearer end: 0 workers cost as
  // much as 1, and 16 as much as 8.
  const OpCost c{8e-6, 2e-6, 8};
  struct Case {
    int workers;
    double want;
  } cases[] = {
      {1, 8e-6}, {0, 8e-6}, {8, 2e-6}, {16, 2e-6},
      // 1/4 lies at (1/4 - 1/8) / (1 - 1/8) = 1/7 of the way from n to 1.
      {4, 2e-6 + 6e-6 / 7},
  };
  for (const Case& k : cases) EXPECT_NEAR(PerOp(c, k.workers), k.want, 1e-12) << k.workers;
  // Measured with one thread only: the same figure for every count.
  EXPECT_EQ(PerOp(OpCost{5e-6, 0, 1}, 8), 5e-6);
}

// Round figures in seconds, so that expected values can be worked out by hand. The costs of stat,
// lookup and read_block each fall to a quarter at 8 threads, the factor 0.25 that the listing
// terms use at 8 workers.
Costs Sample() {
  Costs c;
  c.readdir_entry = {1e-6, 1e-6, 1};
  c.link = {10e-6, 2e-6, 8};
  c.unlink = {6e-6, 1e-6, 8};
  c.stat = {4e-6, 1e-6, 8};
  c.lookup = {2e-6, 0.5e-6, 8};
  c.read_block = {20e-6, 5e-6, 8};
  c.syncfs_base = 0.01;
  c.syncfs_per_dir = 1e-4;
  c.write_byte = 1e-9;
  c.fsync = 0.005;
  c.backup_line = 1e-6;
  c.generic_key = {30e-6, 10e-6, 8};
  c.generic_delete = {12e-6, 4e-6, 8};
  c.generic_commit = 0.02;
  c.open = 0.1;
  c.version = 0.004;
  c.size_entry = {5e-6, 2e-6, 8};
  return c;
}

TEST(EstimateRunTest, PhasesOnGivenSamples) {
  const Costs c = Sample();
  StoreWork flat;
  // A direct store's keys are expected under link and unlink, one lookup and one link each. The
  // keys of the other store are expected under generic, where the cost has a part per key and a
  // part per commit.
  flat.direct = true;
  flat.entries = 1'000'000;
  flat.shard_dirs = 1024;
  flat.keys = 800'000;
  flat.list_entry = 1e-6;
  StoreWork level;
  level.entries = 1000;
  level.list_entry = 1e-6;
  level.keys = 1000;
  // The commits' cost is expected as a share split over the workers plus one more: (3 / 1 + 1) *
  // 0.02 = 0.08 s with one worker, (3 / 8 + 1) * 0.02 = 0.0275 s with eight.
  level.value_bytes = 250 << 20;  // 250 MiB: three commits of 100 MiB
  Work fwd;
  fwd.stores = {flat, level};
  // One line for each key of both stores, 800,000 + 1,000, at 70 bytes a line. The forward run
  // writes 56,070,000 bytes and syncs once: 0.05607 + 0.005 s. The reverse run pays per line read
  // instead, 0.801 s.
  fwd.backup_lines = 801'000;
  fwd.backup_bytes = 801'000 * 70;
  Work rev = fwd;
  rev.reverse = true;
  rev.sweep = true;
  // The walk reads each reachable block at the many-thread cost, 900,000 * 5 us = 4.5 s, and adds
  // 4 us for each version 1 block, 2.8 s, which makes 7.3 s.
  rev.reachable = 900'000;
  rev.reachable_version1 = 700'000;
  // Cached directories list at a quarter of the cold cost. The difference, 0.75 us an entry or
  // 0.75 s in all, is what the reverse links pay for reading the directories cold.
  rev.stores[0].list_entry_warm = 0.25e-6;
  // Few blocks reachable: the presence filter's listing of every block
  // file outlasts the walk.
  Work rev_few = rev;
  // The walk now takes 1000 * 5 us + 500 * 4 us = 0.007 s against 0.25 s for the warm listing. The
  // longer of the two is the expected sweep, so they are taken to run side by side.
  rev_few.reachable = 1000;
  rev_few.reachable_version1 = 500;
  // An earlier reverse run finished: no walk, no listing.
  Work rev_no_walk = rev;
  rev_no_walk.sweep = false;
  Work rev_sized = rev;
  // Measuring the size has already read the directories, so the cold 0.75 s drops out and the
  // links cost 9.6 s alone.
  rev_sized.stores[0].measure_size = true;
  Work sized = fwd;
  sized.stores[0].measure_size = true;
  // With the size measured first, the scan lists the flat store at this warm cost, 0.1 s instead
  // of 1 s. The measurement itself is charged to open, at the 8-thread cost of 2 us an entry even
  // with one worker.
  sized.stores[0].list_entry_warm = 0.1e-6;

  struct Case {
    const char* what;
    // A reference to one of the locals above, which have to outlive the table. A row lists only
    // the phases it wants to pin down; the others are covered by the sums.
    const Work& work;
    int workers;
    std::vector<std::pair<const char*, double>> phases;
  } cases[] = {
      {"forward, 1 worker", fwd, 1,
       {{"open", 0.1},
        {"scan", 1.0 + 1000 * 1e-6},
        {"link", 800'000 * (2e-6 + 10e-6)},
        {"unlink", 4.8},
        {"link_sync", 0.01 + 1024 * 1e-4},
        {"unlink_sync", 0.01 + 1024 * 1e-4},
        {"backup", 801'000 * 70 * 1e-9 + 0.005},
        {"generic", 1000 * (30e-6 + 12e-6) + (3.0 / 1 + 1) * 0.02},
        {"version", 0.004}}},
      {"forward, 8 workers", fwd, 8,
       {{"scan", (1.0 + 1000 * 1e-6) * 0.25},  // reads 4 times faster on 8 threads
        {"link", 800'000 * (0.5e-6 + 2e-6)},
        {"unlink", 0.8},
        {"generic", 1000 * (10e-6 + 4e-6) + (3.0 / 8 + 1) * 0.02}}},
      {"forward without diskUsage.cache: size measured with 8 threads at 1 worker", sized, 1,
       {{"open", 0.1 + 1'000'000 * 2e-6},
        // ... after which the scan reads its directories from the cache.
        {"scan", 1'000'000 * 0.1e-6 + 1000 * 1e-6}}},
      {"reverse, 1 worker", rev, 1,
       {{"scan", 0},
        {"backup", 801'000 * 1e-6},
        // A stat and a link per key, and the directories read cold.
        {"link", 800'000 * (2e-6 + 10e-6) + 1'000'000 * 0.75e-6},
        {"unlink", 0},
        {"sweep", 900'000 * 5e-6 + 700'000 * 4e-6},  // the walk's 32 readers
        {"link_sync", 0.01 + 1024 * 1e-4},
        {"unlink_sync", 0},
        // The keys kept: no delete.
        {"generic", 1000 * 30e-6 + (3.0 / 1 + 1) * 0.02}}},
      {"reverse, 8 workers", rev, 8,
       {{"link", 800'000 * (0.5e-6 + 2e-6) + 1'000'000 * 0.75e-6 * 0.25},
        {"generic", 1000 * 10e-6 + (3.0 / 8 + 1) * 0.02}}},
      {"reverse, few blocks reachable", rev_few, 1, {{"sweep", 1'000'000 * 0.25e-6}}},
      {"reverse without a walk", rev_no_walk, 1, {{"sweep", 0}}},
      {"reverse without diskUsage.cache: the size measurement read the directories", rev_sized,
       1, {{"link", 800'000 * (2e-6 + 10e-6)}}},
  };
  for (const Case& k : cases) {
    const Estimate e = EstimateRun(k.work, c, k.workers);
    double sum = 0;
    for (const PhaseEstimate& p : e.phases) sum += p.seconds;
    EXPECT_NEAR(e.seconds, sum, 1e-9) << k.what;
    // The grouped figures must reach the same total as the phases, so a phase that is in the list
    // but in no group shows up here.
    EXPECT_NEAR(e.open + e.scan + e.moves + e.sweep + e.version, e.seconds, 1e-9) << k.what;
    for (const auto& [name, want] : k.phases) {
      // The first part of the tolerance serves an expected 0, where a relative one would allow
      // nothing; the second grows with the value.
      EXPECT_NEAR(Phase(e, name), want, 1e-9 + want * 1e-9) << k.what << ": " << name;
    }
  }
}

TEST(AmortisedLookupTest, ColdCostFallsAsAPowerOfTheLookups) {
  // 256 lookups at 19 us, 4096 at 10 us, 1 us once cached: the cost above
  // the cached one halves over 16 times the lookups (exponent 1/4).
  const LookupSample falling{256, 256 * 19e-6, 4096, 4096 * 10e-6, 1e-6};
  struct Case {
    const char* what;
    LookupSample sample;
    uint64_t files;
    // Beyond the sample only the part above the cached cost falls. For 65,536 files, 16 times the
    // sample, 9 us halves to 4.5 and the result is 5.5 us. In the steep case 1000 us falls to 10
    // over a doubling, an exponent above 6; held at 1, the next doubling gives 10 / 2 = 5 us more
    // than the cached cost.
    double want;
  } cases[] = {
      {"16 times the sample again", falling, 65536, 1e-6 + 9e-6 / 2},
      {"256 times", falling, 1 << 20, 1e-6 + 9e-6 / 4},
      {"within the sample: its own mean", falling, 1000, 10e-6},
      {"cached throughout: the cached cost", {256, 256 * 1e-6, 4096, 4096 * 1e-6, 1e-6}, 1 << 20,
       1e-6},
      {"a later part dearer than the first: no fall",
       {256, 256 * 5e-6, 4096, 4096 * 9e-6, 1e-6}, 1 << 20, 9e-6},
      {"a fall steeper than one over the lookups: held at one",
       {256, 256 * 1001e-6, 512, 512 * 11e-6, 1e-6}, 1024, 1e-6 + 10e-6 / 2},
      {"too few lookups to fit", {0, 0, 100, 100 * 7e-6, 1e-6}, 1 << 20, 7e-6},
      {"no lookups", {}, 1 << 20, 0},
  };
  for (const Case& k : cases) {
    EXPECT_NEAR(AmortisedLookup(k.sample, k.files), k.want, 1e-12) << k.what;
  }
}

TEST(AmortisedLookupTest, FloorStaysWhileTheRestFalls) {
  // 19 and 10 us a lookup, 1 us cached, and 4 us of every cold lookup
  // that does not fall (the inode built in memory): the rest falls from
  // 14 to 5 us over 16 times the lookups, and on at that rate.
  const LookupSample s{256, 256 * 19e-6, 4096, 4096 * 10e-6, 1e-6, 4e-6};
  // About 0.37. At 16 times the sample the falling 5 us shrinks by the same 5/14 as within it, to
  // about 1.79 us, and the cached 1 us and the floor of 4 us stay, so the result is about 6.79 us.
  const double exponent = std::log(14e-6 / 5e-6) / std::log(16.0);
  struct Case {
    const char* what;
    LookupSample sample;
    uint64_t files;
    double want;
  } cases[] = {
      {"far beyond the sample: the floor remains", s, 1 << 30,
       5e-6 + 5e-6 * std::pow(1 << 18, -exponent)},
      {"16 times the sample", s, 65536, 5e-6 + 5e-6 * std::pow(16.0, -exponent)},
      {"within the sample: its own mean", s, 1000, 10e-6},
      {"a floor above the sample's mean is held at it",
       {256, 256 * 19e-6, 4096, 4096 * 10e-6, 1e-6, 30e-6}, 1 << 20, 10e-6},
  };
  for (const Case& k : cases) {
    EXPECT_NEAR(AmortisedLookup(k.sample, k.files), k.want, 1e-12) << k.what;
  }
}

TEST(ColdLookupThreadGainTest, FromTheThreadsColdAndCachedLookups) {
  // One thread: 10 us a lookup over the sample, 2 us cached (8 us cold).
  LookupSample s{256, 256 * 12e-6, 4096, 4096 * 10e-6, 2e-6};
  s.threads = 8;
  s.many = 8192;
  struct Case {
    const char* what;
    double many_cold, many_warm;  // seconds per lookup of the whole
    // The cold part per lookup with the threads over the cold part with one: (2 - 0.4) / (10 - 2)
    // = 0.2. The second row would give (12 - 2) / 8 = 1.25 and is held at 1, so threads never
    // count as a loss.
    double want;
  } cases[] = {
      {"threads: 2 us cold of which 0.4 cached", 2e-6, 0.4e-6, 0.2},
      {"threads no faster: no gain", 12e-6, 2e-6, 1},
      {"threads' sample cached throughout", 0.4e-6, 0.4e-6, 0},
  };
  for (const Case& k : cases) {
    LookupSample t = s;
    // The table gives seconds per lookup, but the sample holds totals over its 8192 lookups.
    t.many_seconds = k.many_cold * 8192;
    t.many_warm_seconds = k.many_warm * 8192;
    EXPECT_NEAR(ColdLookupThreadGain(t), k.want, 1e-12) << k.what;
  }
  LookupSample no_threads = s;
  no_threads.many = 0;
  // -1 says that no gain could be measured. It has to be told apart from 0, which is a real result
  // in the last row above.
  EXPECT_EQ(ColdLookupThreadGain(no_threads), -1);
  // Cached as found: nothing cold to take a gain from.
  LookupSample cached{256, 256 * 2e-6, 4096, 4096 * 2e-6, 2e-6};
  cached.threads = 8;
  cached.many = 8192;
  cached.many_seconds = cached.many_warm_seconds = 8192 * 0.4e-6;
  // One thread's cold part is 2 - 2 = 0 here, so the ratio has no divisor and the answer is -1
  // again.
  EXPECT_EQ(ColdLookupThreadGain(cached), -1);
}

// The samples with a lookup of 6 us of which 4 cold (1.5 and 1 us of
// the whole with 8 threads).
Costs ColdSample() {
  Costs c = Sample();
  c.lookup = {6e-6, 1.5e-6, 8};
  c.lookup_cold = {4e-6, 1e-6, 8};
  return c;
}

// A flat-file store of 1,000,000 entries, 800,000 of them to move.
StoreWork FlatStore(double list_entry, double list_entry_warm) {
  StoreWork flat;
  flat.direct = true;
  flat.entries = 1'000'000;
  flat.shard_dirs = 1024;
  flat.keys = 800'000;
  flat.list_entry = list_entry;
  flat.list_entry_warm = list_entry_warm;
  return flat;
}

TEST(EstimateRunTest, ReverseColdReadsWaitInTheBusyWorkersOnly) {
  const Costs c = ColdSample();
  StoreWork flat = FlatStore(3e-6, 1e-6);
  flat.dir_bytes = 4096ull * 40'000;
  Work rev;
  rev.reverse = true;
  rev.stores = {flat};
  rev.backup_lines = 800'000;
  // With all 8 workers a key costs a 1.5 us lookup and a 2 us link, 2.8 s for the 800,000.
  const double links = 800'000 * (1.5e-6 + 2e-6);
  // 8 workers, 2 of them busy: the cold part at 2, the rest at 8.
  const double at2 = PerOp(c.lookup_cold, 2);
  const double gain2 = at2 / 4e-6;
  struct Case {
    const char* what;
    // Pairs of a worker count and how many of those workers are busy. A pair applies to its own
    // count only, so one for 16 changes nothing at 8.
    std::vector<std::pair<int, double>> busy;
    double dir_block_read;
    double want_link;
  } cases[] = {
      {"all busy, directories as listed", {}, 0, links + 1'000'000 * 2e-6 * (1e-6 / 4e-6)},
      {"two busy, directories as listed", {{8, 2}},
       0, links + 800'000 * (at2 - 1e-6) + 1'000'000 * 2e-6 * gain2},
      {"two busy, blocks read at random", {{8, 2}},
       50e-6, links + 800'000 * (at2 - 1e-6) + 40'000 * 50e-6 * gain2},
      {"a count not replayed keeps all busy", {{16, 2}}, 0,
       links + 1'000'000 * 2e-6 * (1e-6 / 4e-6)},
  };
  for (const Case& k : cases) {
    Work w = rev;
    w.busy_workers = k.busy;
    w.stores[0].dir_block_read = k.dir_block_read;
    EXPECT_NEAR(Phase(EstimateRun(w, c, 8), "link"), k.want_link, 1e-9) << k.what;
  }
  EXPECT_EQ(BusyWorkers(rev, 8), 8);
  Work over = rev;
  over.busy_workers = {{8, 12}};
  // A recorded 12 busy out of 8 is held at 8, as there cannot be more busy workers than workers.
  EXPECT_EQ(BusyWorkers(over, 8), 8);
}

TEST(EstimateRunTest, LookupsTheSizeMeasurementMadeFindTheFilesCached) {
  const Costs c = ColdSample();
  Work fwd;
  fwd.stores = {FlatStore(1e-6, 1e-6)};
  struct Case {
    const char* what;
    bool measure_size;
    // The part of the files whose lookup the size measurement already made. Each saves the cold 4
    // us, so a share of 0.2 lowers the mean lookup from 6 to 5.2 us. Without a measurement the
    // share has no effect, as the first row shows.
    double share;
    double want_link;  // 1 worker
  } cases[] = {
      {"cache present: every lookup as found", false, 1, 800'000 * (6e-6 + 10e-6)},
      {"size measured, every file looked up", true, 1, 800'000 * (2e-6 + 10e-6)},
      {"size measured, a fifth looked up", true, 0.2, 800'000 * (6e-6 - 0.8e-6 + 10e-6)},
  };
  for (const Case& k : cases) {
    Work w = fwd;
    w.stores[0].measure_size = k.measure_size;
    w.stores[0].size_lookup_share = k.share;
    EXPECT_NEAR(Phase(EstimateRun(w, c, 1), "link"), k.want_link, 1e-9) << k.what;
  }
}

TEST(EstimateRunTest, JournalRewritesLargeDirectoriesEachCommit) {
  Costs c = Sample();
  c.journal_write_byte = 1e-9;
  c.commit_interval = 5;
  StoreWork flat;
  flat.direct = true;
  flat.entries = 1'000'000;
  flat.shard_dirs = 1024;
  flat.keys = 800'000;
  flat.dir_bytes = 100'000 * 4096;  // 100,000 directory blocks
  Work fwd;
  fwd.stores = {flat};
  Work rev = fwd;
  rev.reverse = true;
  // Two writes (journal, then in place) of the blocks changed per commit.
  auto journal = [](double pass, double blocks, double ops_per_commit) {
    const double commits = std::max(1.0, pass / 5);
    return commits * 2 * (1 - std::exp(-ops_per_commit / blocks)) * blocks * 4096 * 1e-9;
  };
  const double links1 = 800'000 * 12e-6;  // 9.6 s: commits every 5 s
  const double unlinks1 = 800'000 * 6e-6;  // 4.8 s: one commit
  const double links8 = 800'000 * 2.5e-6;
  struct Case {
    const char* what;
    const Work& work;
    int workers;
    const char* phase;
    double want;
  } cases[] = {
      // Forward: the directories grow by a name per key, half of it on
      // average over the links.
      {"forward links", fwd, 1, "link", links1 + journal(links1, 140'000, 800'000 * 5 / links1)},
      {"forward unlinks, shorter than a commit interval", fwd, 1, "unlink",
       unlinks1 + journal(unlinks1, 180'000, 800'000)},
      {"forward links, 8 workers", fwd, 8, "link", links8 + journal(links8, 140'000, 800'000)},
      // Reverse: the names fit the room the forward run left.
      {"reverse links", rev, 1, "link",
       links1 + journal(links1, 100'000, 800'000 * 5 / links1)},
  };
  for (const Case& k : cases) {
    EXPECT_NEAR(Phase(EstimateRun(k.work, c, k.workers), k.phase), k.want, 1e-9) << k.what;
  }
  // Not measured (small directories): no such term.
  c.journal_write_byte = 0;
  EXPECT_NEAR(Phase(EstimateRun(fwd, c, 1), "link"), links1, 1e-9);
}

TEST(EstimateRunTest, NothingToMoveIsFixedCostsOnly) {
  Work w;
  StoreWork s;
  s.direct = true;
  s.entries = 10;
  // Directories exist but no key moves, so the syncs and the backup must come out as 0 instead of
  // charging their fixed parts. What remains is opening, listing ten entries and writing the
  // version.
  s.shard_dirs = 4;
  s.list_entry = 1e-6;
  w.stores = {s};
  const Estimate e = EstimateRun(w, Sample(), 1);
  EXPECT_EQ(Phase(e, "link"), 0);
  EXPECT_EQ(Phase(e, "link_sync"), 0);
  EXPECT_EQ(Phase(e, "backup"), 0);
  EXPECT_NEAR(e.seconds, 0.1 + 10 * 1e-6 + 0.004, 1e-12);
}

TEST(AdviseWorkersTest, MoreWorkersOnlyForATenth) {
  Costs c = Sample();
  StoreWork flat;
  flat.direct = true;
  flat.keys = 100'000;
  flat.shard_dirs = 1024;
  Work w;
  w.stores = {flat};
  EXPECT_EQ(AdviseWorkers(w, c, {1, 8}), 8);
  // Links that do not get faster with threads: one worker.
  c.link.many = c.link.one;
  c.unlink.many = c.unlink.one;
  EXPECT_EQ(AdviseWorkers(w, c, {1, 8}), 1);
}

class PlanFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    // Tests within one process can share the name because TearDown removes the directory each
    // time.
    dir_ = std::filesystem::temp_directory_path() /
           ("nolt-plan-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string p = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the path is returned.
    std::ofstream(p) << text;
    return p;
  }
  std::filesystem::path dir_;
};

Plan Example() {
  Plan p;
  p.repo = "/srv/node";
  p.workers = 8;
  Work w;
  StoreWork s;
  s.direct = true;
  s.keys = 1000;
  s.shard_dirs = 10;
  w.stores = {s};
  // In the order of the worker counts: index 0 is for 1 worker and index 1 for 8, the count the
  // plan chose. The tests below rely on these positions.
  p.estimates = {EstimateRun(w, Sample(), 1), EstimateRun(w, Sample(), 8)};
  return p;
}

TEST_F(PlanFileTest, RoundTrip) {
  const Plan p = Example();
  const std::string file = Write("plan.json", PlanJson(p));
  PlanSummary s;
  ASSERT_FALSE(ReadPlanFile(PosixFileSystem(), file, &s));
  EXPECT_EQ(s.direction, "forward");
  EXPECT_EQ(s.repo, "/srv/node");
  EXPECT_EQ(s.workers, 8);
  // The plan's own estimate is the one for its chosen 8 workers, hence index 1.
  EXPECT_NEAR(s.estimated_seconds, p.estimates[1].seconds, 1e-9);
  ASSERT_EQ(s.estimates.size(), 2u);
  EXPECT_NEAR(s.estimates[0].moves, p.estimates[0].moves, 1e-9);
  EXPECT_EQ(NearestEstimate(s, 1)->workers, 1);
  // 6 is closer to 8 than to 1. A count beyond the largest estimate, such as 64, takes the
  // largest.
  EXPECT_EQ(NearestEstimate(s, 6)->workers, 8);
  EXPECT_EQ(NearestEstimate(s, 64)->workers, 8);
}

TEST_F(PlanFileTest, RefusesWhatIsNoPlan) {
  const std::string good = PlanJson(Example());
  std::string no_runs = good;
  // Renames the key inside the estimates, not an earlier one of the same name. The new name is as
  // long as the 12 characters it replaces, so the text stays valid JSON and only the key is
  // missing. If the writer's spelling changed, find would return npos and replace would throw.
  no_runs.replace(no_runs.find("\"run_phases\"", no_runs.find("\"estimates\"")), 12,
                  "\"xun_phases\"");
  std::string negative = good;
  // Puts a minus sign before the number. The 21 characters include the colon and the space after
  // it, so this depends on how PlanJson spaces its output.
  negative.replace(negative.find("\"estimated_seconds\": "), 21, "\"estimated_seconds\": -");
  struct Case {
    const char* what;
    std::string text;
    const char* says;
  } cases[] = {
      {"not JSON", "{", "not a JSON document"},
      {"another document", "{\"program\": \"nolt-11-to-12\"}", "not a plan"},
      {"a later plan version", "{\"plan_version\": 2}", "not a plan"},
      {"estimate without its phases", no_runs, "run_phases"},
      {"a negative estimate", negative, "out of range"},
  };
  for (const Case& k : cases) {
    PlanSummary s;
    Error err = ReadPlanFile(PosixFileSystem(), Write("bad.json", k.text), &s);
    ASSERT_TRUE(err) << k.what;
    EXPECT_NE(err.message().find(k.says), std::string::npos) << k.what << ": " << err.message();
  }
  PlanSummary s;
  EXPECT_TRUE(ReadPlanFile(PosixFileSystem(), (dir_ / "missing.json").string(), &s));
  EXPECT_TRUE(ReadPlanFile(PosixFileSystem(), dir_.string(), &s));  // a directory
  // One byte over the limit. Spaces alone are no JSON either, so the message is checked for the
  // size to show that this was the reason for the refusal.
  Write("huge.json", std::string(kMaxPlanFileBytes + 1, ' '));
  Error err = ReadPlanFile(PosixFileSystem(), (dir_ / "huge.json").string(), &s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("larger"), std::string::npos);
}

}  // namespace
}  // namespace nolt::plan
