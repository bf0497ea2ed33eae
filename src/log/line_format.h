// The columns of one library log line, in the console (coloured or plain)
// or JSON form. Pure functions; safe for concurrent use.
#ifndef NOLT_LOG_LINE_FORMAT_H_
#define NOLT_LOG_LINE_FORMAT_H_

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/config.h"
#include "log/field.h"
#include "log/level.h"

namespace nolt::log {

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view logger;
  std::string_view caller;  // "dir/file.cc:line"
  std::string_view message;
  std::span<const Field> labels;  // the facility's, before the call's own
  std::span<const Field> fields;
};

// The time in ISO 8601 form with milliseconds and the local zone offset:
// "2026-12-22T01:02:03.456+0100", "Z" for UTC.
std::string FormatTime(std::chrono::system_clock::time_point t);

// The last directory and the file name of a source path, then ":line".
std::string ShortCaller(std::string_view file, unsigned line);

// One whole line, ending with "\n".
std::string FormatLine(Encoding format, const Record& r);

}  // namespace nolt::log

#endif  // NOLT_LOG_LINE_FORMAT_H_
