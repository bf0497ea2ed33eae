// Migration: the 11-to-12 repository migration. The forward run (Apply)
// lists every version-1 block key in the backup file and moves each value
// to its multihash key; the reverse run (Revert) copies the values back,
// keeping the multihash keys, and writes version 11 again.
//
// A Migration holds the repository's datastore stack from open to the end
// of a run and closes it before releasing the repository lock. One run at a
// time; not safe for concurrent use.
#ifndef NOLT_MIGRATION_RUN_MIGRATION_H_
#define NOLT_MIGRATION_RUN_MIGRATION_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "migration/backup/backup_file.h"
#include "migration/backup/buffered_writer.h"
#include "migration/run/space_check.h"
#include "tools/lock/lock.h"
#include "tools/migrate/migration.h"
#include "tools/migrate/options.h"

namespace nolt::migration {

// A held repository lock.
using LockHandle = std::unique_ptr<nolt::lock::Closer>;

// Builds the repository's datastore stack for a repository directory.
using OpenFunc =
    std::function<Error(const std::string& repo_path, std::shared_ptr<Batching>* store)>;

// Set at start when the process raised its soft open-file limit, so that
// the runs can say so in a verbose line.
struct FileLimitChange {
  uint64_t before = 0;
  uint64_t after = 0;
};
extern FileLimitChange RaisedFileLimit;

class Migration : public migrate::Migration {
 public:
  // Opens the stack from the repository's config, through the plug-ins.
  // The backup file, the version file and the space check go through
  // `fs`, which must outlive the Migration.
  explicit Migration(FileSystem& fs = PosixFileSystem());
  // Opens the stack with `open` instead (tests hand in a prepared stack).
  explicit Migration(OpenFunc open, FileSystem& fs = PosixFileSystem());
  ~Migration() override;

  Error Apply(const migrate::Options& opts) override;
  bool Reversible() override { return true; }
  Error Revert(const migrate::Options& opts) override;
  std::string Versions() override { return "11-to-12"; }

  // The context whose cancellation interrupts a run: the process's
  // interrupt context (cancelled by SIGINT, SIGTERM, SIGHUP) unless set.
  void SetContext(ContextPtr ctx);

 private:
  // What the last steps of a run did, for the line that ends it.
  struct RunEnd {
    std::string version_written;              // "12" or "11" once durable
    std::vector<std::string> later_failures;  // steps after it, with remedies
    std::vector<Error> later_causes;          // their failures, in order
  };

  // What a run does differently by direction (migration.cc).
  struct Direction;
  static const Direction kForwardRun;
  static const Direction kReverseRun;
  // One run's state between its steps.
  struct Run;

  // The run skeleton that Apply and Revert share, and its steps in order:
  // lock, check the version, open, scan (forward) or read the backup file
  // (reverse), check the space, move, sync, write the version, finish.
  Error run(const migrate::Options& opts, const Direction& dir);
  Error runLocked(const migrate::Options& opts, Run* run, RunEnd* end);
  // Takes the repository lock.
  Error lock(const migrate::Options& opts, LockHandle* out);
  // The version the run starts from; at version 11 with the backup file
  // still there, a reverse run finishes an earlier run instead.
  Error checkVersion(const migrate::Options& opts, Run* run);
  // Opens the datastore stack (closing one left open).
  Error open(const migrate::Options& opts);
  ContextPtr context() const;
  // The forward scan: lists every version-1 key in the backup file and
  // makes the file durable, data and name.
  Error scan(const migrate::Options& opts, Run* run);
  Error openBackup(const std::string& path, Fd* backup, ListedKeys* listed);
  Error scanPrefix(const Key& prefix, BufferedWriter* writer, const ListedKeys& listed, Run* run);
  // The reverse run's reading: the backup file's name made durable, and
  // the work for the space check.
  Error readBackup(const migrate::Options& opts, Run* run);
  // Refuses a run whose moves or copies do not fit on the stores' file
  // systems (unless SkipSpaceCheck).
  Error checkSpace(const migrate::Options& opts, const Run& run);
  // Removes the scratch directories that killed plans left beside the
  // stores (migration/plan/scratch.h).
  void removePlanLeftovers(const std::vector<StoreDir>& stores);
  // The reverse run's work, read from the backup file; with
  // `blocks_direct` the block keys are counted, not sampled.
  Error reverseWork(const std::string& path, bool blocks_direct, std::vector<PrefixWork>* work);
  // The replay of the backup file, with its interruption and full disk.
  Error move(const Run& run);
  // Writes the new version; a reverse run then retires the backup file.
  Error finish(const migrate::Options& opts, const Run& run, RunEnd* end);
  Error writeVersion(const migrate::Options& opts, const Direction& dir, RunEnd* end);
  void retireBackup(const migrate::Options& opts, const Run& run, RunEnd* end);
  // The durability barrier over the whole stack.
  Error syncStore();
  // The outcome of an interrupted run, after making its work durable.
  Error interrupted(uint64_t moved, uint64_t total);
  // The one line of a run that found the disk full, and its outcome.
  Error diskFull(const Error& err, uint64_t moved, uint64_t total);
  // Closes the stack, releases the lock, and says what is true: after the
  // new version was written, a later failure is reported with what
  // succeeded and how to finish by hand.
  Error finishRun(const migrate::Options& opts, Error err, const RunEnd& end, LockHandle held);

  OpenFunc open_;
  FileSystem& fs_;
  ContextPtr ctx_;
  std::shared_ptr<Batching> dstore_;
  uint64_t scanned_total_ = 0;  // lines the replay will read
  uint64_t moved_ = 0;          // pairs the replay's pool handled
  bool sweep_ = true;           // whether a reverse replay runs the pin sweep
};

// The plug-in set-up; runs once per process, later calls succeed at once.
Error setupPlugins(const std::string& repo_path);

// The usual opener: setupPlugins, the repository config, its datastore
// description, and the stack built from it.
Error openRepoDatastore(const std::string& repo_path, std::shared_ptr<Batching>* store);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_MIGRATION_H_
