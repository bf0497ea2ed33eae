// PluginDatastore: a plug-in that adds a datastore description type. When
// the loader injects it, its parser is registered under its type name
// (AddDatastoreConfigHandler, repo/fsrepo/datastores.h).
#ifndef NOLT_PLUGIN_DATASTORE_H_
#define NOLT_PLUGIN_DATASTORE_H_

#include <string>

#include "plugin/plugin.h"
#include "repo/fsrepo/datastore_config.h"

namespace nolt::plugin {

class PluginDatastore : public virtual Plugin {
 public:
  // The parser of this type's description nodes.
  virtual fsrepo::ConfigFromMap DatastoreConfigParser() = 0;
  // The "type" text of this type's nodes ("flatfs", "levelds", ...).
  virtual std::string DatastoreTypeName() const = 0;
};

}  // namespace nolt::plugin

#endif  // NOLT_PLUGIN_DATASTORE_H_
