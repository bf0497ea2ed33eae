// ScanShards: the forward scan of "/blocks" on the usual flat-file block
// store, by listing the store's shard directories directly through the
// store's FileSystem with `opts.workers` tasks; names are decoded in place
// and lines reach the writer in large pieces. It yields what the store's
// own query yields, in no particular order.
#ifndef NOLT_MIGRATION_SCAN_SHARD_LISTER_H_
#define NOLT_MIGRATION_SCAN_SHARD_LISTER_H_

#include <string>

#include "base/error.h"
#include "base/filesystem.h"
#include "migration/backup/buffered_writer.h"
#include "migration/backup/listed_keys.h"
#include "migration/scan/prefix_scan.h"
#include "migration/scan/scan_options.h"

namespace nolt::migration {

// Lists the store below `root` on `fs`; with `root_values` (a shard
// parameter of 0) the root holds value files too. A directory that cannot
// be read ends the listing, is printed with its cause and fails it with
// ErrWorkersFailed; the lines found are written in every case.
Error ScanShards(const ScanOptions& opts, FileSystem& fs, const std::string& root,
                 bool root_values, BufferedWriter* writer, const ListedKeys* listed,
                 PrefixFound* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_SHARD_LISTER_H_
