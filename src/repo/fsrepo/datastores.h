// The registry of datastore description types: the process-wide map from
// a node's "type" to its parser. It starts with the built-in types
// "mount", "mem", "log" and "measure"; the plug-in loader adds the store
// types of the datastore plug-ins when it injects them.
//
// Safe for concurrent use (one lock); in practice it is filled once at
// start and only read afterwards.
#ifndef NOLT_REPO_FSREPO_DATASTORES_H_
#define NOLT_REPO_FSREPO_DATASTORES_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/value.h"
#include "repo/fsrepo/datastore_config.h"

namespace nolt::fsrepo {

// Adds a type. A name already present fails with
// "already have a datastore named %q".
Error AddDatastoreConfigHandler(std::string_view name, ConfigFromMap parser);

// Parses a description node by its "type": "'type' field missing or not a
// string" when "type" is not a text, "unknown datastore type: %s" when no
// parser is registered for it, else the parser's own result.
Error AnyDatastoreConfig(const config::Value& params, std::unique_ptr<DatastoreConfig>* out);

}  // namespace nolt::fsrepo

#endif  // NOLT_REPO_FSREPO_DATASTORES_H_
