// Interrupts: how a run learns that the operator asked it to stop.
//
// WatchSignals installs handlers for SIGINT, SIGTERM and SIGHUP and ignores
// SIGPIPE (a closed standard output must not end a migration half-way).
// The first of those signals cancels InterruptContext(); the run then stops
// taking new work, makes what it did durable, releases the lock and ends
// with ExitStatusFor(). A second signal ends the process at once, killed by
// that signal; the migration's order of durable steps keeps the repository
// consistent either way.
//
// The handler only writes the signal's number to a pipe (async-signal-safe);
// a watcher thread reads it and cancels the context. Safe for concurrent
// use.
#ifndef NOLT_TOOLS_MIGRATE_INTERRUPT_H_
#define NOLT_TOOLS_MIGRATE_INTERRUPT_H_

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nolt::migrate {

// The class of a run's "interrupted: ..." outcome; Is(err, ErrInterrupted)
// holds for it. The driver prints such an outcome's text as it is and exits
// with ExitStatusFor(InterruptSignal()).
extern const Error ErrInterrupted;

// An "interrupted: <what>" outcome for which Is(err, ErrInterrupted) holds.
Error Interrupted(const std::string& what);

// Starts watching the signals; later calls do nothing. Returns a failure
// when the handlers or the watcher thread could not be set up.
Error WatchSignals();

// Cancelled by the first signal. Never null.
ContextPtr InterruptContext();

// The first signal's number; 0 while none came.
int InterruptSignal();

// 128 plus the signal's number (130 for SIGINT, 143 for SIGTERM, 129 for
// SIGHUP); 1 for 0.
int ExitStatusFor(int signal);

// Acts as if `signal` had arrived (tests): records it and cancels the
// context, without the second-signal rule.
void SimulateSignalForTest(int signal);
// Back to "no signal yet", with a fresh context (tests).
void ResetForTest();

}  // namespace nolt::migrate

#endif  // NOLT_TOOLS_MIGRATE_INTERRUPT_H_
