// Program entry: hands the 11-to-12 migration to the driver.
#include "base/error.h"
#include "log/log.h"
#include "tools/migrate/driver.h"
#include "tools/migrate/migration.h"

namespace {

// Stands in for the 11-to-12 migration until it is built: it refuses to
// run rather than report a success it did not achieve.
class PendingMigration : public nolt::migrate::Migration {
 public:
  nolt::Error Apply(const nolt::migrate::Options&) override {
    return nolt::Error::New("migration 11-to-12: forward run is not built yet");
  }
  bool Reversible() override { return true; }
  nolt::Error Revert(const nolt::migrate::Options&) override {
    return nolt::Error::New("migration 11-to-12: reverse run is not built yet");
  }
  std::string Versions() override { return "11-to-12"; }
};

}  // namespace

int main(int argc, char** argv) {
  nolt::log::SetupFromEnv();
  PendingMigration m;
  nolt::migrate::Main(m, argc, argv);
  return 0;
}
