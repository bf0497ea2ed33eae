// Program entry: reads the migration's tuning variables, then hands the
// 11-to-12 migration to the driver.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "base/error.h"
#include "log/log.h"
#include "format/block_decoder.h"
#include "merkledag/builtin_codecs.h"
#include "migration/run/migration.h"
#include "migration/run/tuning.h"
#include "plugin/loader/preload.h"
#include "plugin/plugins/builtin.h"
#include "progress/progress.h"
#include "stores/levelds/tsan_suppressions.h"
#include "tools/plan/plan_file.h"
#include "tools/migrate/driver.h"
#include "tools/migrate/interrupt.h"
#include "tools/report/run_report.h"

int main(int argc, char** argv) {
  // Before any thread starts: the allocator would give each worker thread
  // its own arena, and the freed memory of each stays with the process.
  // Two arenas keep the peak close to what is in use, at no measured cost.
  (void)mallopt(M_ARENA_MAX, 2);  // 0 means unsupported here: the default is kept
  // First of all, so that every thread started later sees the handlers.
  if (nolt::Error err = nolt::migrate::WatchSignals(); err) {
    std::fprintf(stderr, "error: %s\n", err.message().c_str());
    return 1;
  }
  // Before any flag takes effect, -help included.
  nolt::migration::Tuning tuning;
  if (nolt::Error err = nolt::migration::LoadTuning(nullptr, &tuning); err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  // The report's file is checked now, so that a run never ends without
  // the report it was asked for.
  if (nolt::Error err = nolt::report::ConfigureFromEnv(); err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  // The plan's estimate, for the report and the status line: a file that
  // is not a plan stops the tool now, like a bad tuning value.
  if (nolt::Error err = nolt::plan::LoadRunPlan(); err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  nolt::plan::SetRunWorkers(static_cast<int>(tuning.workers));
  nolt::log::SetupFromEnv();
  // The codec registry's built-in decoders, before any plug-in adds its own.
  nolt::merkledag::RegisterBuiltinCodecs();
  // The plug-in loader's built-in plug-ins and the registry its codec
  // plug-ins fill, which it cannot reach itself.
  nolt::loader::Preload(nolt::plugin::BuiltinPlugins(), &nolt::DefaultBlockDecoder());
  // Stores open many files at once (the log-structured engine opens many
  // tables under heavy writes): allow as many as the hard limit does.
  nolt::migration::FileLimitChange raised;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) == 0) {
      raised = {static_cast<uint64_t>(before), static_cast<uint64_t>(files.rlim_max)};
    }
  }
  // A status line on a terminal; nothing at all elsewhere. It is erased
  // at exit, whichever way the driver ends the process.
  if (nolt::progress::Start()) std::atexit(nolt::progress::Stop);
  nolt::migration::Migration m;
  m.SetTuning(tuning);
  m.SetFileLimitChange(raised);
  nolt::migrate::Main(m, argc, argv);
  return 0;
}
