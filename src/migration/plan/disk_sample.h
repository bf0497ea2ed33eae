// The plan's timed samples of a run's own operations, on the file system
// that the run will use, in the plan's scratch directory (scratch.h) or on
// the repository's files read-only. Each sample is small and bounded: a
// few hundred operations, so that the plan takes a small share of the run
// it predicts.
//
// Functions fill the fields of plan::Costs they name and leave the others.
// Each runs its own threads and returns when they are done; not safe to
// call concurrently on one Costs.
#ifndef NOLT_MIGRATION_PLAN_DISK_SAMPLE_H_
#define NOLT_MIGRATION_PLAN_DISK_SAMPLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "tools/plan/model.h"

namespace nolt::migration {

// Shard directories in a direct-path sample are filled to at most this
// many entries (more costs the plan more than it tells).
inline constexpr uint64_t kMaxSampleEntries = 4096;

// link, unlink (1 and `threads` threads, in shard directories filled to
// `entries_per_dir` entries), syncfs_base and syncfs_per_dir (a syncfs
// after changes in one directory and in all of them), write_byte and fsync
// (a file the size of a large backup file's buffer), version (a small file
// written, synced, renamed and its directory synced). Everything is made
// in `scratch` and removed before this returns.
Error SampleDirect(FileSystem& fs, const std::string& scratch, uint64_t entries_per_dir,
                   int threads, plan::Costs* costs);

// journal_write_byte: `bytes` written to a file in `scratch` and synced,
// timed, a few times (the median kept; the files are removed before this
// returns).
Error SampleJournalWrite(FileSystem& fs, const std::string& scratch, uint64_t bytes,
                         plan::Costs* costs);

// stat and read_block on the repository's block files `files` (read only;
// as cold as they are found): the first half with one thread, the second
// with `threads`.
Error SampleFiles(FileSystem& fs, const std::vector<std::string>& files, int threads,
                  plan::Costs* costs);

// generic_key (put in a batch, get, delete in a batch, per key) and
// generic_commit (a synced commit) on `store`, a scratch store of the same
// kind as the one the run writes, with values of `value_bytes`. The keys
// written are deleted again. Each figure is the median of three rounds.
Error SampleGeneric(Batching& store, uint64_t value_bytes, int threads, plan::Costs* costs);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_PLAN_DISK_SAMPLE_H_
