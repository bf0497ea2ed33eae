// Flags and Options: the parsed command line, and what a migration gets.
#ifndef NOLT_TOOLS_MIGRATE_OPTIONS_H_
#define NOLT_TOOLS_MIGRATE_OPTIONS_H_

#include <string>

namespace nolt::migrate {

struct Flags {
  bool force = false;      // -f: allow an irreversible migration forwards
  bool revert = false;     // -revert: run backwards
  std::string path;        // -path: the repository directory
  bool verbose = false;    // -verbose: print the verbose progress lines
  bool help = false;       // -help: print the usage text and stop
  bool no_revert = false;  // -no-revert: do not revert automatically on failure
};

// Migrations read path and verbose; verbose is a copy of flags.verbose.
struct Options {
  Flags flags;
  bool verbose = false;
};

}  // namespace nolt::migrate

#endif  // NOLT_TOOLS_MIGRATE_OPTIONS_H_
