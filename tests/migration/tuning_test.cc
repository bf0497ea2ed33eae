/*
 * Checks how LoadTuning turns environment variables into the global tuning settings. Load feeds it
 * from a map instead of the real environment, and the tests then read the globals. As these are
 * shared by the whole process, they are reset around each test and between the cases of a table.
 */
#include "migration/run/tuning.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "migration/sweep/sweep.h"

namespace nolt::migration {
namespace {

class TuningTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    NWorkers = kDefaultNWorkers;
    SyncSize = kDefaultSyncSize;
    EnableFlatFSFastPath = kDefaultEnableFlatFSFastPath;
    AllowIncompleteSweep = false;
  }
  // A name not in the map counts as unset and keeps its default, while an empty string counts as
  // set and is rejected for the worker count and the fast path.
  static Error Load(const std::map<std::string, std::string>& env) {
    return LoadTuning([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST_F(TuningTest, DefaultsWithoutVariables) {
  ASSERT_FALSE(Load({}));
  EXPECT_EQ(NWorkers, 1);
  // 100 MiB, as 100 * 1024 * 1024.
  EXPECT_EQ(SyncSize, 104857600u);
  EXPECT_TRUE(EnableFlatFSFastPath);
  EXPECT_FALSE(AllowIncompleteSweep);
}

// The sweep's variable is read with the others, once, and handed to the
// sweep by the run.
TEST_F(TuningTest, AllowIncompleteSweep) {
  for (const char* v : {"true", "1", "T"}) {
    Reset();
    ASSERT_FALSE(Load({{kAllowIncompleteSweepEnv, v}})) << v;
    EXPECT_TRUE(AllowIncompleteSweep) << v;
  }
  // No Reset comes before this, so "false" has to clear the true left by the loop.
  ASSERT_FALSE(Load({{kAllowIncompleteSweepEnv, "false"}}));
  EXPECT_FALSE(AllowIncompleteSweep);
  // A rejected value leaves it as it was.
  ASSERT_FALSE(Load({{kAllowIncompleteSweepEnv, "true"}}));
  EXPECT_TRUE(Load({{kAllowIncompleteSweepEnv, "yes"}}));
  EXPECT_TRUE(AllowIncompleteSweep);
}

// The numbers include both upper limits: 2^63 - 1 for the signed worker count and 2^64 - 1 for the
// unsigned sync size. A leading plus is accepted only for the worker count.
TEST_F(TuningTest, AcceptedValues) {
  struct Case {
    std::map<std::string, std::string> env;
    int64_t workers;
    uint64_t sync;
    bool fast;
  } cases[] = {
      {{{kNWorkersEnv, "8"}}, 8, kDefaultSyncSize, true},
      {{{kNWorkersEnv, "+3"}}, 3, kDefaultSyncSize, true},
      {{{kNWorkersEnv, "9223372036854775807"}}, INT64_MAX, kDefaultSyncSize, true},
      {{{kSyncSizeEnv, "1"}}, 1, 1, true},
      {{{kSyncSizeEnv, "18446744073709551615"}}, 1, UINT64_MAX, true},
      {{{kFastPathEnv, "false"}}, 1, kDefaultSyncSize, false},
      {{{kFastPathEnv, "F"}}, 1, kDefaultSyncSize, false},
      {{{kFastPathEnv, "0"}}, 1, kDefaultSyncSize, false},
      {{{kFastPathEnv, "True"}}, 1, kDefaultSyncSize, true},
      {{{kNWorkersEnv, "2"}, {kSyncSizeEnv, "4096"}, {kFastPathEnv, "FALSE"}}, 2, 4096, false},
  };
  for (const Case& c : cases) {
    Reset();
    Error err = Load(c.env);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(NWorkers, c.workers);
    EXPECT_EQ(SyncSize, c.sync);
    EXPECT_EQ(EnableFlatFSFastPath, c.fast);
  }
}

// Messages are compared in full, so a change of wording fails here. The out-of-range values are
// one above the limits accepted in the table above.
TEST_F(TuningTest, RejectedValuesKeepDefaults) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {kNWorkersEnv, "0", "number of workers must be at least 1"},
      {kNWorkersEnv, "-4", "number of workers must be at least 1"},
      {kNWorkersEnv, "", "parsing \"\": invalid syntax"},
      {kNWorkersEnv, "four", "parsing \"four\": invalid syntax"},
      {kNWorkersEnv, " 4", "parsing \" 4\": invalid syntax"},
      {kNWorkersEnv, "-", "parsing \"-\": invalid syntax"},
      {kNWorkersEnv, "9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {kSyncSizeEnv, "0", "sync size bytes must be at least 1"},
      {kSyncSizeEnv, "-1", "parsing \"-1\": invalid syntax"},
      {kSyncSizeEnv, "+1", "parsing \"+1\": invalid syntax"},
      {kSyncSizeEnv, "18446744073709551616", "parsing \"18446744073709551616\": value out of range"},
      {kFastPathEnv, "yes", "parsing \"yes\": invalid syntax for a boolean"},
      {kFastPathEnv, "", "parsing \"\": invalid syntax for a boolean"},
      // Read by the sweep only at the end of a reverse replay, but checked
      // at start with the others.
      {kAllowIncompleteSweepEnv, "yes",
       "NOLT_FS_MIGRATION_11_TO_12_ALLOW_INCOMPLETE_SWEEP: parsing \"yes\": invalid syntax for a "
       "boolean"},
  };
  for (const Case& c : cases) {
    Reset();
    // Adds a valid "7" for another variable to show that loading is all or nothing: with a worker
    // count of "0", the sync size must stay at its default and not become 7. The std::string makes
    // this a comparison of text, not of pointers.
    Error err = Load({{c.name, c.value}, {kSyncSizeEnv == std::string(c.name) ? kNWorkersEnv : kSyncSizeEnv, "7"}});
    ASSERT_TRUE(err) << c.name << "=" << c.value;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(NWorkers, 1);
    EXPECT_EQ(SyncSize, kDefaultSyncSize);
    EXPECT_TRUE(EnableFlatFSFastPath);
  }
}

}  // namespace
}  // namespace nolt::migration
