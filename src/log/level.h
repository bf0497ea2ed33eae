// Level: how severe a library log message is. A logger writes a message
// when the message's level is at or above its own.
#ifndef NOLT_LOG_LEVEL_H_
#define NOLT_LOG_LEVEL_H_

#include <string_view>

#include "base/error.h"

namespace nolt::log {

enum class Level : int {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,  // never used by the storage libraries
  kPanic = 4,   // never used by the storage libraries
  kFatal = 5,
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);
// The same names in capitals, for the console formats.
std::string_view LevelCapitalName(Level level);

// Parses a level name in lower or upper case. Any other text fails with
// "unrecognized level: %q"; *level is then left unchanged.
Error ParseLevel(std::string_view text, Level* level);

}  // namespace nolt::log

#endif  // NOLT_LOG_LEVEL_H_
