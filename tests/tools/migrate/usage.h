// The tool's usage text, as its flag set prints it, written out once for
// the driver's tests and the command-line tests.
#ifndef NOLT_TESTS_TOOLS_MIGRATE_USAGE_H_
#define NOLT_TESTS_TOOLS_MIGRATE_USAGE_H_

#include <string>

namespace nolt::migrate {

// The text for a program started as `program` (its argv[0]).
inline std::string UsageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -f\twhether to force a migration (ignores warnings)\n"
         "  -help\n"
         "    \tdisplay help message\n"
         "  -no-revert\n"
         "    \tdo not attempt to automatically revert on failure\n"
         "  -path string\n"
         "    \tfile path to migrate for fs based migrations (required)\n"
         "  -revert\n"
         "    \twhether to apply the migration backwards\n"
         "  -verbose\n"
         "    \tenable verbose logging\n";
}

}  // namespace nolt::migrate

#endif  // NOLT_TESTS_TOOLS_MIGRATE_USAGE_H_
