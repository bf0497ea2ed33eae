// The open step: the repository's datastore stack, built from its config
// once the plug-ins have registered the store types.
#ifndef NOLT_MIGRATION_RUN_OPEN_STORE_H_
#define NOLT_MIGRATION_RUN_OPEN_STORE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "migration/run/run_state.h"

namespace nolt::migration {

// Builds the stack for a repository directory.
using OpenFunc = std::function<Error(const std::string& repo_path, OpenedStack* out)>;

// The plug-in set-up; runs once per process, later calls return the first
// call's outcome at once.
Error SetupPlugins(const std::string& repo_path);

// The usual opener: SetupPlugins, the repository config, its datastore
// description, and the stack built from it (no store is created: a
// missing one is an error), with the stores' directories as that
// description names them. A flat-file store without its size cache
// measures its tree while it opens: with `workers` tasks when more than
// one, else with the store's own choice.
Error OpenRepoDatastore(const std::string& repo_path, int64_t workers, OpenedStack* out);

// The step: `open` builds the stack into `run->stack`; an empty `open` is
// OpenRepoDatastore with the run's workers.
Error OpenStack(const OpenFunc& open, RunState* run);

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_RUN_OPEN_STORE_H_
