// ReportMissing: the one line a worker prints for a pair whose read key
// holds no value, on either path, and the run report's count of them.
// Safe for concurrent use (the console and the report serialise).
#ifndef NOLT_MIGRATION_MOVE_REPORT_MISSING_H_
#define NOLT_MIGRATION_MOVE_REPORT_MISSING_H_

#include "base/error.h"
#include "datastore/key.h"

namespace nolt::migration {

// Prints the "could not swap ... Could not find ..." line of a pair whose
// read key is missing. Without a cause it is the generic worker's text
// ("... in the backup file. Skipping."); with one, the failure's text
// follows "backup file" as the direct path prints it.
void ReportMissing(const Key& from, const Key& to, const Error& cause = Error());

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_MOVE_REPORT_MISSING_H_
