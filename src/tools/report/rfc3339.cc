/*
 * Turns a system clock time into fixed-width UTC text, and falls back to the epoch's text when
 * gmtime_r cannot convert it.
 */
#include "tools/report/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace nolt::report {

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Rounds down before 1970 too: -1 ms gives second -1 and 999 ms, never a negative fraction.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return "1970-01-01T00:00:00.000Z";
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec, static_cast<int>(ms - secs * 1000LL));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace nolt::report
