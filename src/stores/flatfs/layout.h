// The flat-file store's naming rules: which keys it accepts, where a key's
// value file lives, how a file name turns back into a key, and the names of
// temporary files. The fast path of the migration applies the same rules to
// rename block files, so everything that depends on the layout is here.
// Stateless apart from the temporary-name generator, which is guarded by a
// mutex; safe for concurrent use.
#ifndef NOLT_STORES_FLATFS_LAYOUT_H_
#define NOLT_STORES_FLATFS_LAYOUT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/filepath.h"
#include "base/filesystem.h"
#include "stores/flatfs/shard.h"

namespace nolt::flatfs {

inline constexpr std::string_view kExtension = ".data";
inline constexpr std::string_view kTempDirName = ".temp";
inline constexpr std::string_view kTempFilePrefix = "temp-";
// The migration's movers build a replacement block file under a name of
// this prefix and a decimal number in its shard directory, then rename it
// over the block's name. One left behind is a leftover of an interrupted run.
inline constexpr std::string_view kMigrationTempPrefix = "put-migration-";

// Whether `name` (a file name in a shard directory) is exactly such a name.
bool IsMigrationTempName(std::string_view name);

// At least two characters, a leading "/", and then only 0-9, A-Z, "+", "-",
// "=" and "_". Anything else (other bytes of any UTF-8 sequence included)
// refuses the key.
bool KeyIsValid(std::string_view key_text);

// Shard directory and value file of a key whose text is "/" + k; `root`
// must already be clean. The results are cleaned joins.
void EncodeKey(std::string_view root, const ShardIdV1& shard, std::string_view key_text,
               std::string* dir, std::string* file);

// File name back to key text: "X.data" gives "/X" (cleaned as a key).
// Returns false for any other name; `*warn` tells whether the caller should
// log the name ("put-..." names of old writers are skipped silently).
bool DecodeFileName(std::string_view name, std::string* key_text, bool* warn);

// Creates a new file "<prefix>NNNNNNNNN" in `dir`, exclusive, read-write,
// mode 0600, trying at most 10000 names. Sets *fd and *path.
Error CreateTempFile(FileSystem& fs, const std::string& dir, std::string_view prefix, Fd* fd,
                     std::string* path);

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_LAYOUT_H_
