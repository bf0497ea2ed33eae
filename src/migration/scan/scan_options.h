// ScanOptions: what the forward scan is handed by the run that starts it.
#ifndef NOLT_MIGRATION_SCAN_SCAN_OPTIONS_H_
#define NOLT_MIGRATION_SCAN_SCAN_OPTIONS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"

namespace nolt::migration {

struct ScanOptions {
  // The stack to list.
  std::shared_ptr<Batching> store;
  // The backup file and the repository directory go through it; the
  // direct listing uses the flat-file store's own. Must outlive the scan.
  FileSystem* fs = &PosixFileSystem();
  // The repository directory, which holds the backup file (kBackupFile).
  std::string repo_dir;
  // When done the scan stops listing; what it found so far is written.
  ContextPtr ctx;
  // Tasks listing the shard directories of a flat-file store (at least 1).
  int64_t workers = 1;
  // Whether the shard directories may be listed directly (the direct
  // path's tuning value); otherwise every stack is read through its query.
  bool direct = true;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_SCAN_SCAN_OPTIONS_H_
