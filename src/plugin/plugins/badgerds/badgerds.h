// The "ds-badgerds" plug-in: adds the datastore description type
// "badgerds", the log-structured store (stores/badgerds) below the
// repository directory.
//
// A node reads: "path" (a text; relative paths are taken below the
// repository directory), and optionally "syncWrites" (boolean, default
// false), "truncate" (boolean, default true) and "vlogFileSize" (a byte
// size text such as "1GiB", default 1073741823). Stateless; safe for
// concurrent use.
#ifndef NOLT_PLUGIN_PLUGINS_BADGERDS_BADGERDS_H_
#define NOLT_PLUGIN_PLUGINS_BADGERDS_BADGERDS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/datastore.h"
#include "repo/fsrepo/datastore_config.h"

namespace nolt::plugins {

class BadgerdsPlugin : public plugin::PluginDatastore {
 public:
  Error Init(const plugin::Environment&) override { return Error(); }
  std::string Name() const override { return "ds-badgerds"; }
  std::string Version() const override { return "0.1.0"; }
  fsrepo::ConfigFromMap DatastoreConfigParser() override;
  std::string DatastoreTypeName() const override { return "badgerds"; }
};

// A parsed "badgerds" node.
struct BadgerdsConfig {
  std::string path;
  bool sync_writes = false;
  bool truncate = true;
  int64_t vlog_file_size = 1073741823;
};

// The parser of "badgerds" nodes.
Error BadgerdsDatastoreConfig(const config::Value& params,
                              std::unique_ptr<fsrepo::DatastoreConfig>* out);
// The same, giving the parsed fields.
Error ParseBadgerdsConfig(const config::Value& params, BadgerdsConfig* out);

}  // namespace nolt::plugins

#endif  // NOLT_PLUGIN_PLUGINS_BADGERDS_BADGERDS_H_
