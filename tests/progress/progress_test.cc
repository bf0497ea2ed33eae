#include "progress/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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
  ScanPhase("/filestore");
  AddScanned(3);
  std::string seen = Drain(master, std::chrono::milliseconds(700));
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

TEST(ProgressTest, GuardIsFreeWhenOff) {
  ASSERT_FALSE(Enabled());
  OutputGuard guard;  // must not block or write anything
  SUCCEED();
}

}  // namespace
}  // namespace nolt::progress
