// RunState: what one run carries from step to step (migration.cc runs the
// steps in order, each in a file of its own), and Direction, what a run
// does differently forwards and backwards. One run at a time; only the
// run's main task touches it.
#ifndef NOLT_MIGRATION_RUN_RUN_STATE_H_
#define NOLT_MIGRATION_RUN_RUN_STATE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/filesystem.h"
#include "datastore/datastore.h"
#include "migration/run/space_check.h"
#include "migration/run/tuning.h"

namespace nolt::migration {

struct Direction {
  bool reverse;
  const char* verb;          // "applying" or "reverting"
  const char* from;          // the version a run starts at
  const char* to;            // the version it writes
  const char* start_line;    // verbose, as the work starts
  bool start_before_open;    // whether that line comes before the stack opens
  const char* version_line;  // once the new version is durable
};
extern const Direction kForwardRun;
extern const Direction kReverseRun;

// The stack a run works on, as the opener built it.
struct OpenedStack {
  std::shared_ptr<Batching> store;
  // Its stores that keep files, as the description the opener read names
  // them; empty for a stack with nothing on disk.
  std::vector<StoreDir> dirs;
};

struct RunState {
  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  // The end of the run closes the stack; a store still open here belongs
  // to a run abandoned by an exception, whose outcome has nobody left to
  // go to.
  ~RunState() {
    if (stack.store) (void)stack.store->Close();
  }

  // Set before the first step, never changed.
  const Direction* dir = nullptr;
  std::string repo;    // the repository directory (-path)
  std::string backup;  // the backup file's path in it
  FileSystem* fs = nullptr;  // the backup file, the version file, the space check
  ContextPtr ctx;            // cancelled: the run stops and says so
  Tuning tuning;

  // Filled by the steps, in order.
  bool finishing = false;        // a reverse run at 11 finishing an earlier run
  OpenedStack stack;             // open from the open step to the end
  std::vector<PrefixWork> work;  // for the space check
  uint64_t to_move = 0;          // the forward scan's lines to replay
  uint64_t line_total = 0;       // the lines the replay will read, for the status line
  uint64_t moved = 0;            // pairs the replay's pool handled

  // What the last steps did, for the line that ends the run.
  std::string version_written;              // "12" or "11" once durable
  std::vector<std::string> later_failures;  // steps after it, with remedies
  std::vector<Error> later_causes;          // their failures, in order
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_RUN_STATE_H_
