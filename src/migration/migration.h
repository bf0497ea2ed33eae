// Migration: the 11-to-12 repository migration. The forward run (Apply)
// lists every version-1 block key in the backup file and moves each value
// to its multihash key; the reverse run (Revert) copies the values back,
// keeping the multihash keys, and writes version 11 again.
//
// A Migration holds the repository's datastore stack from open to the end
// of a run and closes it before releasing the repository lock. One run at a
// time; not safe for concurrent use.
#ifndef NOLT_MIGRATION_MIGRATION_H_
#define NOLT_MIGRATION_MIGRATION_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "datastore/datastore.h"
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
  Migration();
  // Opens the stack with `open` instead (tests hand in a prepared stack).
  explicit Migration(OpenFunc open);
  ~Migration() override;

  Error Apply(const migrate::Options& opts) override;
  bool Reversible() override { return true; }
  Error Revert(const migrate::Options& opts) override;
  std::string Versions() override { return "11-to-12"; }

  // Replays the backup file at `path`: forwards moves every listed value to
  // its multihash key, backwards copies it back (and runs the pin sweep).
  Error scanAndSwap(const std::string& path, bool reverse);

 private:
  // Takes the repository lock.
  Error lock(const migrate::Options& opts, LockHandle* out);
  // Opens the datastore stack (closing one left open).
  Error open(const migrate::Options& opts);

  OpenFunc open_;
  std::shared_ptr<Batching> dstore_;
  uint64_t scanned_total_ = 0;  // version-1 keys listed by this run's scan
};

// The plug-in set-up; runs once per process, later calls succeed at once.
Error setupPlugins(const std::string& repo_path);

// The usual opener: setupPlugins, the repository config, its datastore
// description, and the stack built from it.
Error openRepoDatastore(const std::string& repo_path, std::shared_ptr<Batching>* store);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MIGRATION_H_
