// The forward run's scan: lists every version-1 block key below a prefix
// and appends the ones the backup file does not list yet, one per line.
//
// On the usual flat-file block store ("/blocks" over the measuring wrapper
// over a flat-file store) the scan lists the store's shard directories
// itself, through the store's FileSystem, with NWorkers tasks; names are
// decoded in place and lines reach the file in large writes. Any other
// stack is read through the datastore query, in runs of results.
//
// Either way the lines of one prefix are written before the scan returns,
// in no particular order; the file is neither flushed nor synced here (the
// caller does that once, before any block changes).
#ifndef NOLT_MIGRATION_SCAN_SCAN_H_
#define NOLT_MIGRATION_SCAN_SCAN_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "datastore/datastore.h"
#include "datastore/key.h"
#include "migration/backup/backup_file.h"
#include "migration/backup/buffered_writer.h"

namespace nolt::migration {

// Whether the last element of the clean key text is the base32 text of a
// CID, and of which version. `scratch` is reused from call to call, so that
// a scan decodes without allocating.
enum class KeyKind { kVersion1, kVersion0, kNotACid };
KeyKind ClassifyKey(std::string_view clean_key, std::string* scratch);

struct ScanOptions {
  std::shared_ptr<Batching> store;
  // Receives the lines; may be shared with nothing else while the scan runs.
  BufferedWriter* writer = nullptr;
  // Keys not to write again (a rerun); null or empty: none.
  const ListedKeys* listed = nullptr;
  // When done the scan stops listing; what it found so far is written.
  ContextPtr ctx;
  // Whether the shard directories may be listed directly (the fast path's
  // tuning value).
  bool direct = true;
};

// What the scan of one prefix found.
struct ScanResult {
  uint64_t version1 = 0;  // version-1 keys found, listed ones included
  WrittenLines lines;     // appended, listed, sample
};

// One scanning task's lines: buffered on their own and handed to the
// shared writer in large pieces, so that tasks meet only once per piece.
// Keys the listed set holds are counted, not written. A write failure
// sticks in the writer (its final Flush returns it).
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

// Scans `prefix`. A failing listing is printed with its cause and fails
// the scan with ErrWorkersFailed: a directory that cannot be read ends the
// listing; a query result that carries an error is skipped and the rest is
// listed. A query that cannot start is returned as it is. The lines found
// are written in every case.
Error ScanPrefix(const ScanOptions& opts, const Key& prefix, ScanResult* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_SCAN_H_
