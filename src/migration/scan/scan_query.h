// ScanQuery: the forward scan of one prefix through the datastore query,
// the listing for every stack but the usual flat-file block store. One
// task pulls the results in runs and writes their lines.
#ifndef NOLT_MIGRATION_SCAN_SCAN_QUERY_H_
#define NOLT_MIGRATION_SCAN_SCAN_QUERY_H_

#include "base/error.h"
#include "datastore/key.h"
#include "migration/backup/buffered_writer.h"
#include "migration/backup/listed_keys.h"
#include "migration/scan/prefix_scan.h"
#include "migration/scan/scan_options.h"

namespace nolt::migration {

// As ScanPrefix (prefix_scan.h), through `opts.store`'s query: a result
// that carries an error is printed and skipped, and the scan then fails
// with ErrWorkersFailed; a query that cannot start is returned as it is.
Error ScanQuery(const ScanOptions& opts, const Key& prefix, BufferedWriter* writer,
                const ListedKeys* listed, PrefixFound* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_SCAN_QUERY_H_
