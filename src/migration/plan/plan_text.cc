/*
 * Renders a finished plan as one block of text, changing nothing in it. The lines run from what
 * would be moved, store by store, through the backup file and the space needed to the time
 * estimates, the advice and the notes. Optional lines appear only when their field is set, and
 * "about" marks counts that were scaled up from a part.
 */
#include "migration/plan/plan_text.h"

#include "base/format.h"
#include "migration/run/space_check.h"
#include "progress/progress.h"

namespace nolt::migration {

std::string PlanSeconds(double s) {
  // Tenths are kept below a minute; from 60 on the time is rounded to whole seconds, so 75.6 is
  // passed on as 76.
  if (s < 60) return Format("%.1fs", s);
  return progress::Duration(static_cast<uint64_t>(s + 0.5));
}

std::string PlanText(const plan::Plan& p) {
  std::string s = Format("plan of a %s run of %s (version %s); nothing was changed\n",
                         p.reverse ? "reverse" : "forward", p.repo, p.version);
  for (const plan::StorePlan& st : p.stores) {
    s += Format("  %s: %s store %s, ", st.mountpoint, st.type, st.dir);
    if (st.path == "none") {
      s += "nothing to move";
    } else {
      s += Format("%s path: %s keys to %s", st.path, progress::Thousands(st.keys),
                  p.reverse ? "copy back" : "move");
      if (st.filestore_keys > 0) {
        s += Format(", %s of them below /filestore", progress::Thousands(st.filestore_keys));
      }
    }
    // Stands outside the path test, so a store with nothing to move still shows its block files. A
    // shard_dirs of 0 leaves the count out.
    if (st.shard_dirs > 0) {
      s += Format(" (%s%s block files in %s shard directories)", st.sampled ? "about " : "",
                  progress::Thousands(st.entries), progress::Thousands(st.shard_dirs));
    }
    if (!st.size_cached) s += "; no diskUsage.cache: the run measures the size first";
    s += "\n";
  }
  s += Format("  backup file: %s lines %s\n", progress::Thousands(p.backup_lines),
              p.reverse ? "to replay" : "to write");
  if (p.reverse) {
    s += Format("  reachable from the pins and the file-tree root: %s%s blocks, %s of them "
                "version 1\n",
                p.reachable_complete ? "" : "about ", progress::Thousands(p.reachable),
                progress::Thousands(p.reachable_version1));
  }
  for (const plan::SpacePlan& sp : p.space) {
    s += Format("  space: the run needs about %s and %s files on the file system of %s; %s "
                "are free\n",
                HumanBytes(sp.needed_bytes), progress::Thousands(sp.needed_files), sp.dir,
                HumanBytes(sp.free_bytes));
  }
  // A space problem is reported without ending the text: the estimates and advice still follow.
  if (!p.space_problem.empty()) s += "  the run would refuse to start: " + p.space_problem + "\n";
  for (const plan::Estimate& e : p.estimates) {
    s += Format("  estimate with %d %s: %s (", e.workers, e.workers == 1 ? "worker" : "workers",
                PlanSeconds(e.seconds));
    // The comma goes before every phase but the first, so phases a and b of 1 and 2.5 seconds read
    // "(a 1.0s, b 2.5s)".
    for (size_t i = 0; i < e.phases.size(); i++) {
      s += Format("%s%s %s", i == 0 ? "" : ", ", e.phases[i].name,
                  PlanSeconds(e.phases[i].seconds));
    }
    s += ")\n";
  }
  s += "  advice: " + p.advice + "\n";
  for (const std::string& n : p.notes) s += "  note: " + n + "\n";
  s += Format("  the plan took %s\n", PlanSeconds(p.plan_seconds));
  return s;
}

}  // namespace nolt::migration
