/*
 * Estimates the disk space and new files a migration run will need, and reports an error when a
 * file system has too little of either. The datastore description is flattened into store
 * directories, and each prefix of work is matched to the store that covers it. Sampled value sizes
 * give a need per prefix, and needs on one device are added up before they are compared with its
 * free room. For a reverse run, one pass over the backup file's lines yields the work.
 */
#include "migration/run/space_check.h"


#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "blockkeys/block_key.h"
#include "migration/backup/line_reader.h"
#include "migration/common/prefixes.h"
#include "migration/run/tuning.h"
#include "progress/progress.h"

namespace nolt::migration {

namespace {

// Bytes a key costs in a log-structured or table store besides its value.
constexpr uint64_t kKeyOverhead = 64;

// Walks the description recursively: a mount hands its own mount point down, while a child, or a
// mount that names none, keeps the one it was reached with. Nodes of other types add nothing
// themselves, but stores below them are still found.
void CollectStores(const config::Value& node, const std::string& mountpoint,
                   const std::string& repo, std::vector<StoreDir>* out) {
  if (!node.is_object()) return;
  const auto type_it = node.find("type");
  const std::string type =
      type_it != node.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  if (const auto mounts = node.find("mounts"); mounts != node.end() && mounts->is_array()) {
    for (const config::Value& m : *mounts) {
      const auto mp = m.find("mountpoint");
      CollectStores(m, mp != m.end() && mp->is_string() ? mp->get<std::string>() : mountpoint,
                    repo, out);
    }
  }
  if (const auto child = node.find("child"); child != node.end()) {
    CollectStores(*child, mountpoint, repo, out);
  }
  const auto path = node.find("path");
  if (path != node.end() && path->is_string() &&
      (type == "flatfs" || type == "levelds" || type == "badgerds")) {
    const std::string p = path->get<std::string>();
    out->push_back(StoreDir{mountpoint, type, ResolvePath(repo, p)});
  }
}

// The store whose mount point is the longest one that covers `prefix`.
const StoreDir* StoreFor(const std::vector<StoreDir>& stores, const Key& prefix) {
  // With stores at "/" and "/blocks", the prefix "/blocks" goes to the second and "/filestore" to
  // the first.
  const StoreDir* best = nullptr;
  for (const StoreDir& s : stores) {
    const Key mp = NewKey(s.mountpoint);
    const bool covers = mp.String() == "/" || mp == prefix || mp.IsAncestorOf(prefix);
    if (covers && (best == nullptr || s.mountpoint.size() > best->mountpoint.size())) best = &s;
  }
  return best;
}

// 5000 bytes on 4096-byte blocks become 8192; a zero unit returns the number unchanged instead of
// dividing by zero.
uint64_t RoundUp(uint64_t n, uint64_t to) { return to == 0 ? n : (n + to - 1) / to * to; }

}  // namespace

std::vector<StoreDir> StoreDirs(const config::Value& spec, const std::string& repo) {
  std::vector<StoreDir> out;
  CollectStores(spec, "/", repo, &out);
  return out;
}

Error StatFileSystem(FileSystem& fs, const std::string& dir, FreeSpace* out, uint64_t* device) {
  FsSpace space;
  if (Error err = fs.Statvfs(dir, &space); err) return err;
  FileInfo info;
  if (Error err = fs.Stat(dir, &info); err) return err;
  out->bytes = space.free_bytes;
  out->files = space.free_files;
  // A total of zero means that the file system reports no inode limit, so its free count must not
  // be read as a shortage.
  out->file_limit = space.total_files != 0;
  out->block_size = space.block_size != 0 ? space.block_size : 4096;
  *device = info.dev;
  return Error();
}

Error EstimateSpace(const std::vector<StoreDir>& stores, const std::vector<PrefixWork>& work,
                    bool reverse, const CopyPace& pace, const std::shared_ptr<Batching>& store,
                    const StatFunc& stat, std::vector<SpaceNeed>* out) {
  out->clear();
  std::map<uint64_t, size_t> by_device;
  for (const PrefixWork& w : work) {
    if (w.keys == 0) continue;
    const StoreDir* s = StoreFor(stores, w.prefix);
    if (s == nullptr) continue;  // an in-memory store: nothing on disk
    FreeSpace free;
    uint64_t device = 0;
    if (Error err = stat(s->dir, &free, &device); err) return err;
    // Links and renames need no room: nothing to measure.
    const bool measure = !w.direct;
    uint64_t sampled = 0, sampled_bytes = 0, missing = 0;
    for (size_t i = 0; measure && i < w.sample.size(); i++) {
      int64_t size = 0;
      Error err = store->GetSize(w.sample[i], &size);
      if (IsNotFound(err)) {
        missing++;  // done already: it needs nothing more
        continue;
      }
      // A value that cannot be read is the move's failure to report, with
      // its own line; the estimate goes on without it.
      if (err) continue;
      sampled++;
      sampled_bytes += static_cast<uint64_t>(size > 0 ? size : 0);
    }
    const uint64_t mean = sampled == 0 ? 0 : (sampled_bytes + sampled - 1) / sampled;
    // Takes off the share of the sample that was already gone: 1000 keys with 25 of 100 sampled
    // ones missing leave 750.
    const uint64_t keys = w.sample.empty() || !measure
                              ? w.keys
                              : w.keys - w.keys * missing / w.sample.size();
    uint64_t bytes = 0, files = 0;
    if (s->type == "flatfs") {
      uint64_t copies = 0;
      if (reverse && !w.direct) {
        copies = keys;
      } else if (!reverse && !w.direct) {
        // Old files go only after a sync, so each worker can hold one sync's worth of copies at a
        // time. With a sync size of 1000000 bytes, a mean of 300 and 4 workers, that is 3334
        // copies each and 13336 in all, or fewer if there are fewer keys. A mean of zero gives no
        // bound, so every key counts.
        const uint64_t per_sync = mean == 0 ? keys : (pace.sync_size + mean - 1) / mean;
        const uint64_t workers = pace.workers > 0 ? pace.workers : 1;
        copies = std::min(keys, per_sync * workers);
      }
      bytes = copies * RoundUp(std::max<uint64_t>(mean, 1), free.block_size);
      files = copies;
    } else if (s->type == "levelds") {
      bytes = 2 * keys * (mean + kKeyOverhead);
    } else if (s->type == "badgerds") {
      bytes = keys * (mean + kKeyOverhead);
    }
    // Keeps an index, not a pointer, because adding an entry can move the vector's storage. The
    // first store met on a device gives the directory and the free room for all stores there.
    auto [it, fresh] = by_device.emplace(device, out->size());
    if (fresh) out->push_back(SpaceNeed{s->dir, 0, 0, free});
    SpaceNeed& need = (*out)[it->second];
    need.bytes += bytes;
    need.files += files;
  }
  return Error();
}

Error CheckSpace(const std::vector<SpaceNeed>& needs) {
  std::vector<Error> short_of;
  for (const SpaceNeed& n : needs) {
    // An exact fit passes. Both checks run for each file system, so one error can name every
    // shortage at once.
    if (n.bytes > n.free.bytes) {
      short_of.push_back(Errorf(
          "not enough free space on the file system of %s: the run needs about %s and %s are "
          "free",
          n.dir, HumanBytes(n.bytes), HumanBytes(n.free.bytes)));
    }
    if (n.free.file_limit && n.files > n.free.files) {
      short_of.push_back(Errorf(
          "not enough free inodes on the file system of %s: the run needs about %s new files and "
          "%s more can be made",
          n.dir, progress::Thousands(n.files), progress::Thousands(n.free.files)));
    }
  }
  if (short_of.empty()) return Error();
  Error all = Error::Join(short_of);
  return Errorf("%s; make room, or set %s=true to run anyway", all, kSkipSpaceCheckEnv);
}

std::string HumanBytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " bytes";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    u++;
  }
  // 1536 gives "1.5 KiB" and 10240 gives "10 KiB".
  return v < 10 ? Format("%.1f %s", v, units[u]) : Format("%.0f %s", v, units[u]);
}


Error ReverseWork(LineReader* reader, bool blocks_direct, std::vector<PrefixWork>* work,
                  uint64_t* lines, const std::function<void(std::string_view)>& on_block) {
  const std::string_view blocks = BlocksPrefix().String();
  work->clear();
  std::map<std::string, std::pair<uint64_t, KeySample>, std::less<>> by_prefix;
  // The lines of one prefix come together: its entry is kept at hand, so a
  // line costs a decode and no allocation (the plan reads millions of them
  // while the node runs, the run while it is stopped).
  std::pair<uint64_t, KeySample>* current = nullptr;
  std::string current_parent, cleaned, bytes, v12;
  uint64_t n = 0;
  std::string_view line;
  while (reader->Next(&line)) {
    if (line.empty()) continue;
    // Counted before the key is decoded, so the total includes lines that are passed over below.
    n++;
    // The scan writes clean keys; any other line is read as NewKey reads it.
    std::string_view text = line;
    if (!IsCleanKeyText(line)) {
      cleaned = NewKey(line).String();
      text = cleaned;
    }
    const size_t slash = text.rfind('/');
    // "/blocks/X" has the parent "/blocks"; a key directly under the root gets "/" instead of an
    // empty parent.
    const std::string_view parent = slash == 0 ? std::string_view("/") : text.substr(0, slash);
    // A line that names no CID is passed over.
    v12.clear();
    if (AppendV12KeyOf(text, &bytes, &v12)) continue;
    if (current == nullptr || parent != current_parent) {
      current_parent.assign(parent);
      // A prefix that turns up again gets its earlier entry back, so its counts add up. Map
      // entries stay in place when others are inserted, which keeps this pointer valid.
      current = &by_prefix.try_emplace(current_parent).first->second;
    }
    current->first++;
    if (on_block && parent == blocks) on_block(text.substr(slash + 1));
    if (blocks_direct && parent == blocks) continue;
    current->second.AddText(v12);
  }
  // Set even when reading failed part way, whereas the work list stays empty then.
  if (lines != nullptr) *lines = n;
  if (Error err = reader->err(); err) return err;
  for (auto& [prefix, entry] : by_prefix) {
    const Key key = NewKey(prefix);
    work->push_back(PrefixWork{key, entry.first, entry.second.keys(),
                               blocks_direct && key.String() == blocks});
  }
  return Error();
}

}  // namespace nolt::migration
