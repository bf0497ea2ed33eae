/*
 * Turns a "flatfs" node of the datastore description into an open flat-file store.
 * FlatfsDatastoreConfig validates the node and parses the shard function up front, so a bad
 * description fails before any store is opened. The FlatfsOpener it returns keeps the three parsed
 * values and hands them to the store on Create, together with the caller's open options.
 */
#include "plugin/plugins/flatfs/flatfs_plugin.h"

#include "base/filepath.h"
#include "base/format.h"
#include "datastore/datastore.h"
#include "stores/flatfs/flatfs.h"
#include "stores/flatfs/shard.h"

namespace nolt::plugin {

namespace {

class FlatfsOpener final : public fsrepo::DatastoreConfig {
 public:
  FlatfsOpener(std::string path, flatfs::ShardIdV1 shard, bool sync)
      : path_(std::move(path)), shard_fun_(std::move(shard)), sync_field_(sync) {}

  using fsrepo::DatastoreConfig::Create;
  Error Create(const std::string& repo, const fsrepo::OpenOptions& opts,
               std::shared_ptr<Batching>* out) const override {
    const std::string p = ResolvePath(repo, path_);
    flatfs::Options o;
    o.sync = sync_field_;
    // Existing only: a missing directory or SHARDING file is an error.
    o.create = opts.mode == fsrepo::OpenMode::kCreate;
    o.disk_usage_threads = opts.disk_usage_threads;
    std::shared_ptr<flatfs::Datastore> ds;
    if (Error err = flatfs::CreateOrOpen(p, shard_fun_, o, &ds)) return err;
    *out = std::move(ds);
    return Error();
  }

  // Written from the parsed shard function rather than the node's text: a function named f with
  // parameter 2 gives "/repo/flatfs/shard/v1/f/2". The sync setting is left out, so changing it
  // leaves the spec the same.
  fsrepo::DiskSpec DiskSpec() const override {
    fsrepo::DiskSpec spec;
    spec.Set("type", "flatfs");
    spec.Set("path", path_);
    spec.Set("shardFunc",
             Format("/repo/flatfs/shard/v1/%s/%d", shard_fun_.fun_name(), shard_fun_.param()));
    return spec;
  }

 private:
  const std::string path_;
  const flatfs::ShardIdV1 shard_fun_;
  const bool sync_field_;
};

}  // namespace

Error FlatfsPlugin::Init(const Environment&) { return Error(); }

fsrepo::ConfigFromMap FlatfsPlugin::DatastoreConfigParser() { return FlatfsDatastoreConfig; }

// The fields are checked in the order path, shardFunc, sync, and the first bad one is reported;
// `*out` is then left as it was.
Error FlatfsDatastoreConfig(const config::Value& params,
                            std::unique_ptr<fsrepo::DatastoreConfig>* out) {
  const std::string* path = config::LookupString(params, "path");
  if (path == nullptr) return Error::New("'path' field is missing or not string");
  const std::string* shard_text = config::LookupString(params, "shardFunc");
  if (shard_text == nullptr) return Error::New("'shardFunc' field is missing or not a string");
  flatfs::ShardIdV1 shard;
  if (Error err = flatfs::ParseShardFunc(*shard_text, &shard)) return err;
  // Only a starting value, not a default: a node without "sync" is refused below.
  bool sync = false;
  if (!config::LookupBool(params, "sync", &sync)) {
    return Error::New("'sync' field is missing or not boolean");
  }
  *out = std::make_unique<FlatfsOpener>(*path, shard, sync);
  return Error();
}

}  // namespace nolt::plugin
