// ShardIdV1: the shard function of a flat-file store, which names the
// directory that holds a key's value file, and its string form as kept in
// the store's SHARDING file ("/repo/flatfs/shard/v1/next-to-last/2").
//
// A ShardIdV1 is an immutable value; safe for concurrent use.
#ifndef NOLT_STORES_FLATFS_SHARD_H_
#define NOLT_STORES_FLATFS_SHARD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filesystem.h"

namespace nolt::flatfs {

// Every string form starts with this.
inline constexpr std::string_view kShardIdPrefix = "/repo/flatfs/shard/";

class ShardIdV1 {
 public:
  enum class Kind { kPrefix, kSuffix, kNextToLast };

  // next-to-last/2 (the default) until assigned.
  ShardIdV1();

  const std::string& fun_name() const { return fun_name_; }
  int64_t param() const { return param_; }
  Kind kind() const { return kind_; }

  // "/repo/flatfs/shard/v1/" + fun_name() + "/" + param.
  std::string String() const;

  // Appends the directory name for `k` (a key's text without its leading
  // slash) to `out`. Padding underscores are computed on the fly, so this
  // allocates nothing beyond what `out` needs.
  void AppendDir(std::string_view k, std::string* out) const;
  std::string Dir(std::string_view k) const;

  // The shard function as a callable.
  std::function<std::string(std::string_view)> Func() const;

  bool operator==(const ShardIdV1& other) const {
    return kind_ == other.kind_ && param_ == other.param_;
  }

 private:
  friend ShardIdV1 Prefix(int64_t n);
  friend ShardIdV1 Suffix(int64_t n);
  friend ShardIdV1 NextToLast(int64_t n);
  ShardIdV1(Kind kind, std::string fun_name, int64_t n);

  Kind kind_;
  std::string fun_name_;
  int64_t param_;
};

// Constructors. `n` must lie in [0, kMaxShardParam]; ParseShardFunc refuses
// other values before it gets here.
ShardIdV1 Prefix(int64_t n);
ShardIdV1 Suffix(int64_t n);
ShardIdV1 NextToLast(int64_t n);

// A directory name can be no longer than this, so a larger parameter can
// never name a shard directory.
inline constexpr int64_t kMaxShardParam = 255;

// The default shard function, next-to-last/2, and its string form.
const ShardIdV1& DefShard();
const std::string& DefShardStr();

// Parses a string form. On failure returns an error and leaves *out alone.
Error ParseShardFunc(std::string_view text, ShardIdV1* out);

// SHARDING file of a store directory; ErrShardingFileMissing when there is
// none (only when there is none: any other failure is returned as it is).
Error ReadShardFunc(const std::string& dir, ShardIdV1* out, FileSystem& fs = PosixFileSystem());
// Creates it (never replaces one) and makes its data durable; the caller
// syncs the directory.
Error WriteShardFunc(const std::string& dir, const ShardIdV1& id,
                     FileSystem& fs = PosixFileSystem());

// _README file, written only for the default shard function.
Error WriteReadme(const std::string& dir, const ShardIdV1& id, FileSystem& fs = PosixFileSystem());

// The _README text.
std::string_view ReadmeText();

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_SHARD_H_
