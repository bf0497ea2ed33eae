// Time: a point in time that prints in the console log's default form for
// %v: "2026-12-22 01:02:03.123456789 +0000 UTC m=+0.004512345", with the
// fraction's trailing zeros dropped and the reading of the monotonic clock
// since process start. Used for the timestamps of progress lines.
#ifndef NOLT_TOOLS_STUMP_TIME_H_
#define NOLT_TOOLS_STUMP_TIME_H_

#include <chrono>
#include <string>

namespace nolt::stump {

class Time {
 public:
  Time(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds mono)
      : wall_(wall), mono_(mono) {}

  std::string String() const;

 private:
  std::chrono::system_clock::time_point wall_;
  std::chrono::nanoseconds mono_;  // since process start
};

// The current time.
Time Now();

}  // namespace nolt::stump

#endif  // NOLT_TOOLS_STUMP_TIME_H_
