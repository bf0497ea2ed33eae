// Options of the log-structured datastore: the garbage-collection settings of
// the adapter and the open options of its engine. Plain values.
#ifndef NOLT_STORES_BADGERDS_OPTIONS_H_
#define NOLT_STORES_BADGERDS_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/filesystem.h"

namespace nolt::badgerds {

// Levels of the engine's own log lines.
enum class LogLevel { kDebug, kInfo, kWarn, kError };

// How the engine lays out and writes its data.
struct EngineOptions {
  // Values of at least this many bytes go to the value log (blob files);
  // smaller ones stay inside the tree.
  int64_t value_threshold = 1024;
  // Target size of one table file.
  int64_t max_table_size = 64 << 20;
  // Level 0 is compacted while closing.
  bool compact_l0_on_close = false;
  // A damaged tail of the write-ahead log is cut off when opening; when
  // false such a log makes opening fail.
  bool truncate = false;
  // Every write is synced before it returns. Batches are synced either way.
  bool sync_writes = false;
  // Opens an existing database only, as for a migration: a missing
  // directory, or one without a database, is an error naming the path (the
  // disk may not be mounted) and nothing is created.
  bool existing_only = false;
  // Size of one value-log file.
  int64_t value_log_file_size = (int64_t{1} << 30) - 1;
  // The engine's log lines below this level are not even formatted.
  LogLevel log_level = LogLevel::kInfo;
  // What time it is, for times-to-live; empty means the system clock.
  // Tests pass a clock they move by hand.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The disk (the store's directory checks and the durable renames);
  // PosixFileSystem() when null. Must outlive the engine.
  FileSystem* fs = nullptr;
};

struct Options {
  // A value-log file is rewritten once at least this share of it is garbage.
  double gc_discard_ratio = 0.5;
  // Pause before an attempt after one that found nothing, was refused or
  // failed; zero or less turns periodic collection off.
  std::chrono::nanoseconds gc_interval = std::chrono::minutes(2);
  // Pause after a successful attempt; zero or less means gc_interval.
  std::chrono::nanoseconds gc_sleep = std::chrono::seconds(10);
  EngineOptions engine;
};

// The datastore's defaults: the engine's defaults tuned for block storage.
Options DefaultOptions();

}  // namespace nolt::badgerds

#endif  // NOLT_STORES_BADGERDS_OPTIONS_H_
