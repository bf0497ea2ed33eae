/*
 * Counts the missing pair in the run report, then prints one error line worded by whether a cause
 * is given.
 */
#include "migration/move/report_missing.h"

#include "tools/report/run_report.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

void ReportMissing(const Key& from, const Key& to, const Error& cause) {
  // Comes before the branch, so both wordings are counted.
  report::AddNotFound();
  if (cause.ok()) {
    stump::PrintError(
        "could not swap %s->%s. Could not find %s even though it was in the backup file. "
        "Skipping.",
        from, to, from);
    return;
  }
  stump::PrintError(
      "could not swap %s->%s. Could not find %s even though it was in the backup file %s. "
      "Skipping.",
      from, to, from, cause);
}

}  // namespace nolt::migration
