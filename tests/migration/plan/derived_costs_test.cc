// The costs the plan derives from its samples: which timed figure the
// lookups' gain from threads comes from, its cap, and the share of the
// entries the size measurement looks up.
#include "migration/plan/derived_costs.h"

#include <gtest/gtest.h>

namespace nolt::migration {
namespace {

plan::OpCost Op(double one, double many, int threads) { return plan::OpCost{one, many, threads}; }

TEST(DeriveCostsTest, LookupsGainFromThreadsAsTheLinksOrTheStatsDid) {
  struct Case {
    const char* name;
    plan::OpCost link, stat;
    double lookup_many;  // with lookup.one = 1
    int lookup_threads;
  };
  const Case cases[] = {
      {"links timed with threads", Op(2, 1, 8), Op(4, 1, 4), 0.5, 8},
      {"links with one thread: the stats' gain", Op(2, 2, 1), Op(4, 1, 4), 0.25, 4},
      {"no links: the stats' gain", Op(0, 0, 1), Op(4, 3, 4), 0.75, 4},
      {"threads looked slower: no loss", Op(1, 3, 8), Op(0, 0, 1), 1, 8},
      {"nothing timed", Op(0, 0, 1), Op(0, 0, 1), 1, 1},
  };
  for (const Case& c : cases) {
    plan::Costs costs;
    costs.link = c.link;
    costs.stat = c.stat;
    costs.lookup.one = 1;
    DeriveCosts(DerivedCostsInput{}, &costs);
    EXPECT_DOUBLE_EQ(costs.lookup.many, c.lookup_many) << c.name;
    EXPECT_EQ(costs.lookup.threads, c.lookup_threads) << c.name;
    EXPECT_EQ(costs.size_entry.threads, c.lookup_threads) << c.name;
  }
}

TEST(DeriveCostsTest, ColdPartOfALookupTakesTheThreadsColdGain) {
  // Links gain 4 times from threads; the sample: 1 us cached, 5 us a cold
  // lookup with one thread (lookup.one as derived from it).
  plan::LookupSample s{256, 256 * 9e-6, 4096, 4096 * 5e-6, 1e-6};
  struct Case {
    const char* name;
    bool threads_timed;
    double want_cold_many;
  };
  const Case cases[] = {
      // The threads: 1.2 us a lookup cold, 0.2 cached: 1 of the 4 us remains.
      {"threads' cold lookups timed", true, 1e-6},
      {"not timed: the links' gain", false, 1e-6},
  };
  for (const Case& c : cases) {
    plan::Costs costs;
    costs.link = Op(4e-6, 1e-6, 8);
    costs.lookup.one = 5e-6;
    DerivedCostsInput in;
    in.lookups = s;
    if (c.threads_timed) {
      in.lookups.threads = 8;
      in.lookups.many = 8192;
      in.lookups.many_seconds = 8192 * 1.2e-6;
      in.lookups.many_warm_seconds = 8192 * 0.2e-6;
    }
    DeriveCosts(in, &costs);
    EXPECT_DOUBLE_EQ(costs.lookup_cold.one, 4e-6) << c.name;
    EXPECT_NEAR(costs.lookup_cold.many, c.want_cold_many, 1e-15) << c.name;
    EXPECT_NEAR(costs.lookup.many, 1e-6 * 0.25 + c.want_cold_many, 1e-15) << c.name;
  }
  // The threads' cold lookups no faster than one thread's: the cold part
  // keeps its whole cost.
  plan::Costs costs;
  costs.link = Op(4e-6, 1e-6, 8);
  costs.lookup.one = 5e-6;
  DerivedCostsInput in;
  in.lookups = s;
  in.lookups.threads = 8;
  in.lookups.many = 8192;
  in.lookups.many_seconds = 8192 * 6e-6;
  in.lookups.many_warm_seconds = 8192 * 1e-6;
  DeriveCosts(in, &costs);
  EXPECT_NEAR(costs.lookup_cold.many, 4e-6, 1e-15);
}

TEST(DeriveCostsTest, SizeMeasurementLooksUpASampleOfEachDirectory) {
  struct Case {
    const char* name;
    uint64_t entries, shard_dirs;
    int files_average;
    double size_entry_one;  // readdir_entry.one = 1, lookup.one = 10
  };
  const Case cases[] = {
      {"2000 of each directory's 10000", 10'000'000, 1000, 2000, 1 + 0.2 * 10},
      {"fewer files a directory than the sample", 100000, 1000, 2000, 1 + 10},
      {"every entry looked up", 100000, 1000, 0, 1 + 10},
      {"no flat-file store", 0, 0, 2000, 1 + 10},
  };
  for (const Case& c : cases) {
    plan::Costs costs;
    costs.readdir_entry.one = 1;
    costs.lookup.one = 10;
    costs.link = Op(2, 1, 8);  // a gain of one half
    DerivedCostsInput in;
    in.flat_entries = c.entries;
    in.flat_shard_dirs = c.shard_dirs;
    in.files_average = c.files_average;
    DeriveCosts(in, &costs);
    EXPECT_DOUBLE_EQ(costs.size_entry.one, c.size_entry_one) << c.name;
    EXPECT_DOUBLE_EQ(SizeLookupShare(in), (c.size_entry_one - 1) / 10) << c.name;
    EXPECT_DOUBLE_EQ(costs.size_entry.many, c.size_entry_one / 2) << c.name;
    EXPECT_DOUBLE_EQ(costs.readdir_entry.many, 1) << c.name;
    EXPECT_EQ(costs.readdir_entry.threads, 1) << c.name;
  }
}

TEST(DeriveCostsTest, TheWalkGivesTheSweepsReadPerBlock) {
  struct Case {
    const char* name;
    double walk, read_one;
    double want_one, want_many;
    int want_threads;
  };
  const Case cases[] = {
      {"no walk: the samples' figures kept", 0, 3, 3, 0, 1},
      {"a walk, reads sampled", 2, 3, 3, 2, 32},
      {"a walk, no read sampled", 2, 0, 2, 2, 32},
  };
  for (const Case& c : cases) {
    plan::Costs costs;
    costs.read_block.one = c.read_one;
    DerivedCostsInput in;
    in.walk_seconds_per_node = c.walk;
    DeriveCosts(in, &costs);
    EXPECT_DOUBLE_EQ(costs.read_block.one, c.want_one) << c.name;
    EXPECT_DOUBLE_EQ(costs.read_block.many, c.want_many) << c.name;
    EXPECT_EQ(costs.read_block.threads, c.want_threads) << c.name;
  }
}

}  // namespace
}  // namespace nolt::migration
