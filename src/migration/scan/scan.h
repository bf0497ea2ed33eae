// The forward run's scan: lists every version-1 block key below "/blocks"
// and "/filestore" into the backup file, appending only the keys the file
// does not list yet (a rerun), and makes the file durable, data and name,
// before the run changes any block.
//
// ScanIntoBackup is the one entry point; prefix_scan.h scans one prefix.
// Called from the run's main task; the direct listing starts tasks of its
// own and ends them before it returns.
#ifndef NOLT_MIGRATION_SCAN_SCAN_H_
#define NOLT_MIGRATION_SCAN_SCAN_H_

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "migration/scan/prefix_scan.h"
#include "migration/scan/scan_options.h"

namespace nolt::migration {

// What the scan found and what the replay has to do.
struct ScanResult {
  std::vector<PrefixFound> prefixes;  // in scan order; fewer when interrupted
  uint64_t earlier_lines = 0;         // lines earlier runs left in the file
  uint64_t to_replay = 0;             // every line of the file, theirs included
};

// Opens (or creates) the backup file in `opts.repo_dir`, scans the
// prefixes in order, then flushes and syncs the file and syncs the
// directory. When `opts.ctx` is done between prefixes the scan stops there
// and still makes what it wrote durable; the caller sees the context. A
// failure (the scan's first, else the file's) is printed and returned;
// after one the lines found so far are kept as well as can be.
Error ScanIntoBackup(const ScanOptions& opts, ScanResult* out);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_SCAN_H_
