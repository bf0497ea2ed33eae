// OpenDatastore: builds the repository's datastore stack from its config
// file, the way the node does once its plug-ins are injected: read
// "config" (ConfigAt), parse Datastore.Spec (AnyDatastoreConfig) and create
// the stack below the repository directory. Safe for concurrent use, but
// two stacks over the same stores must not be open at once.
#ifndef NOLT_REPO_FSREPO_OPEN_DATASTORE_H_
#define NOLT_REPO_FSREPO_OPEN_DATASTORE_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "datastore/datastore.h"
#include "repo/fsrepo/datastore_config.h"

namespace nolt::fsrepo {

// Every error of the three steps is returned unchanged; nothing is created
// when reading or parsing fails. With OpenMode::kExistingOnly (what a
// migration passes) no store is created either: a missing one is an error.
// The caller closes the stack.
Error OpenDatastore(const std::string& repo, const OpenOptions& opts,
                    std::shared_ptr<Batching>* out);
// OpenDatastore with the default options (OpenMode::kCreate).
Error OpenDatastore(const std::string& repo, std::shared_ptr<Batching>* out);

}  // namespace nolt::fsrepo

#endif  // NOLT_REPO_FSREPO_OPEN_DATASTORE_H_
