// Migration: what the driver knows of a repository migration. The program
// carries one implementation and hands it to Main (driver.h).
#ifndef NOLT_TOOLS_MIGRATE_MIGRATION_H_
#define NOLT_TOOLS_MIGRATE_MIGRATION_H_

#include <string>

#include "base/error.h"
#include "tools/migrate/options.h"

namespace nolt::migrate {

class Migration {
 public:
  virtual ~Migration() = default;

  // Runs the migration forwards.
  virtual Error Apply(const Options& opts) = 0;
  // Whether Revert exists.
  virtual bool Reversible() = 0;
  // Runs the migration backwards.
  virtual Error Revert(const Options& opts) = 0;
  // The name: source version, "-to-", target version ("11-to-12").
  virtual std::string Versions() = 0;
};

}  // namespace nolt::migrate

#endif  // NOLT_TOOLS_MIGRATE_MIGRATION_H_
