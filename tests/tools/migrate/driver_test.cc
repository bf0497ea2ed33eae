/*
 * Feeds argument lists to the migration driver and checks four results: the exit status, the
 * returned error, the text written and the operation called on a recording fake. RunWith supplies
 * the program name and gathers these results, and the tables of cases go through it. The last test
 * calls Main in a child process instead, because what it checks there is how the process ends. The
 * simulated signal is state shared by the whole process, so that test resets it around each use.
 */
#include "tools/migrate/driver.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/migrate/flag_set.h"
#include "tools/migrate/interrupt.h"
#include "tools/migrate/usage.h"

namespace nolt::migrate {
namespace {

// The name must equal the one RunWith puts in front of the arguments, or each comparison with the
// usage text fails on its first line.
const std::string kUsage = UsageText("prog");

// Write adds no newline of its own, so expected texts must contain every line end. The lock covers
// appends only: text is read directly, after RunArgs has returned.
class StringWriter : public stump::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    text.append(line);
  }
  std::string text;

 private:
  std::mutex mu_;
};

// Records which operation the driver called and with what.
class FakeMigration : public Migration {
 public:
  FakeMigration(std::string versions, bool reversible)
      : versions_(std::move(versions)), reversible_(reversible) {}

  Error Apply(const Options& opts) override {
    // Recorded before the result is returned, so a call that fails still counts as a call.
    calls.push_back("apply");
    // A copy, so that a test can look at the options after the driver has returned.
    got = opts;
    return result;
  }
  bool Reversible() override { return reversible_; }
  Error Revert(const Options& opts) override {
    calls.push_back("revert");
    got = opts;
    return result;
  }
  std::string Versions() override { return versions_; }

  std::vector<std::string> calls;
  Options got;
  // Left at its default it stands for success, with an empty message; a test assigns it to make
  // the operation fail.
  Error result;

 private:
  std::string versions_;
  bool reversible_;
};

struct Outcome {
  // Empty when RunArgs set no status and leaves the outcome to the error. In the cases below it is
  // 0 after a help flag and 2 after a parse failure, both with an empty error.
  std::optional<int> exit;
  std::string error;
  std::string err_stream;
};

// The arguments are taken by value, so inserting the program name does not change the caller's
// table.
Outcome RunWith(Migration& m, std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  StringWriter w;
  std::optional<int> exit;
  Error err = RunArgs(m, args, &w, &exit);
  return {exit, err.message(), w.text};
}

TEST(DriverTest, UsageText) {
  FakeMigration m("11-to-12", true);
  Outcome o = RunWith(m, {"-help"});
  EXPECT_EQ(o.err_stream, kUsage);
  int lines = 0;
  for (char c : o.err_stream) lines += c == '\n';
  // The expected text is a shared constant, so the count is a second check on the layout: a
  // heading, one line for -f, and two lines for each of the other five flags.
  EXPECT_EQ(lines, 12);
}

TEST(DriverTest, CommandLines) {
  const std::string missing = "missing or empty path; flag '-path <nolt_path>' is required";
  const std::string usage = kUsage;
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::string error;
    std::string err_stream;
    std::string call;  // "apply", "revert" or ""
    std::string path;
  };
  // Help wins over a missing path, and a parse failure wins over help. A missing path is an error
  // that leaves the status unset and still prints the usage. A repeated flag keeps its last value,
  // so -path=/a -path=/b runs on /b.
  const std::vector<Case> cases = {
      {{}, std::nullopt, missing, usage, "", ""},
      {{"-path="}, std::nullopt, missing, usage, "", ""},
      {{"-help", "-path", "/r"}, 0, "", usage, "", ""},
      {{"--help"}, 0, "", usage, "", ""},
      {{"-h"}, 0, "", usage, "", ""},
      {{"--h", "-path=/r"}, 0, "", usage, "", ""},
      {{"-path", "/r"}, std::nullopt, "", "", "apply", "/r"},
      {{"--path=/r"}, std::nullopt, "", "", "apply", "/r"},
      {{"-f", "-path", "/r"}, std::nullopt, "", "", "apply", "/r"},
      {{"-revert", "-path", "/r"}, std::nullopt, "", "", "revert", "/r"},
      {{"-revert=0", "-path", "/r"}, std::nullopt, "", "", "apply", "/r"},
      // The string flag takes the next argument whatever it looks like.
      {{"-path", "-revert"}, std::nullopt, "", "", "apply", "-revert"},
      {{"-path=/a", "-path=/b"}, std::nullopt, "", "", "apply", "/b"},
      // Parsing stops at the first non-flag, at "-" and after "--".
      {{"repo", "-path", "/r"}, std::nullopt, missing, usage, "", ""},
      {{"-revert", "true", "-path=/r"}, std::nullopt, missing, usage, "", ""},
      {{"-path=/r", "--", "-revert"}, std::nullopt, "", "", "apply", "/r"},
      {{"-path=/r", "-", "-revert"}, std::nullopt, "", "", "apply", "/r"},
      {{"--", "-path=/r"}, std::nullopt, missing, usage, "", ""},
      {{"-no-revert", "-path", "/r"}, std::nullopt,
       "migration 11-to-12 does not support the '-no-revert' option", "", "", ""},
      // Parse failures.
      {{"-x", "-path=/r"}, 2, "", "flag provided but not defined: -x\n" + usage, "", ""},
      {{"-path=/r", "--nope=1"}, 2, "", "flag provided but not defined: -nope\n" + usage, "", ""},
      {{"-path"}, 2, "", "flag needs an argument: -path\n" + usage, "", ""},
      {{"-verbose=yes"}, 2, "", "invalid boolean value \"yes\" for -verbose: parse error\n" + usage,
       "", ""},
      {{"-f="}, 2, "", "invalid boolean value \"\" for -f: parse error\n" + usage, "", ""},
      {{"-revert=\"\t\xff"}, 2, "",
       "invalid boolean value \"\\\"\\t\\xff\" for -revert: parse error\n" + usage, "", ""},
      {{"---f"}, 2, "", "bad flag syntax: ---f\n" + usage, "", ""},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n" + usage, "", ""},
      {{"--=x"}, 2, "", "bad flag syntax: --=x\n" + usage, "", ""},
      // A failure stops parsing before anything runs, even after -help.
      {{"-help", "-x"}, 2, "", "flag provided but not defined: -x\n" + usage, "", ""},
  };
  for (const Case& c : cases) {
    // Brackets keep the arguments apart in a failure message, as in [-path][/r], and make an empty
    // one visible.
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    FakeMigration m("11-to-12", true);
    Outcome o = RunWith(m, c.args);
    EXPECT_EQ(o.exit, c.exit) << label;
    EXPECT_EQ(o.error, c.error) << label;
    EXPECT_EQ(o.err_stream, c.err_stream) << label;
    if (c.call.empty()) {
      EXPECT_TRUE(m.calls.empty()) << label;
    } else {
      // Demands exactly one call and stops the test otherwise, since the recorded options mean
      // nothing if no operation ran.
      ASSERT_EQ(m.calls, std::vector<std::string>{c.call}) << label;
      EXPECT_EQ(m.got.flags.path, c.path) << label;
    }
  }
}

TEST(DriverTest, BooleanSpellings) {
  const std::vector<std::pair<std::string, bool>> spellings = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, want] : spellings) {
    FakeMigration m("11-to-12", true);
    // The same spelling goes to two flags, one with a single dash and one with two. The value of
    // -revert shows in which operation runs, that of -verbose in the options.
    Outcome o = RunWith(m, {"-path=/r", "-verbose=" + text, "--revert=" + text});
    ASSERT_EQ(o.error, "") << text;
    // Tests that no status was set at all; a status of 0 would fail here too.
    ASSERT_FALSE(o.exit) << text;
    ASSERT_EQ(m.calls.size(), 1u);
    EXPECT_EQ(m.calls[0], want ? "revert" : "apply") << text;
    EXPECT_EQ(m.got.verbose, want) << text;
    EXPECT_EQ(m.got.flags.verbose, want) << text;
  }
  // Near misses of accepted spellings: other mixes of case, other numbers and a leading space are
  // refused, not normalised.
  for (const std::string bad : {"yes", "tRUE", "2", "on", " true"}) {
    bool v = false;
    EXPECT_FALSE(ParseBoolValue(bad, &v)) << bad;
  }
}

TEST(DriverTest, OptionsCarryTheFlags) {
  FakeMigration m("11-to-12", true);
  Outcome o = RunWith(m, {"-verbose", "-f", "-path", "/repo"});
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(m.calls, std::vector<std::string>{"apply"});
  EXPECT_TRUE(m.got.verbose);
  EXPECT_TRUE(m.got.flags.force);
  EXPECT_TRUE(m.got.flags.verbose);
  EXPECT_FALSE(m.got.flags.revert);
  EXPECT_FALSE(m.got.flags.no_revert);
  EXPECT_EQ(m.got.flags.path, "/repo");
}

TEST(DriverTest, MigrationErrorIsReturnedAsIs) {
  FakeMigration m("11-to-12", true);
  m.result = Error::New("boom");
  StringWriter w;
  std::optional<int> exit;
  Error err = RunArgs(m, {"prog", "-revert", "-path=/r"}, &w, &exit);
  // Compares the error itself, not just its message, so wrapping it or adding a prefix on the way
  // out would fail. The empty text two lines below shows that reporting it is left to the caller.
  EXPECT_EQ(err, m.result);
  EXPECT_FALSE(exit);
  EXPECT_EQ(w.text, "");
}

TEST(DriverTest, IrreversibleAndNoRevert) {
  struct Case {
    std::string versions;
    bool reversible;
    std::vector<std::string> args;
    std::string error;
    std::string call;
  };
  // For an irreversible migration, -f lifts the refusal to apply but not the refusal to revert.
  // The 4-to-5 and 5-to-6 rows differ only in the version string, which therefore decides whether
  // -no-revert is accepted.
  const std::vector<Case> cases = {
      {"3-to-4", false, {"-path=/r"}, "migration 3-to-4 is irreversible (use -f to proceed)", ""},
      {"3-to-4", false, {"-path=/r", "-f"}, "", "apply"},
      {"3-to-4", false, {"-path=/r", "-revert"}, "migration 3-to-4 is irreversible", ""},
      {"3-to-4", false, {"-path=/r", "-revert", "-f"}, "migration 3-to-4 is irreversible", ""},
      // Irreversibility is checked before -no-revert.
      {"3-to-4", false, {"-path=/r", "-no-revert"},
       "migration 3-to-4 is irreversible (use -f to proceed)", ""},
      {"4-to-5", true, {"-path=/r", "-no-revert"}, "", "apply"},
      {"4-to-5", true, {"-path=/r", "-no-revert", "-revert"}, "", "revert"},
      {"5-to-6", true, {"-path=/r", "-no-revert"},
       "migration 5-to-6 does not support the '-no-revert' option", ""},
  };
  for (const Case& c : cases) {
    FakeMigration m(c.versions, c.reversible);
    Outcome o = RunWith(m, c.args);
    EXPECT_EQ(o.error, c.error) << c.versions << " " << c.args.back();
    // An empty call means the driver refused before it touched the migration.
    EXPECT_EQ(m.calls.empty() ? "" : m.calls[0], c.call) << c.versions << " " << c.args.back();
  }
  EXPECT_TRUE(SupportNoRevert("4-to-5"));
  EXPECT_FALSE(SupportNoRevert("11-to-12"));
}

}  // namespace
}  // namespace nolt::migrate

namespace nolt::migrate {
namespace {

// Main over a run that the given signal stopped; ends the process.
void RunInterrupted(int signal) {
  // Clears whatever signal state the process already has, so that only the simulated signal
  // decides the status.
  ResetForTest();
  SimulateSignalForTest(signal);
  FakeMigration m("11-to-12", true);
  m.result = Interrupted("3 of 5 moved; run the same command again to finish");
  // Main takes argv as pointers to mutable characters, so the arguments are arrays and not
  // literals. The null after them ends the list as in a real argv.
  char prog[] = "prog";
  char path[] = "-path=/r";
  char* argv[] = {prog, path, nullptr};
  Main(m, 2, argv);
  // Reached only if Main returns. Status 0 matches none of the expected ones, so the test then
  // fails instead of running on in the child.
  std::exit(0);
}

// A run stopped by a signal ends with its own line (no "error:") and 128
// plus the signal's number; any other failure keeps status 1.
TEST(DriverExitTest, InterruptedRunsExitWithTheSignalsStatus) {
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    // The statement runs in a child process, so neither the simulated signal nor the exit reaches
    // this one.
    EXPECT_EXIT(RunInterrupted(c.signal),
        ::testing::ExitedWithCode(c.status),
        "^interrupted: 3 of 5 moved; run the same command again to finish\n$");
  }
  ResetForTest();
  EXPECT_EQ(InterruptSignal(), 0);
  EXPECT_FALSE(InterruptContext()->Done());
  SimulateSignalForTest(SIGINT);
  EXPECT_EQ(InterruptSignal(), SIGINT);
  EXPECT_TRUE(InterruptContext()->Done());
  // Leaves no pending interrupt behind for tests that run later in the same process.
  ResetForTest();
}

}  // namespace
}  // namespace nolt::migrate
