// DatastoreConfig: one parsed node of the datastore description ("type"
// plus the node's fields), which can build its datastore below the
// repository directory. ConfigFromMap: the parser that turns a node of one
// type into a DatastoreConfig; store plug-ins register theirs with
// AddDatastoreConfigHandler (repo/fsrepo/datastores.h).
//
// A parser must not keep references into the node it is given. A parsed
// DatastoreConfig is immutable; Create may be called from one thread at a
// time and returns a datastore that is safe for concurrent use.
#ifndef NOLT_REPO_FSREPO_DATASTORE_CONFIG_H_
#define NOLT_REPO_FSREPO_DATASTORE_CONFIG_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/value.h"
#include "repo/fsrepo/disk_spec.h"

namespace nolt {
class Batching;  // datastore/datastore.h
}  // namespace nolt

namespace nolt::fsrepo {

// How Create treats a store that is not there.
enum class OpenMode {
  // Missing stores are created: the node's set-up, tools that make a
  // repository, tests.
  kCreate,
  // Only existing stores open: a store directory that is missing or holds
  // no store is an error that names the path and asks whether its disk is
  // mounted, and nothing is created. A migration opens this way, so that a
  // disk that is not there never passes for an empty store.
  kExistingOnly,
};

// What Create is given besides the description: every setting a store
// takes at open travels here (the config file has no field for them).
struct OpenOptions {
  OpenMode mode = OpenMode::kCreate;
  // Threads a store measures its size on disk with while it opens (the
  // flat-file store without its size cache); <= 0: the store's own choice.
  int disk_usage_threads = 0;
};

class DatastoreConfig {
 public:
  virtual ~DatastoreConfig() = default;

  // Builds the datastore. `path` is the repository directory; relative
  // store paths are taken below it. Children of wrapper types get the same
  // directory and options.
  virtual Error Create(const std::string& path, const OpenOptions& opts,
                       std::shared_ptr<Batching>* out) const = 0;
  // Create with the default options (OpenMode::kCreate).
  Error Create(const std::string& path, std::shared_ptr<Batching>* out) const {
    return Create(path, OpenOptions(), out);
  }

  // The layout-relevant part of the description (inside derived classes
  // name the type fsrepo::DiskSpec).
  virtual fsrepo::DiskSpec DiskSpec() const = 0;
};

// Parses a node of the description (normally an object; kinds of its
// entries are checked by the parser) into *out, or fails with the text of
// the first missing or mistyped field.
using ConfigFromMap =
    std::function<Error(const config::Value& params, std::unique_ptr<DatastoreConfig>* out)>;

}  // namespace nolt::fsrepo

#endif  // NOLT_REPO_FSREPO_DATASTORE_CONFIG_H_
