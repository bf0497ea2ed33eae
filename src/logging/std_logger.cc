#include "logging/std_logger.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace nolt::logging {

void StdPrint(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = stamp;
  out.append(line);
  out.push_back('\n');
  // One write per line, so that lines from several threads stay whole.
  ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
  (void)n;
}

}  // namespace nolt::logging
