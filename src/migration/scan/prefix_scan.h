// ScanPrefix: the forward scan of one prefix into the backup file's writer.
//
// On the usual flat-file block store ("/blocks" over the measuring wrapper
// over a flat-file store) the scan lists the store's shard directories
// itself (shard_lister.h); any other stack is read through the datastore
// query (scan_query.h). Either way the lines of the prefix are written
// before the scan returns, in no particular order; the file is neither
// flushed nor synced here (scan.h does that once, before any block
// changes). Called from one task at a time.
#ifndef NOLT_MIGRATION_SCAN_PREFIX_SCAN_H_
#define NOLT_MIGRATION_SCAN_PREFIX_SCAN_H_

#include <cstdint>

#include "base/error.h"
#include "datastore/key.h"
#include "migration/backup/buffered_writer.h"
#include "migration/backup/listed_keys.h"
#include "migration/scan/line_sink.h"
#include "migration/scan/scan_options.h"

namespace nolt::migration {

// What the scan of one prefix found.
struct PrefixFound {
  Key prefix;
  uint64_t version1 = 0;  // version-1 keys found, listed ones included
  WrittenLines lines;     // appended, listed, sample
};

// Scans `prefix`, writing its lines to `writer` (shared with nothing else
// while the scan runs) except those `listed` holds (null or empty: none).
// A failing listing is printed with its cause and fails the scan with
// ErrWorkersFailed: a directory that cannot be read ends the listing; a
// query result that carries an error is skipped and the rest is listed. A
// query that cannot start is returned as it is. The lines found are
// written in every case.
Error ScanPrefix(const ScanOptions& opts, const Key& prefix, BufferedWriter* writer,
                 const ListedKeys* listed, PrefixFound* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_PREFIX_SCAN_H_
