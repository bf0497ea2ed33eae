// DiskSpec: the part of a datastore description that fixes the on-disk
// layout (paths and layout parameters, never tuning values), as a map from
// text to any value. A description without one gives the empty DiskSpec.
// A plain value type: safe for concurrent reads.
#ifndef NOLT_REPO_FSREPO_DISK_SPEC_H_
#define NOLT_REPO_FSREPO_DISK_SPEC_H_

#include <string>
#include <string_view>

#include "config/value.h"

namespace nolt::fsrepo {

class DiskSpec {
 public:
  // The empty DiskSpec ("none").
  DiskSpec() = default;
  // The entries of `map`, which must be an object (anything else is none).
  explicit DiskSpec(config::Value map);

  bool empty() const { return !map_.is_object(); }

  // Sets an entry; the empty DiskSpec becomes a map first.
  void Set(std::string_view key, config::Value value);
  // The entry `key`, or nullptr.
  const config::Value* Get(std::string_view key) const;

  // The entries as a JSON object (null when none).
  const config::Value& value() const { return map_; }

  // The JSON encoding: object keys in byte order, no white space ("null"
  // when none).
  std::string Bytes() const;
  std::string String() const { return Bytes(); }

 private:
  config::Value map_;  // an object, or null for none
};

}  // namespace nolt::fsrepo

#endif  // NOLT_REPO_FSREPO_DISK_SPEC_H_
