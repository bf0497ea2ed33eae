#include "repo/fsrepo/datastores.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "repo/fsrepo/builtin_datastores.h"

namespace nolt::fsrepo {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, ConfigFromMap, std::less<>> parsers;
};

// Filled with the built-in types on first use, so that nothing depends on
// the order of static initialisation.
Registry& Datastores() {
  static Registry* registry = [] {
    auto* r = new Registry;
    r->parsers.emplace("mount", MountDatastoreConfig);
    r->parsers.emplace("mem", MemDatastoreConfig);
    r->parsers.emplace("log", LogDatastoreConfig);
    r->parsers.emplace("measure", MeasureDatastoreConfig);
    return r;
  }();
  return *registry;
}

}  // namespace

Error AddDatastoreConfigHandler(std::string_view name, ConfigFromMap parser) {
  Registry& r = Datastores();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.parsers.contains(name)) return Errorf("already have a datastore named %q", name);
  r.parsers.emplace(std::string(name), std::move(parser));
  return Error();
}

Error AnyDatastoreConfig(const config::Value& params, std::unique_ptr<DatastoreConfig>* out) {
  const std::string* type = config::LookupString(params, "type");
  if (type == nullptr) return Error::New("'type' field missing or not a string");
  ConfigFromMap parser;
  {
    Registry& r = Datastores();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.parsers.find(*type);
    if (it == r.parsers.end()) return Errorf("unknown datastore type: %s", *type);
    parser = it->second;
  }
  // Called without the lock: wrapper parsers come back here for their
  // children.
  return parser(params, out);
}

}  // namespace nolt::fsrepo
