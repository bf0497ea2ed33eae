// LineSink: one scanning task's way to the backup file, and WrittenLines,
// what the lines of a scan came to.
#ifndef NOLT_MIGRATION_SCAN_LINE_SINK_H_
#define NOLT_MIGRATION_SCAN_LINE_SINK_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "migration/backup/buffered_writer.h"
#include "migration/backup/listed_keys.h"
#include "migration/scan/key_sample.h"

namespace nolt::migration {

// What a scan wrote.
struct WrittenLines {
  uint64_t appended = 0;  // lines written
  uint64_t listed = 0;    // keys skipped because the file lists them already
  KeySample sample;       // some of all the keys found, for the space check
};

// One scanning task's lines: buffered on their own and handed to the
// shared writer in large pieces, so that tasks meet only once per piece.
// Keys the listed set holds are counted, not written. A write failure
// sticks in the writer (its final Flush returns it). A LineSink belongs to
// one task; its Shared part is safe for concurrent use by the sinks.
class LineSink {
 public:
  struct Shared {
    std::mutex mu;  // guards writer
    BufferedWriter* writer = nullptr;
    const ListedKeys* listed = nullptr;  // null when there is nothing listed
  };
  explicit LineSink(Shared* shared) : shared_(shared) {}
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;
  ~LineSink() { Flush(); }

  // A version-1 key, as clean key text.
  void Add(std::string_view key);
  // Hands the buffered lines to the writer.
  void Flush();
  WrittenLines& lines() { return lines_; }

 private:
  static constexpr size_t kPiece = 256 << 10;
  Shared* shared_;
  std::string buf_;
  WrittenLines lines_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_LINE_SINK_H_
