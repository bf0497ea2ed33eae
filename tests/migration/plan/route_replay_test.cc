// How many of a reverse run's workers the plan finds busy at once, from
// the order of the backup file's block names.
#include "migration/plan/route_replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "migration/move/pair_router.h"

namespace nolt::migration {
namespace {

// A block name whose shard directory (next-to-last/2, the default) is
// `dir`.
std::string NameIn(const std::string& dir, int i) {
  return Format("CIQA%08d", i) + dir + "Q";
}

// A shard directory for each of `workers` workers, as the router gives
// them out.
std::vector<std::string> DirsOfEachWorker(size_t workers) {
  std::vector<std::string> dirs(workers);
  std::vector<bool> seen(workers, false);
  size_t found = 0;
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  for (char a : letters) {
    for (char b : letters) {
      const std::string d{a, b};
      const size_t w = PairRouter::WorkerOfDir(d, workers);
      if (!seen[w]) {
        seen[w] = true;
        dirs[w] = d;
        found++;
      }
    }
  }
  EXPECT_EQ(found, workers);
  return dirs;
}

TEST(RouteReplayTest, LongRunsOfOneDirectoryKeepOneWorkerBusy) {
  const std::vector<std::string> dirs = DirsOfEachWorker(8);
  struct Case {
    const char* what;
    int run;  // names of one directory in a row
    double min_busy, max_busy;
  } cases[] = {
      {"runs far longer than a queue: one at a time", 40'000, 1.0, 1.3},
      {"runs of one name: every worker busy", 1, 7.5, 8.0},
      {"runs of a queue's length: in between", 64, 2.0, 8.0},
  };
  for (const Case& k : cases) {
    RouteReplay r(flatfs::DefShard(), {1, 8}, 64);
    int i = 0;
    for (int round = 0; round < 4; round++) {
      for (const std::string& d : dirs) {
        for (int j = 0; j < k.run; j++) r.Add(NameIn(d, i++));
      }
    }
    const auto busy = r.Busy();
    ASSERT_EQ(busy.size(), 2u) << k.what;
    EXPECT_EQ(busy[0].first, 1) << k.what;
    EXPECT_DOUBLE_EQ(busy[0].second, 1.0) << k.what;
    EXPECT_EQ(busy[1].first, 8) << k.what;
    EXPECT_GE(busy[1].second, k.min_busy) << k.what;
    EXPECT_LE(busy[1].second, k.max_busy) << k.what;
  }
}

TEST(RouteReplayTest, NoNamesKeepsTheCount) {
  RouteReplay r(flatfs::DefShard(), {8}, 64);
  const auto busy = r.Busy();
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].second, 8.0);
}

}  // namespace
}  // namespace nolt::migration
