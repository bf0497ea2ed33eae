// The flatfs datastore plug-in ("ds-flatfs"): adds the description type
// "flatfs", a flat-file store below the repository directory, with the
// fields "path" (text), "shardFunc" (a shard function's string form) and
// "sync" (boolean). The open options' disk_usage_threads go to the store.
// Stateless; safe for concurrent use.
#ifndef NOLT_PLUGIN_PLUGINS_FLATFS_FLATFS_PLUGIN_H_
#define NOLT_PLUGIN_PLUGINS_FLATFS_FLATFS_PLUGIN_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "config/value.h"
#include "plugin/datastore.h"
#include "repo/fsrepo/datastore_config.h"

namespace nolt::plugin {

class FlatfsPlugin final : public PluginDatastore {
 public:
  Error Init(const Environment& env) override;
  std::string Name() const override { return "ds-flatfs"; }
  std::string Version() const override { return "0.1.0"; }
  fsrepo::ConfigFromMap DatastoreConfigParser() override;
  std::string DatastoreTypeName() const override { return "flatfs"; }
};

// The parser of "flatfs" nodes.
Error FlatfsDatastoreConfig(const config::Value& params,
                            std::unique_ptr<fsrepo::DatastoreConfig>* out);

}  // namespace nolt::plugin

#endif  // NOLT_PLUGIN_PLUGINS_FLATFS_FLATFS_PLUGIN_H_
