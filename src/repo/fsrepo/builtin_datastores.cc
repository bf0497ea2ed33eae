/*
 * Turns description nodes into datastores in two stages. A parser checks its node's fields, sends
 * child nodes back through AnyDatastoreConfig and keeps the parsed children in a config object;
 * nothing is opened yet. Create on that object then walks the same tree, opening children before
 * the mount or wrapper around them. DiskSpec walks it too, but only mounts add a level: wrappers
 * pass on their child's spec and mem has none.
 */
#include "repo/fsrepo/builtin_datastores.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/key.h"
#include "datastore/map_datastore.h"
#include "datastore/mount/mount.h"
#include "datastore/sync/mutex_datastore.h"
#include "logging/log_datastore.h"
#include "measure/measure.h"
#include "repo/fsrepo/datastores.h"

namespace nolt::fsrepo {

namespace {

// One entry of a mount node. The prefix serves as sort key, as mount point of the opened store and
// as the "mountpoint" text of the disk spec.
struct Premount {
  std::unique_ptr<DatastoreConfig> ds;
  Key prefix;
};

// Opens its children in the order of mounts_ and joins them under one mount datastore; *out is set
// only when all of them opened.
class MountConfig : public DatastoreConfig {
 public:
  explicit MountConfig(std::vector<Premount> mounts) : mounts_(std::move(mounts)) {}

  using DatastoreConfig::Create;
  Error Create(const std::string& path, const OpenOptions& opts,
               std::shared_ptr<Batching>* out) const override {
    std::vector<mount::Mount> mounts;
    for (const Premount& m : mounts_) {
      std::shared_ptr<Batching> child;
      if (Error err = m.ds->Create(path, opts, &child)) {
        // The stores opened so far would otherwise stay open (and keep
        // their locks and unflushed state) until the process ends.
        for (mount::Mount& done : mounts) (void)done.datastore->Close();  // err is the one to report
        return err;
      }
      mounts.push_back(mount::Mount{m.prefix, std::move(child)});
    }
    *out = mount::New(std::move(mounts));
    return Error();
  }

  // Lists the children in sorted order, so descriptions that differ only in the order of distinct
  // mount points give the same spec.
  fsrepo::DiskSpec DiskSpec() const override {
    config::Value list = config::Value::array();
    for (const Premount& m : mounts_) {
      fsrepo::DiskSpec child = m.ds->DiskSpec();
      // A child without a spec, such as mem, becomes a map here and is still listed, with its
      // mountpoint alone.
      child.Set("mountpoint", m.prefix.String());
      list.push_back(child.value());
    }
    fsrepo::DiskSpec spec;
    spec.Set("type", "mount");
    spec.Set("mounts", std::move(list));
    return spec;
  }

 private:
  std::vector<Premount> mounts_;  // descending by prefix text
};

// MutexWrap supplies the safety under concurrent use that Create promises for what it returns.
class MemConfig : public DatastoreConfig {
 public:
  using DatastoreConfig::Create;
  // Memory is always there to open.
  Error Create(const std::string& /*path*/, const OpenOptions& /*opts*/,
               std::shared_ptr<Batching>* out) const override {
    *out = MutexWrap(NewMapDatastore());
    return Error();
  }
  fsrepo::DiskSpec DiskSpec() const override { return fsrepo::DiskSpec(); }
};

// The log and measure nodes: create the child, then wrap it. Their disk
// form is the child's.
class WrapperConfig : public DatastoreConfig {
 public:
  using WrapFunc = std::function<std::shared_ptr<Batching>(std::shared_ptr<Batching>)>;
  WrapperConfig(std::unique_ptr<DatastoreConfig> child, WrapFunc wrap)
      : child_(std::move(child)), wrap_(std::move(wrap)) {}

  using DatastoreConfig::Create;
  Error Create(const std::string& path, const OpenOptions& opts,
               std::shared_ptr<Batching>* out) const override {
    std::shared_ptr<Batching> child;
    // Nothing needs undoing on failure, as the wrapper is built only around an open child.
    if (Error err = child_->Create(path, opts, &child)) return err;
    *out = wrap_(std::move(child));
    return Error();
  }
  fsrepo::DiskSpec DiskSpec() const override { return child_->DiskSpec(); }

 private:
  std::unique_ptr<DatastoreConfig> child_;
  WrapFunc wrap_;
};

// The "child" node of a wrapper, parsed. The child is parsed before the
// wrapper's own fields are looked at, so its errors come first.
Error ParseChild(const config::Value& params, std::unique_ptr<DatastoreConfig>* child) {
  const config::Value* node = config::Lookup(params, "child");
  if (node == nullptr || !node->is_object()) {
    return Error::New("'child' field is missing or not a map");
  }
  // The registry picks the parser again, so wrappers and mounts can nest in one another.
  return AnyDatastoreConfig(*node, child);
}

}  // namespace

// An empty list is accepted and gives a mount without children. The first bad entry ends the parse
// with *out untouched.
Error MountDatastoreConfig(const config::Value& params, std::unique_ptr<DatastoreConfig>* out) {
  const config::Value* list = config::Lookup(params, "mounts");
  if (list == nullptr || !list->is_array()) {
    return Error::New("'mounts' field is missing or not an array");
  }
  std::vector<Premount> mounts;
  for (const config::Value& elem : *list) {
    if (!elem.is_object()) return Error::New("expected map for mountpoint");
    std::unique_ptr<DatastoreConfig> child;
    // The entry is itself the child's node, with "mountpoint" beside its "type", so it is passed
    // on whole; its errors come before those about the mount point.
    if (Error err = AnyDatastoreConfig(elem, &child)) return err;
    const config::Value* point = config::Lookup(elem, "mountpoint");
    if (point == nullptr) return Error::New("no 'mountpoint' on mount");
    if (!point->is_string()) return Error::New("'mountpoint' on mount is not a string");
    mounts.push_back(Premount{std::move(child), NewKey(point->get_ref<const std::string&>())});
  }
  // Deepest mount points first; equal ones keep the order written.
  std::stable_sort(mounts.begin(), mounts.end(), [](const Premount& a, const Premount& b) {
    // A text that extends another compares greater, so "/a/b" comes before "/a", and "/a" before
    // "/". Unrelated keys go by bytes alone: "/b" precedes "/a/b".
    return a.prefix.String() > b.prefix.String();
  });
  *out = std::make_unique<MountConfig>(std::move(mounts));
  return Error();
}

Error MemDatastoreConfig(const config::Value& /*params*/, std::unique_ptr<DatastoreConfig>* out) {
  *out = std::make_unique<MemConfig>();
  return Error();
}

Error LogDatastoreConfig(const config::Value& params, std::unique_ptr<DatastoreConfig>* out) {
  std::unique_ptr<DatastoreConfig> child;
  if (Error err = ParseChild(params, &child)) return err;
  const std::string* name = config::LookupString(params, "name");
  if (name == nullptr) return Error::New("'name' field was missing or not a string");
  *out = std::make_unique<WrapperConfig>(
      std::move(child), [name = name->empty() ? std::string("LogDatastore") : *name](
                            std::shared_ptr<Batching> c) {
        // The lambda owns a copy of the name, as a parser must not keep references into its node
        // and this runs only at Create.
        return logging::NewLogDatastore(std::move(c), name);
      });
  return Error();
}

Error MeasureDatastoreConfig(const config::Value& params, std::unique_ptr<DatastoreConfig>* out) {
  std::unique_ptr<DatastoreConfig> child;
  if (Error err = ParseChild(params, &child)) return err;
  const std::string* prefix = config::LookupString(params, "prefix");
  if (prefix == nullptr) return Error::New("'prefix' field was missing or not a string");
  *out = std::make_unique<WrapperConfig>(
      std::move(child), [prefix = *prefix](std::shared_ptr<Batching> c) {
        return std::shared_ptr<Batching>(measure::New(prefix, std::move(c)));
      });
  return Error();
}

}  // namespace nolt::fsrepo
