#include "progress/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/plan/plan_file.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace nolt::progress {
namespace {

TEST(ProgressTest, Texts) {
  const struct {
    uint64_t n;
    const char* want;
  } thousands[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {45678, "45,678"},
                   {1234567, "1,234,567"}, {100000000, "100,000,000"}};
  for (const auto& c : thousands) EXPECT_EQ(Thousands(c.n), c.want) << c.n;
  const struct {
    uint64_t s;
    const char* want;
  } durations[] = {{0, "0s"}, {59, "59s"}, {60, "1m00s"}, {100, "1m40s"}, {3599, "59m59s"},
                   {3600, "1h00m"}, {7500, "2h05m"}};
  for (const auto& c : durations) EXPECT_EQ(Duration(c.s), c.want) << c.s;
}

TEST(ProgressTest, StatusLinePerPhase) {
  ScanPhase("/blocks");
  AddScanned(1234567);
  AddVersion1(45678);
  EXPECT_EQ(StatusLine(1), "/blocks: 1,234,567 keys scanned, 45,678 version-1");

  ReplayPhase(1234567);
  AddMoved(345678);
  // 345678 in 28 s is 12345 per second; 888889 left take 72 s.
  EXPECT_EQ(StatusLine(28.0), "moved 345,678 of 1,234,567 (28%), 12,345/s, about 1m12s left");
  ReplayPhase(0);
  AddMoved(10);
  EXPECT_EQ(StatusLine(2.0), "moved 10, 5/s");

  SweepPhase();
  AddWalked(12345);
  EXPECT_EQ(StatusLine(1), "walked 12,345 nodes");

  // A store whose size is cached counts nothing: no line at all.
  SizePhase();
  EXPECT_EQ(StatusLine(1), "");
  AddSized(1024);
  AddSized(1);
  EXPECT_EQ(StatusLine(1), "calculating datastore size: 1,025 entries looked at");
  SizePhase();
  EXPECT_EQ(StatusLine(1), "") << "a new measurement counts from zero";
}

TEST(ProgressTest, BlendedLeftStartsFromThePlan) {
  struct Case {
    const char* what;
    std::optional<double> planned;
    double elapsed, fraction;
    std::optional<double> measured;
    std::optional<double> want;
  } cases[] = {
      {"no plan: the rate's figure", std::nullopt, 5, 0.1, 30.0, 30.0},
      {"no plan, no rate: nothing", std::nullopt, 0, 0, std::nullopt, std::nullopt},
      {"no rate yet: the plan less the time passed", 100.0, 4, 0, std::nullopt, 96.0},
      {"past the plan's figure, no rate: zero", 10.0, 12, 0, std::nullopt, 0.0},
      {"a tenth done: half and half", 100.0, 10, 0.1, 50.0, 0.5 * 50 + 0.5 * 90},
      {"a fifth done: the rate alone", 100.0, 20, 0.2, 50.0, 50.0},
      {"more than a fifth: still the rate", 100.0, 60, 0.7, 7.0, 7.0},
  };
  for (const Case& k : cases) {
    const std::optional<double> got = BlendedLeft(k.planned, k.elapsed, k.fraction, k.measured);
    ASSERT_EQ(got.has_value(), k.want.has_value()) << k.what;
    if (got) {
      EXPECT_NEAR(*got, *k.want, 1e-9) << k.what;
    }
  }
}

TEST(ProgressTest, StatusLineStartsFromThePlan) {
  plan::PlanSummary given;
  plan::Estimate e;
  e.workers = 1;
  e.scan = 30;
  e.moves = 100;
  e.sweep = 50;
  given.estimates = {e};
  plan::SetRunPlanForTest(&given);
  plan::SetRunWorkers(1);
  ScanPhase("/blocks");
  AddScanned(10);
  EXPECT_EQ(StatusLine(10), "/blocks: 10 keys scanned, 0 version-1, about 20s left");
  ReplayPhase(1000);
  // Before any rate: the plan's 100 s less the 0 s passed.
  EXPECT_EQ(StatusLine(0), "moved 0 of 1,000 (0%), 0/s, about 1m40s left");
  SweepPhase();
  EXPECT_EQ(StatusLine(20), "walked 0 nodes, about 30s left");
  plan::SetRunPlanForTest(nullptr);
  EXPECT_EQ(StatusLine(20), "walked 0 nodes");
  EndPhase();
}

std::string Drain(int fd, std::chrono::milliseconds wait) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  return out;
}

TEST(ProgressTest, DrawsOnATerminalAndErasesForOtherOutput) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  StartOn(slave);
  // The store measuring its size while it opens shows too.
  SizePhase();
  AddSized(7);
  std::string seen = Drain(master, std::chrono::milliseconds(700));
  EXPECT_NE(seen.find("\r\x1b[Kcalculating datastore size: 7 entries looked at"),
            std::string::npos)
      << seen;
  ScanPhase("/filestore");
  AddScanned(3);
  seen = Drain(master, std::chrono::milliseconds(700));
  EXPECT_NE(seen.find("\r\x1b[K/filestore: 3 keys scanned"), std::string::npos) << seen;
  {
    OutputGuard guard;  // another writer's line comes next
    EXPECT_EQ(Drain(master, std::chrono::milliseconds(100)), "\r\x1b[K");
    // While the guard is held the line stays away.
    EXPECT_EQ(Drain(master, std::chrono::milliseconds(400)), "");
  }
  Stop();
  EXPECT_FALSE(Enabled());
  seen = Drain(master, std::chrono::milliseconds(300));
  EXPECT_TRUE(seen.empty() || seen.ends_with("\r\x1b[K")) << seen;
  ::close(master);
  ::close(slave);
}

// The estimate of the time left, fed with an explicit clock.
TEST(ProgressTest, EstimateDoesNotClimbWhileTheRateHolds) {
  struct Case {
    const char* name;
    double (*rate)(double t);  // units per second at time t
    bool may_climb;
  } cases[] = {
      {"steady", [](double) { return 100.0; }, false},
      {"jitter", [](double t) { return static_cast<int>(t) % 2 == 0 ? 85.0 : 115.0; }, false},
      {"bursts", [](double t) { return static_cast<int>(t * 4) % 4 == 0 ? 400.0 : 0.0; }, false},
      // A run that slows to a tenth for good: the estimate must follow.
      {"slowdown", [](double t) { return t < 20 ? 100.0 : 10.0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Estimator e(100000);
    double done = 0;
    std::optional<double> last;
    bool climbed = false;
    for (double t = 0.25; t <= 120; t += 0.25) {
      done += c.rate(t) * 0.25;
      e.Sample(t, static_cast<uint64_t>(done));
      if (!e.left()) continue;
      if (last && *e.left() > *last + 1e-9) climbed = true;
      last = e.left();
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(climbed, c.may_climb);
  }
  // Steady at 100 a second: the estimate is the plain arithmetic.
  Estimator e(10000);
  for (int i = 1; i <= 40; i++) e.Sample(i * 0.25, static_cast<uint64_t>(i * 25));
  ASSERT_TRUE(e.left());
  EXPECT_NEAR(*e.left(), (10000 - 1000) / 100.0, 0.5);
  EXPECT_NEAR(e.rate(), 100, 0.5);
  // Without a total there is nothing to estimate.
  Estimator none(0);
  none.Sample(1, 10);
  none.Sample(2, 20);
  EXPECT_FALSE(none.left());
}

TEST(ProgressTest, SummaryLine) {
  EXPECT_EQ(SummaryLine(100.4, 180938, "12"),
            "done in 1m40s: 180,938 blocks moved; the repository is at version 12\n");
}

// Plain lines (standard error not a terminal, NOLT_PROGRESS=1): a line of
// its own whenever a phase ends and at the end, never a control sequence.
TEST(ProgressTest, PlainLinesWhenAPhaseEnds) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  StartOn(p[1], Mode::kPlain);
  EXPECT_FALSE(OnTerminal());
  // A size measurement that ends before the periodic line adds no line.
  SizePhase();
  AddSized(3);
  ScanPhase("/blocks");
  AddScanned(5);
  AddVersion1(4);
  ReplayPhase(4);
  AddMoved(4);
  Stop();
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_TRUE(out.starts_with("/blocks: 5 keys scanned, 4 version-1\nmoved 4 of 4 (100%), "))
      << out;
  EXPECT_TRUE(out.ends_with("/s\n")) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST(ProgressTest, GuardIsFreeWhenOff) {
  ASSERT_FALSE(Enabled());
  OutputGuard guard;  // must not block or write anything
  SUCCEED();
}

}  // namespace
}  // namespace nolt::progress
