/*
 * Chains reading the config, parsing its datastore spec and creating the stack, stopping at the
 * first error; the parsed description is freed on return, while the datastore lives on in *out.
 */
#include "repo/fsrepo/open_datastore.h"

#include "config/config.h"
#include "repo/fsrepo/datastores.h"

namespace nolt::fsrepo {

Error OpenDatastore(const std::string& repo, const OpenOptions& opts,
                    std::shared_ptr<Batching>* out) {
  config::Config cfg;
  if (Error err = config::ConfigAt(repo, &cfg)) return err;
  std::unique_ptr<DatastoreConfig> spec;
  if (Error err = AnyDatastoreConfig(cfg.datastore.spec, &spec)) return err;
  return spec->Create(repo, opts, out);
}

Error OpenDatastore(const std::string& repo, std::shared_ptr<Batching>* out) {
  return OpenDatastore(repo, OpenOptions(), out);
}

}  // namespace nolt::fsrepo
