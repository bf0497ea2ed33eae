// Flags and Options: the parsed command line, and what a migration gets.
#ifndef NOLT_TOOLS_MIGRATE_OPTIONS_H_
#define NOLT_TOOLS_MIGRATE_OPTIONS_H_

#include <string>

namespace nolt::migrate {

struct Flags {
  bool Force = false;     // -f: allow an irreversible migration forwards
  bool Revert = false;    // -revert: run backwards
  std::string Path;       // -path: the repository directory
  bool Verbose = false;   // -verbose: print the verbose progress lines
  bool Help = false;      // -help: print the usage text and stop
  bool NoRevert = false;  // -no-revert: do not revert automatically on failure
};

// Migrations read Path and Verbose; Verbose is a copy of Flags.Verbose.
struct Options {
  Flags flags;
  bool Verbose = false;
};

}  // namespace nolt::migrate

#endif  // NOLT_TOOLS_MIGRATE_OPTIONS_H_
