/*
 * Turns a "badgerds" node of the datastore description into an open store, in two steps.
 * ParseBadgerdsConfig checks the fields and applies the defaults, and BadgerdsDatastoreConfig
 * wraps the result in a BadgerdsOpener. The directory is first used when Create is called on that
 * opener, which copies the parsed fields into the engine's options.
 */
#include "plugin/plugins/badgerds/badgerds.h"

#include <filesystem>

#include "base/filepath.h"
#include "base/filesystem.h"
#include "base/format.h"
#include "datastore/datastore.h"
#include "plugin/plugins/badgerds/byte_size.h"
#include "stores/badgerds/datastore.h"

namespace nolt::plugins {

namespace {

class BadgerdsOpener : public fsrepo::DatastoreConfig {
 public:
  explicit BadgerdsOpener(BadgerdsConfig cfg) : cfg_(std::move(cfg)) {}

  using fsrepo::DatastoreConfig::Create;
  // A relative path is resolved against `repo` here, at opening, not when the node is parsed.
  // `*out` is set only on success.
  Error Create(const std::string& repo, const fsrepo::OpenOptions& opts,
               std::shared_ptr<Batching>* out) const override {
    const std::filesystem::path p = ResolvePath(repo, cfg_.path);
    const bool existing_only = opts.mode == fsrepo::OpenMode::kExistingOnly;
    // In existing-only mode this step makes no directory, so a failed open leaves no empty one
    // behind from here.
    if (!existing_only) {
      if (Error err = MkdirAll(PosixFileSystem(), p.string(), 0755)) return err;
    }
    badgerds::Options o = badgerds::DefaultOptions();
    o.engine.existing_only = existing_only;
    o.engine.sync_writes = cfg_.sync_writes;
    o.engine.truncate = cfg_.truncate;
    o.engine.value_log_file_size = cfg_.vlog_file_size;
    std::shared_ptr<badgerds::Datastore> ds;
    if (Error err = badgerds::NewDatastore(p.string(), &o, &ds)) return err;
    *out = std::move(ds);
    return Error();
  }

  // Gives the path as configured, not resolved, and leaves out syncWrites, truncate and
  // vlogFileSize: changing those leaves the spec the same.
  fsrepo::DiskSpec DiskSpec() const override {
    fsrepo::DiskSpec spec;
    spec.Set("type", "badgerds");
    spec.Set("path", cfg_.path);
    return spec;
  }

 private:
  BadgerdsConfig cfg_;
};

}  // namespace

// Fills a local first, so `*out` is untouched on error. An absent optional field keeps its
// BadgerdsConfig default; one of the wrong type is an error, not a fallback.
Error ParseBadgerdsConfig(const config::Value& params, BadgerdsConfig* out) {
  BadgerdsConfig c;
  const std::string* path = config::LookupString(params, "path");
  if (path == nullptr) return Error::New("'path' field is missing or not string");
  c.path = *path;
  if (const config::Value* v = config::Lookup(params, "syncWrites")) {
    if (!v->is_boolean()) return Error::New("'syncWrites' field was not a boolean");
    c.sync_writes = v->get<bool>();
  }
  if (const config::Value* v = config::Lookup(params, "truncate")) {
    if (!v->is_boolean()) return Error::New("'truncate' field was not a boolean");
    c.truncate = v->get<bool>();
  }
  if (const config::Value* v = config::Lookup(params, "vlogFileSize")) {
    if (!v->is_string()) return Error::New("'vlogFileSize' field was not a string");
    uint64_t size = 0;
    if (Error err = ParseBytes(v->get_ref<const std::string&>(), &size)) return err;
    // The option is signed, so the cast below holds only up to 2^63 - 1: "7EiB" fits, while "8EiB"
    // is exactly 2^63 and is refused.
    if (size > static_cast<uint64_t>(INT64_MAX)) {
      return Error::New(Format("too large: %s", v->get_ref<const std::string&>()));
    }
    c.vlog_file_size = static_cast<int64_t>(size);
  }
  *out = std::move(c);
  return Error();
}

Error BadgerdsDatastoreConfig(const config::Value& params,
                              std::unique_ptr<fsrepo::DatastoreConfig>* out) {
  BadgerdsConfig c;
  if (Error err = ParseBadgerdsConfig(params, &c)) return err;
  *out = std::make_unique<BadgerdsOpener>(std::move(c));
  return Error();
}

fsrepo::ConfigFromMap BadgerdsPlugin::DatastoreConfigParser() { return BadgerdsDatastoreConfig; }

}  // namespace nolt::plugins
