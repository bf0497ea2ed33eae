// The "ds-level" plug-in: adds the datastore description type "levelds",
// a LevelDB store (stores/levelds) below the repository directory.
//
// A node reads: "path" (a text; relative paths are taken below the
// repository directory) and "compression" ("" for the library's default,
// "none" or "snappy"). Stateless; safe for concurrent use.
#ifndef NOLT_PLUGIN_PLUGINS_LEVELDS_LEVELDS_H_
#define NOLT_PLUGIN_PLUGINS_LEVELDS_LEVELDS_H_

#include <memory>
#include <string>

#include "plugin/datastore.h"
#include "repo/fsrepo/datastore_config.h"

namespace nolt::plugins {

class LeveldsPlugin : public plugin::PluginDatastore {
 public:
  Error Init(const plugin::Environment&) override { return Error(); }
  std::string Name() const override { return "ds-level"; }
  std::string Version() const override { return "0.1.0"; }
  fsrepo::ConfigFromMap DatastoreConfigParser() override;
  std::string DatastoreTypeName() const override { return "levelds"; }
};

// The parser of "levelds" nodes.
Error LeveldsDatastoreConfig(const config::Value& params,
                             std::unique_ptr<fsrepo::DatastoreConfig>* out);

}  // namespace nolt::plugins

#endif  // NOLT_PLUGIN_PLUGINS_LEVELDS_LEVELDS_H_
