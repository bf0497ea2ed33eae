/*
 * Keeps map_ either an object or null, so that empty() can tell "no spec" from a map without
 * entries.
 */
#include "repo/fsrepo/disk_spec.h"

#include <utility>

namespace nolt::fsrepo {

DiskSpec::DiskSpec(config::Value map) {
  if (map.is_object()) map_ = std::move(map);
}

void DiskSpec::Set(std::string_view key, config::Value value) {
  // map_ may still be null here and must be an object before the entry is added.
  if (!map_.is_object()) map_ = config::Value::object();
  map_[std::string(key)] = std::move(value);
}

const config::Value* DiskSpec::Get(std::string_view key) const {
  return config::Lookup(map_, key);
}

std::string DiskSpec::Bytes() const { return config::EncodeValue(map_); }

}  // namespace nolt::fsrepo
