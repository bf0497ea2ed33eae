#include "tools/stump/stump.h"

#include <algorithm>
#include <vector>

namespace nolt::stump {

Writer* LogOut = Stdout();  // NOLINT: set up before main; see writer.cc
Writer* ErrOut = Stdout();
std::string ErrorPrefix = "ERROR: ";
bool Verbose = false;

namespace internal {

std::string BuildLine(std::string_view prefix, bool first_is_format,
                      std::span<const FmtArg> values) {
  std::string format(prefix);
  std::span<const FmtArg> args = values;
  if (values.empty()) {
    // The prefix alone.
  } else if (first_is_format) {
    format += values[0].str();
    args = values.subspan(1);
  } else {
    for (size_t i = 0; i < values.size(); i++) format += "%s ";
  }
  // Every "%" counts, escaped or not.
  const size_t percents = static_cast<size_t>(std::count(format.begin(), format.end(), '%'));
  for (size_t i = percents; i < args.size(); i++) format += " %s";
  if (format.empty() || format.back() != '\n') format.push_back('\n');
  return FormatArgs(format, args);
}

}  // namespace internal

}  // namespace nolt::stump
