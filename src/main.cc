// Program entry: reads the migration's tuning variables, then hands the
// 11-to-12 migration to the driver.
#include <cstdio>

#include "base/error.h"
#include "log/log.h"
#include "merkledag/builtin_codecs.h"
#include "migration/migration.h"
#include "migration/tuning.h"
#include "tools/migrate/driver.h"

int main(int argc, char** argv) {
  // Before any flag takes effect, -help included.
  if (nolt::Error err = nolt::migration::LoadTuning(); err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  nolt::log::SetupFromEnv();
  // The codec registry's built-in decoders, before any plug-in adds its own.
  nolt::merkledag::RegisterBuiltinCodecs();
  nolt::migration::Migration m;
  nolt::migrate::Main(m, argc, argv);
  return 0;
}
