/*
 * Turns the command line into one migration run and its outcome into an exit status. The arguments
 * are stored once for the process, parsed into flags, checked against what the migration allows,
 * and then handed to its apply or revert step. The inner run reports an early end through an
 * optional status instead of exiting, so only the outer layers end the process, and they finish
 * the run report first.
 */
#include "tools/migrate/driver.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/format.h"
#include "tools/migrate/flag_set.h"
#include "tools/migrate/interrupt.h"
#include "tools/report/run_report.h"

namespace nolt::migrate {

namespace {

// Allocated once and not freed, so the list stays usable while static objects are destroyed at
// exit.
std::vector<std::string>& ProcessArgs() {
  static std::vector<std::string>* args = new std::vector<std::string>{"nolt-11-to-12"};
  return *args;
}

struct Parsed {
  Flags flags;
  std::string usage;
  // Empty means that parsing succeeded and the run may go on.
  std::optional<int> exit;
};

Parsed ParseArgs(const std::vector<std::string>& args, stump::Writer* err) {
  Parsed p;
  FlagSet set(args.empty() ? std::string() : args[0], err);
  set.Bool("f", &p.flags.force, "whether to force a migration (ignores warnings)");
  set.Bool("revert", &p.flags.revert, "whether to apply the migration backwards");
  set.Bool("verbose", &p.flags.verbose, "enable verbose logging");
  set.Bool("help", &p.flags.help, "display help message");
  set.String("path", &p.flags.path, "file path to migrate for fs based migrations (required)");
  set.Bool("no-revert", &p.flags.no_revert, "do not attempt to automatically revert on failure");
  p.usage = set.Usage();
  const std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  switch (set.Parse(rest)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      p.exit = 0;
      break;
    case FlagSet::Outcome::kError:
      p.exit = 2;
      break;
  }
  return p;
}

// The run report goes out with the process, whichever way it ends.
void FinishReport(int status) {
  if (Error err = report::Finish(status); err) {
    // The repository's state is what the status says; only the report is
    // missing, and this line says so.
    stump::Stderr()->Write(Format("error: %s\n", err));
  }
}

// std::exit does not unwind the stack: destructors of the callers' local objects do not run, so
// whatever must happen before the end belongs ahead of this call.
void Exit(int status) {
  FinishReport(status);
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace

// A version pair missing from the table counts as unsupported: "4-to-5" gives true, "5-to-6"
// false.
bool SupportNoRevert(const std::string& versions) {
  static const std::map<std::string, bool>* table =
      new std::map<std::string, bool>{{"4-to-5", true}};
  auto it = table->find(versions);
  return it != table->end() && it->second;
}

void SetProcessArgs(std::vector<std::string> args) { ProcessArgs() = std::move(args); }

Flags SetupFlags() {
  Parsed p = ParseArgs(ProcessArgs(), stump::Stderr());
  if (p.exit) Exit(*p.exit);
  return p.flags;
}

Error RunArgs(Migration& m, const std::vector<std::string>& args, stump::Writer* err,
              std::optional<int>* exit) {
  Parsed p = ParseArgs(args, err);
  if (p.exit) {
    *exit = p.exit;
    return Error();
  }
  const Flags& flags = p.flags;
  // -help is a registered flag, so it arrives here as a parsed value, while -h ends inside the
  // parser. The test comes before the path check so that -help works without -path.
  if (flags.help) {
    err->Write(p.usage);
    *exit = 0;
    return Error();
  }
  if (flags.path.empty()) {
    err->Write(p.usage);
    return Error::New("missing or empty path; flag '-path <nolt_path>' is required");
  }
  // Starts the report only once a path is known; the refusals below therefore fall within a begun
  // run, while help and a missing path do not.
  report::BeginRun(flags.revert, flags.path);
  // For an irreversible migration -f lifts only the refusal to apply; -revert is refused with or
  // without it.
  if (!m.Reversible()) {
    if (flags.revert) return Errorf("migration %s is irreversible", m.Versions());
    if (!flags.force) return Errorf("migration %s is irreversible (use -f to proceed)", m.Versions());
  }
  if (flags.no_revert && !SupportNoRevert(m.Versions())) {
    return Errorf("migration %s does not support the '-no-revert' option", m.Versions());
  }
  Options opts;
  opts.flags = flags;
  opts.verbose = flags.verbose;
  if (flags.revert) return m.Revert(opts);
  return m.Apply(opts);
}

Error Run(Migration& m) {
  std::optional<int> exit;
  Error err = RunArgs(m, ProcessArgs(), stump::Stderr(), &exit);
  if (exit) Exit(*exit);
  return err;
}

void Main(Migration& m, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  SetProcessArgs(std::move(args));
  Error err = Run(m);
  if (err && Is(err, ErrInterrupted)) {
    // Not a failure: the operator stopped the run, which says how far it got.
    stump::Stderr()->Write(err.message() + "\n");
    Exit(ExitStatusFor(InterruptSignal()));
  }
  if (err) {
    const std::string line = Format("error: %s\n", err);
    // The line has to be added before Exit, which finishes the report.
    report::AddErrorLine(line);
    stump::Stderr()->Write(line);
    Exit(1);
  }
  FinishReport(0);
}

}  // namespace nolt::migrate
