/*
 * Closes the store, then the lock, collecting failures on the way, and then picks the run's
 * outcome by whether a version was written.
 */
#include "migration/run/end_run.h"

#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "progress/progress.h"
#include "tools/repolock/repolock.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

Error EndRun(RunState* run, Error err, LockHandle held) {
  // The two lists are parallel: later[i] is the text for causes[i], so every addition must go to
  // both.
  std::vector<std::string> later = run->later_failures;
  std::vector<Error> causes = run->later_causes;
  // There is no store when the run failed before or while opening it.
  if (run->stack.store) {
    if (Error close_err = run->stack.store->Close(); close_err) {
      later.push_back(Format("closing the datastore failed: %s", close_err));
      causes.push_back(close_err);
    }
    // The run's reference is dropped while the lock is still held, so another process cannot lock
    // the repository before the close.
    run->stack.store.reset();
  }
  if (Error unlock_err = held->Close(); unlock_err) {
    later.push_back(Format("releasing the repository lock failed: %s; remove %s by hand",
                           unlock_err, JoinPath(run->repo, repolock::kLockFile)));
    causes.push_back(unlock_err);
  }
  // From here a written version decides the outcome, and err is not consulted.
  if (!run->version_written.empty()) {
    if (later.empty()) {
      progress::Summary(run->moved, run->version_written);
      return Error();
    }
    // The migration itself is done; say so, and what is left to do.
    std::string text = "version " + run->version_written + " written";
    for (const std::string& l : later) text += "; " + l;
    stump::PrintError(text);
    return Error::Wrap(Error::Join(causes), text);
  }
  if (later.empty()) return err;
  std::vector<Error> all{err};
  for (size_t i = 0; i < later.size(); i++) all.push_back(Error::Wrap(causes[i], later[i]));
  return Error::Join(all);
}

}  // namespace nolt::migration
