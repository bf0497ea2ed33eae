// The driver: parses the command line, checks that the requested run is
// allowed for the migration at hand, and calls its Apply or Revert.
//
// Exit statuses: 0 on success and for a help request, 1 for a returned
// error (printed as "error: <text>" on standard error), 2 for a command
// line that does not parse, 129, 130 or 143 for a run stopped by SIGHUP,
// SIGINT or SIGTERM. Not safe for concurrent use (one run per
// process).
#ifndef NOLT_TOOLS_MIGRATE_DRIVER_H_
#define NOLT_TOOLS_MIGRATE_DRIVER_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/migrate/migration.h"
#include "tools/migrate/options.h"
#include "tools/stump/writer.h"

namespace nolt::migrate {

// The migrations that accept -no-revert.
bool SupportNoRevert(const std::string& versions);

// The process arguments, program name first; Main sets them from argv.
void SetProcessArgs(std::vector<std::string> args);

// Registers the six flags, parses the process arguments after the program
// name and returns them. A help request ends the process with status 0, a
// parse failure (message and usage on standard error) with status 2.
Flags SetupFlags();

// Run's checks, in order, then Apply or Revert. The process ends with
// status 0 after -help.
Error Run(Migration& m);

// Calls Run; prints a failure as "error: %s\n" on standard error and ends
// the process with status 1. An interrupted run (ErrInterrupted) has its
// line printed as it is and ends with 128 plus the signal's number.
// Returns on success.
void Main(Migration& m, int argc, char** argv);

// Run on explicit arguments (program name first) with messages going to
// `err`; where the process has to end early, *exit receives the status and
// the returned error is empty. For tests and for Run itself.
Error RunArgs(Migration& m, const std::vector<std::string>& args, stump::Writer* err,
              std::optional<int>* exit);

}  // namespace nolt::migrate

#endif  // NOLT_TOOLS_MIGRATE_DRIVER_H_
