// The console log of a migration run: progress, verbose and error lines,
// all on standard output by default.
//
//   stump::Print("%s: migrated %d keys", prefix, n);
//   stump::PrintVerbose("skipping ", key);       // only with -verbose
//   stump::PrintError(err);                     // "ERROR: <text> \n"
//
// How values become a line: a first value that is a string, or that has a
// String() text of its own (keys, CIDs), is the format, the other values
// its arguments; otherwise (an error, a number) every value is printed by
// a "%s " of its own. Values beyond the format's "%" count are appended
// after a space each, and a line gets a newline unless it has one.
//
// The settings below are written before any worker task starts and only
// read afterwards. Printing is safe for concurrent use: each line is
// formatted whole and written in one call, without a lock.
#ifndef NOLT_TOOLS_STUMP_STUMP_H_
#define NOLT_TOOLS_STUMP_STUMP_H_

#include <array>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "base/format.h"
#include "tools/report/run_report.h"
#include "tools/stump/writer.h"

namespace nolt::stump {

// Receives plain and verbose lines; standard output at first.
extern Writer* LogOut;
// Receives error lines; standard output at first.
extern Writer* ErrOut;
// Put in front of every error line; "ERROR: " at first.
extern std::string ErrorPrefix;
// Whether PrintVerbose prints; false at first.
extern bool Verbose;

namespace internal {

// Whether the first value is the line's format (rules 2 and 3 above).
template <typename T>
constexpr bool kIsFormat =
    !std::same_as<std::decay_t<T>, Error> &&
    (std::convertible_to<const T&, std::string_view> ||
     requires(const T& t) {
       { t.String() } -> std::convertible_to<std::string>;
     });

// The line that `log` writes, without writing it.
std::string BuildLine(std::string_view prefix, bool first_is_format,
                      std::span<const FmtArg> values);

template <typename... Args>
std::string Line(std::string_view prefix, const Args&... values) {
  const std::array<FmtArg, sizeof...(Args)> list{FmtArg(values)...};
  if constexpr (sizeof...(Args) == 0) {
    return BuildLine(prefix, false, list);
  } else {
    using First = std::tuple_element_t<0, std::tuple<Args...>>;
    return BuildLine(prefix, kIsFormat<First>, list);
  }
}

}  // namespace internal

template <typename... Args>
void Print(const Args&... values) {
  LogOut->Write(internal::Line("", values...));
}

template <typename... Args>
void PrintVerbose(const Args&... values) {
  if (!Verbose) return;
  LogOut->Write(internal::Line("", values...));
}

template <typename... Args>
void PrintError(const Args&... values) {
  const std::string line = internal::Line(ErrorPrefix, values...);
  report::AddErrorLine(line);
  ErrOut->Write(line);
}

}  // namespace nolt::stump

#endif  // NOLT_TOOLS_STUMP_STUMP_H_
