// Config: the settings of the library log facility, normally read once from
// the environment at process start.
//
// The facility's own variables are consulted first; NOLT_LOGGING_FMT and
// NOLT_LOGGING are the fallbacks for the format and the level:
//   NOLT_LOG_FMT     "json", "nocolor", anything else: coloured console
//   NOLT_LOG_LEVEL   a level name (lower or upper case); default "error"
//   NOLT_LOG_FILE    write to this file instead of standard error
//   NOLT_LOG_URL     write to this URL (file:///path, or a plain path)
//   NOLT_LOG_OUTPUT  outputs joined by "+": "stderr", "stdout", "file", "url"
//   NOLT_LOG_LABELS  "key=value,key=value": fields added to every line
#ifndef NOLT_LOG_CONFIG_H_
#define NOLT_LOG_CONFIG_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "log/level.h"

namespace nolt::log {

inline constexpr char kEnvFormat[] = "NOLT_LOG_FMT";
inline constexpr char kEnvLevel[] = "NOLT_LOG_LEVEL";
inline constexpr char kEnvFile[] = "NOLT_LOG_FILE";
inline constexpr char kEnvURL[] = "NOLT_LOG_URL";
inline constexpr char kEnvOutput[] = "NOLT_LOG_OUTPUT";
inline constexpr char kEnvLabels[] = "NOLT_LOG_LABELS";
inline constexpr char kEnvFormatFallback[] = "NOLT_LOGGING_FMT";
inline constexpr char kEnvLevelFallback[] = "NOLT_LOGGING";

enum class Encoding { kColor, kNoColor, kJSON };

struct Config {
  Encoding format = Encoding::kColor;
  Level level = Level::kError;
  bool to_stderr = true;
  bool to_stdout = false;
  std::string file;  // empty: none
  std::string url;   // empty: none
  std::vector<std::pair<std::string, std::string>> labels;
};

// Looks a variable up; nullptr or "" means unset.
using EnvLookup = std::function<const char*(const char* name)>;

// Builds the settings from the environment. Start-up notices (a level that
// is not a level name, an output without its variable, a malformed label)
// are appended to *notices, one line each, for standard error.
Config ConfigFromEnv(const EnvLookup& getenv, std::string* notices);

}  // namespace nolt::log

#endif  // NOLT_LOG_CONFIG_H_
