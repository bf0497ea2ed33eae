/*
 * Converts between levels and their names by scanning one table, kNames, in both directions. A
 * level added to the enum needs a row there and a larger array size, or the name functions fall
 * through to their unknown text and ParseLevel rejects its name.
 */
#include "log/level.h"

#include <array>
#include <utility>

#include "base/format.h"

namespace nolt::log {

namespace {

struct Names {
  Level level;
  std::string_view lower;
  std::string_view upper;
};

constexpr std::array<Names, 7> kNames{{
    {Level::kDebug, "debug", "DEBUG"},
    {Level::kInfo, "info", "INFO"},
    {Level::kWarn, "warn", "WARN"},
    {Level::kError, "error", "ERROR"},
    {Level::kDPanic, "dpanic", "DPANIC"},
    {Level::kPanic, "panic", "PANIC"},
    {Level::kFatal, "fatal", "FATAL"},
}};

}  // namespace

std::string_view LevelName(Level level) {
  for (const Names& n : kNames) {
    if (n.level == level) return n.lower;
  }
  return "unknown";
}

std::string_view LevelCapitalName(Level level) {
  for (const Names& n : kNames) {
    if (n.level == level) return n.upper;
  }
  return "UNKNOWN";
}

Error ParseLevel(std::string_view text, Level* level) {
  for (const Names& n : kNames) {
    // Only the two listed spellings match, so "Error" is rejected.
    if (text == n.lower || text == n.upper) {
      *level = n.level;
      return Error();
    }
  }
  return Errorf("unrecognized level: %q", text);
}

}  // namespace nolt::log
