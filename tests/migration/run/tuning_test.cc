/*
 * Feeds LoadTuning from an in-memory map instead of the process environment and checks the Tuning
 * it fills and the Error it returns. An Error tests as true when the load failed, so ASSERT_FALSE
 * around Load means success. The tests hold three rules: a variable that is not set gives its
 * default, a good value replaces the field, and one bad value leaves the whole Tuning untouched.
 */
#include "migration/run/tuning.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "migration/sweep/sweep.h"

namespace nolt::migration {
namespace {

// The lookup tells a missing name (nullopt) from one set to the empty string: the first takes the
// default, while the rejected table below expects "" to fail for the worker count and the fast
// path.
Error Load(const std::map<std::string, std::string>& env, Tuning* out) {
  return LoadTuning(
      [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      out);
}

TEST(TuningTest, DefaultsWithoutVariables) {
  Tuning t;
  t.workers = 5;  // replaced: what is not set takes its default
  t.skip_space_check = true;
  ASSERT_FALSE(Load({}, &t));
  EXPECT_EQ(t.workers, 1);
  // 100 * 1024 * 1024, written out so that a changed default fails here; the tables below compare
  // with kDefaultSyncSize and would follow it.
  EXPECT_EQ(t.sync_size, 104857600u);
  EXPECT_TRUE(t.direct_path);
  EXPECT_FALSE(t.skip_space_check);
  EXPECT_FALSE(t.allow_incomplete_sweep);
}

// The sweep's variable is read with the others, once; the run hands it to
// the sweep.
TEST(TuningTest, AllowIncompleteSweep) {
  for (const char* v : {"true", "1", "T"}) {
    Tuning t;
    ASSERT_FALSE(Load({{kAllowIncompleteSweepEnv, v}}, &t)) << v;
    EXPECT_TRUE(t.allow_incomplete_sweep) << v;
  }
  Tuning t;
  ASSERT_FALSE(Load({{kAllowIncompleteSweepEnv, "false"}}, &t));
  EXPECT_FALSE(t.allow_incomplete_sweep);
  // A rejected value leaves it as it was.
  ASSERT_FALSE(Load({{kAllowIncompleteSweepEnv, "true"}}, &t));
  // Here an error is expected. The field is already true from the load above; starting from false,
  // a reset to the default could not be told from an untouched field.
  EXPECT_TRUE(Load({{kAllowIncompleteSweepEnv, "yes"}}, &t));
  EXPECT_TRUE(t.allow_incomplete_sweep);
}

TEST(TuningTest, AcceptedValues) {
  // The rows include both upper limits, INT64_MAX workers and UINT64_MAX bytes; one more than
  // either is in the rejected table. A leading + is accepted for the signed worker count but not
  // for the unsigned sync size.
  struct Case {
    std::map<std::string, std::string> env;
    int64_t workers;
    uint64_t sync;
    bool fast;
    bool skip = false, allow = false;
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
      {{{kSkipSpaceCheckEnv, "true"}}, 1, kDefaultSyncSize, true, true, false},
  };
  for (const Case& c : cases) {
    Tuning t;
    Error err = Load(c.env, &t);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(t.workers, c.workers);
    EXPECT_EQ(t.sync_size, c.sync);
    EXPECT_EQ(t.direct_path, c.fast);
    EXPECT_EQ(t.skip_space_check, c.skip);
    EXPECT_EQ(t.allow_incomplete_sweep, c.allow);
  }
}

TEST(TuningTest, RejectedValuesLeaveTheValueUnchanged) {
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
      {kSkipSpaceCheckEnv, "maybe",
       "NOLT_FS_MIGRATION_11_TO_12_SKIP_SPACE_CHECK: parsing \"maybe\": invalid syntax for a "
       "boolean"},
      // Read by the sweep only at the end of a reverse replay, but checked
      // at start with the others.
      {kAllowIncompleteSweepEnv, "yes",
       "NOLT_FS_MIGRATION_11_TO_12_ALLOW_INCOMPLETE_SWEEP: parsing \"yes\": invalid syntax for a "
       "boolean"},
  };
  for (const Case& c : cases) {
    Tuning t;
    // 5 is neither the default of 1 nor the 7 loaded below, so a reset and a partly applied load
    // would both show.
    t.workers = 5;
    // Puts a good variable of another name beside the bad one: workers "0" comes with a sync size
    // of 7, a bad sync size with 7 workers. The std::string makes this a comparison of text, not
    // of pointers.
    Error err = Load({{c.name, c.value},
                      {kSyncSizeEnv == std::string(c.name) ? kNWorkersEnv : kSyncSizeEnv, "7"}},
                     &t);
    ASSERT_TRUE(err) << c.name << "=" << c.value;
    EXPECT_EQ(err.message(), c.message);
    // Not even the good value beside the bad one is taken.
    EXPECT_EQ(t.workers, 5);
    EXPECT_EQ(t.sync_size, kDefaultSyncSize);
    EXPECT_TRUE(t.direct_path);
  }
}

}  // namespace
}  // namespace nolt::migration
