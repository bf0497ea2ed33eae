// Migration: the 11-to-12 repository migration. The forward run (Apply)
// lists every version-1 block key in the backup file and moves each value
// to its multihash key; the reverse run (Revert) copies the values back,
// keeping the multihash keys, and writes version 11 again.
//
// A run is a fixed sequence of steps (migration.cc), each in a file of its
// own in this directory; docs/architecture.md maps them. A run holds the
// repository's datastore stack from open to its end and closes it before
// releasing the repository lock. One run at a time; not safe for
// concurrent use.
#ifndef NOLT_MIGRATION_RUN_MIGRATION_H_
#define NOLT_MIGRATION_RUN_MIGRATION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "migration/run/open_store.h"
#include "migration/run/run_state.h"
#include "migration/run/tuning.h"
#include "tools/migrate/migration.h"
#include "tools/migrate/options.h"

namespace nolt::migration {

// The process's soft open-file limit, when it raised it at start: the
// runs say so in a verbose line.
struct FileLimitChange {
  uint64_t before = 0;
  uint64_t after = 0;  // 0: not raised
};

class Migration : public migrate::Migration {
 public:
  // Opens the stack from the repository's config, through the plug-ins
  // (OpenRepoDatastore). The backup file, the version file and the space
  // check go through `fs`, which must outlive the Migration.
  explicit Migration(FileSystem& fs = PosixFileSystem());
  // Opens the stack with `open` instead (tests hand in a prepared stack).
  explicit Migration(OpenFunc open, FileSystem& fs = PosixFileSystem());
  Migration(Migration&&) = default;

  Error Apply(const migrate::Options& opts) override;
  bool Reversible() override { return true; }
  Error Revert(const migrate::Options& opts) override;
  std::string Versions() override { return "11-to-12"; }

  // The context whose cancellation interrupts a run: the process's
  // interrupt context (cancelled by SIGINT, SIGTERM, SIGHUP) unless set.
  void SetContext(ContextPtr ctx);
  // The settings of the runs (LoadTuning's value): the defaults unless set.
  void SetTuning(const Tuning& tuning) { tuning_ = tuning; }
  void SetFileLimitChange(const FileLimitChange& change) { file_limit_ = change; }

 private:
  // The run skeleton that Apply and Revert share.
  Error Run(const migrate::Options& opts, const Direction& dir);
  Error RunLocked(RunState* run);
  ContextPtr context() const;

  OpenFunc open_;  // empty: OpenRepoDatastore with the tuning's workers
  FileSystem& fs_;
  ContextPtr ctx_;
  Tuning tuning_;
  FileLimitChange file_limit_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_MIGRATION_H_
