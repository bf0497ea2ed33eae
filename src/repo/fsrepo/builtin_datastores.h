// The built-in datastore description types: "mount" (several stores below
// their mount points), "mem" (an in-memory store), "log" (the logging
// wrapper) and "measure" (the measuring wrapper). Their parsers are in the
// registry from the start (repo/fsrepo/datastores.h).
//
// Parsers are stateless and safe for concurrent use.
#ifndef NOLT_REPO_FSREPO_BUILTIN_DATASTORES_H_
#define NOLT_REPO_FSREPO_BUILTIN_DATASTORES_H_

#include <memory>

#include "base/error.h"
#include "config/value.h"
#include "repo/fsrepo/datastore_config.h"

namespace nolt::fsrepo {

// "mounts": a list of child nodes, each with a "mountpoint" text. The
// mounts are kept in descending byte order of their cleaned keys.
Error MountDatastoreConfig(const config::Value& params, std::unique_ptr<DatastoreConfig>* out);

// Accepts any node.
Error MemDatastoreConfig(const config::Value& params, std::unique_ptr<DatastoreConfig>* out);

// "child": a node; "name": a text (empty means "LogDatastore").
Error LogDatastoreConfig(const config::Value& params, std::unique_ptr<DatastoreConfig>* out);

// "child": a node; "prefix": a text.
Error MeasureDatastoreConfig(const config::Value& params, std::unique_ptr<DatastoreConfig>* out);

}  // namespace nolt::fsrepo

#endif  // NOLT_REPO_FSREPO_BUILTIN_DATASTORES_H_
