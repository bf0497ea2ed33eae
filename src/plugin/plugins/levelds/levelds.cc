/*
 * Turns a "levelds" node of the datastore description into an open LevelDB store.
 * LeveldsDatastoreConfig checks the path and maps the compression text to the library's setting;
 * the LeveldsOpener it returns keeps both until Create opens the store below the given repository.
 */
#include "plugin/plugins/levelds/levelds.h"

#include "base/filepath.h"
#include "base/format.h"
#include "datastore/datastore.h"
#include "stores/levelds/datastore.h"

namespace nolt::plugins {

namespace {

class LeveldsOpener : public fsrepo::DatastoreConfig {
 public:
  LeveldsOpener(std::string path, levelds::Compression compression)
      : path_(std::move(path)), compression_(compression) {}

  using fsrepo::DatastoreConfig::Create;
  // The path goes to the store as resolved; no directory is made here. Only kExistingOnly sets
  // existing_only, and `*out` is written only once the store is open.
  Error Create(const std::string& repo, const fsrepo::OpenOptions& opts,
               std::shared_ptr<Batching>* out) const override {
    const std::string p = ResolvePath(repo, path_);
    levelds::Options o;
    o.compression = compression_;
    o.existing_only = opts.mode == fsrepo::OpenMode::kExistingOnly;
    std::shared_ptr<levelds::Datastore> ds;
    if (Error err = levelds::NewDatastore(p, &o, &ds)) return err;
    *out = std::move(ds);
    return Error();
  }

  // Compression is left out, so changing it in the configuration leaves the spec the same.
  fsrepo::DiskSpec DiskSpec() const override {
    fsrepo::DiskSpec spec;
    spec.Set("type", "levelds");
    spec.Set("path", path_);
    return spec;
  }

 private:
  std::string path_;
  levelds::Compression compression_;
};

}  // namespace

Error LeveldsDatastoreConfig(const config::Value& params,
                             std::unique_ptr<fsrepo::DatastoreConfig>* out) {
  const std::string* path = config::LookupString(params, "path");
  if (path == nullptr) return Error::New("'path' field is missing or not string");
  // The field is required even though its text may be empty: "" picks the default, a missing field
  // is an error. Matching is exact, so "Snappy" is refused.
  const std::string* compression = config::LookupString(params, "compression");
  if (compression == nullptr) return Error::New("'compression' field is missing or not string");
  levelds::Compression c;
  if (compression->empty()) {
    c = levelds::Compression::kDefault;
  } else if (*compression == "none") {
    c = levelds::Compression::kNone;
  } else if (*compression == "snappy") {
    c = levelds::Compression::kSnappy;
  } else {
    return Error::New(Format("unrecognized value for compression: %s", *compression));
  }
  *out = std::make_unique<LeveldsOpener>(*path, c);
  return Error();
}

fsrepo::ConfigFromMap LeveldsPlugin::DatastoreConfigParser() { return LeveldsDatastoreConfig; }

}  // namespace nolt::plugins
