/*
 * Pairs a wall-clock time with the monotonic time elapsed since process_start and renders both as
 * one line of text. Now() takes the two readings one after the other, and String() does the
 * calendar and zone work in local time, when it is called.
 */
#include "tools/stump/time.h"

#include <ctime>

#include "base/format.h"

namespace nolt::stump {

namespace {
// Taken while the process starts, so that monotonic readings are small.
const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();
}  // namespace

std::string Time::String() const {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(wall_.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long long frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ns gives
  // secs 0 and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string digits = Format("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  // The sign is printed apart from the magnitude: -12600 seconds gives "-0330".
  out += Format(" %s%02d%02d %s", off < 0 ? "-" : "+", a / 3600, (a % 3600) / 60,
                tm.tm_zone != nullptr ? tm.tm_zone : "");
  long long m = mono_.count();
  const char sign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  out += Format(" m=%c%d.%09d", sign, m / 1000000000, m % 1000000000);
  return out;
}

Time Now() {
  const auto wall = std::chrono::system_clock::now();
  const auto mono = std::chrono::steady_clock::now() - process_start;
  return Time(wall, std::chrono::duration_cast<std::chrono::nanoseconds>(mono));
}

}  // namespace nolt::stump
