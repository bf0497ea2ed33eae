#include "migration/plan/planner.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/strconv.h"
#include "base/task_group.h"
#include "blockkeys/block_key.h"
#include "config/config.h"
#include "datastore/mount/mount.h"
#include "log/log.h"
#include "migration/backup/backup_file.h"
#include "migration/backup/line_reader.h"
#include "migration/common/prefixes.h"
#include "migration/plan/disk_sample.h"
#include "migration/plan/flat_reader.h"
#include "migration/plan/scratch.h"
#include "migration/run/space_check.h"
#include "migration/run/tuning.h"
#include "migration/scan/classify_key.h"
#include "migration/scan/key_sample.h"
#include "migration/sweep/sweep.h"
#include "progress/progress.h"
#include "stores/flatfs/disk_usage.h"
#include "stores/flatfs/flatfs.h"
#include "stores/flatfs/shard.h"
#include "stores/levelds/datastore.h"
#include "tools/mfsr/mfsr.h"
#include "tools/stump/stump.h"

namespace nolt::migration {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kBlocks = BlocksPrefix().String().c_str();
const char* const kFilestore = FilestorePrefix().String().c_str();
// Real block files kept from the listing for the stat and read samples.
constexpr size_t kFileSamples = 256;
// Shard directories a reverse plan lists (for their size and files).
constexpr size_t kReverseDirs = 64;
// Block files looked up in listing order (the first of them timed apart):
// enough for the fall of a cold lookup's cost as neighbours share the
// inode table's blocks to show.
constexpr size_t kLookupFiles = 4096;
constexpr size_t kLookupFirst = 256;
// Shard directories this large (summed) have the journal's rewrites timed,
// with a synced write this large.
constexpr uint64_t kJournalFrom = 64 << 20;
constexpr uint64_t kJournalSample = 32 << 20;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Whether the stack is the one the direct path takes: a mount of two,
// "/blocks" a measuring wrapper over a flat-file store.
bool DirectShape(const config::Value& spec) {
  if (!spec.is_object() || spec.value("type", "") != "mount") return false;
  const auto mounts = spec.find("mounts");
  if (mounts == spec.end() || !mounts->is_array() || mounts->size() != 2) return false;
  for (const config::Value& m : *mounts) {
    if (!m.is_object() || m.value("mountpoint", "") != kBlocks) continue;
    if (m.value("type", "") != "measure") return false;
    const auto child = m.find("child");
    return child != m.end() && child->is_object() && child->value("type", "") == "flatfs";
  }
  return false;
}

// The store that serves `prefix`: the longest mount point covering it.
int Owner(const std::vector<StoreDir>& stores, const std::string& prefix) {
  int best = -1;
  for (size_t i = 0; i < stores.size(); i++) {
    const std::string& m = stores[i].mountpoint;
    const bool covers = m == "/" || m == prefix || prefix.starts_with(m + "/");
    if (covers && (best < 0 || m.size() > stores[best].mountpoint.size())) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

// A fixed-seed shuffle: a plan lists the same directories each time.
template <typename T>
void Shuffle(std::vector<T>* v) {
  uint64_t state = 0x2545f4914f6cdd1d;
  for (size_t i = v->size(); i > 1; i--) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::swap((*v)[i - 1], (*v)[state % i]);
  }
}

// What the listing of a flat-file store's shard directories found.
struct FlatListing {
  uint64_t dirs = 0, dirs_read = 0;
  uint64_t dir_bytes = 0;  // the listed directories' own sizes
  uint64_t entries = 0, version1 = 0, version1_bytes = 0;
  double seconds = 0;
  std::vector<std::string> files;  // some block files, for the samples
  // Lookups of the first block files listed, in listing order (not part
  // of `seconds`).
  plan::LookupSample lookups;
  // The first directory listed again, now in the cache: seconds per entry.
  double warm_entry = 0;
  bool sampled() const { return dirs_read < dirs; }
  double scale() const { return dirs_read == 0 ? 0 : static_cast<double>(dirs) / dirs_read; }
};

Error ListFlat(FileSystem& fs, const std::string& root, const flatfs::ShardIdV1& shard,
               size_t max_dirs, double budget, FlatListing* out) {
  const Clock::time_point start = Clock::now();
  std::vector<std::string> dirs;
  const size_t len = static_cast<size_t>(shard.param());
  if (Error err = fs.ReadDir(root, [&](const DirEntry& e) {
        if (e.is_dir && e.name.size() == len && e.name[0] != '.') dirs.emplace_back(e.name);
        return true;
      });
      err) {
    return err;
  }
  out->dirs = dirs.size();
  Shuffle(&dirs);
  std::string scratch;
  uint64_t seen_files = 0, state = 0x9e3779b97f4a7c15;
  std::vector<std::string> in_order;
  for (const std::string& d : dirs) {
    if (out->dirs_read >= max_dirs) break;
    if (out->dirs_read >= 8 && Since(start) > budget) break;
    const std::string dir = JoinPath(root, d);
    if (Error err = fs.ReadDir(dir, [&](const DirEntry& e) {
          if (e.is_dir || !e.name.ends_with(".data") || e.name.size() <= 5) return true;
          out->entries++;
          if (in_order.size() < kLookupFiles) in_order.push_back(JoinPath(dir, std::string(e.name)));
          const std::string_view name = e.name.substr(0, e.name.size() - 5);
          if (ClassifyKey(name, &scratch) == KeyKind::kVersion1) {
            out->version1++;
            // "/blocks/" NAME "\n"
            out->version1_bytes += BlocksPrefix().String().size() + 1 + name.size() + 1;
          }
          // Reservoir: every file the same chance of a sample.
          seen_files++;
          if (out->files.size() < kFileSamples) {
            out->files.push_back(JoinPath(dir, std::string(e.name)));
          } else {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            if (state % seen_files < kFileSamples) {
              out->files[state % kFileSamples] = JoinPath(dir, std::string(e.name));
            }
          }
          return true;
        });
        err) {
      return err;
    }
    out->dirs_read++;
    FileInfo info;
    if (!fs.Stat(dir, &info)) out->dir_bytes += static_cast<uint64_t>(info.size);
  }
  out->seconds = Since(start);
  // The lookups, as cold as the listing left them; a file gone meanwhile
  // is not counted.
  plan::LookupSample& ls = out->lookups;
  const Clock::time_point looked = Clock::now();
  for (const std::string& f : in_order) {
    FileInfo info;
    if (!fs.Stat(f, &info)) ls.all++;
    if (ls.all == kLookupFirst && ls.first == 0) {
      ls.first = ls.all;
      ls.first_seconds = Since(looked);
    }
  }
  ls.all_seconds = Since(looked);
  if (ls.all > 0) {
    const size_t again = std::min(in_order.size(), kLookupFirst);
    const Clock::time_point w = Clock::now();
    for (size_t i = 0; i < again; i++) {
      FileInfo info;
      (void)fs.Stat(in_order[i], &info);  // timed only: a failure costs the same
    }
    ls.warm = Since(w) / static_cast<double>(again);
  }
  if (!dirs.empty() && out->dirs_read > 0) {
    uint64_t n = 0;
    const Clock::time_point t = Clock::now();
    if (Error err = fs.ReadDir(JoinPath(root, dirs[0]), [&](const DirEntry& e) {
          if (!e.is_dir && e.name.ends_with(".data") && e.name.size() > 5) {
            n++;
            (void)ClassifyKey(e.name.substr(0, e.name.size() - 5), &scratch);  // as the scan does
          }
          return true;
        });
        err) {
      return err;
    }
    if (n > 0) out->warm_entry = Since(t) / static_cast<double>(n);
  }
  return Error();
}

// Keys of `prefix` through the datastore, as the run's query scan lists
// them: entries, version-1 ones and a sample of those.
struct QueryListing {
  uint64_t entries = 0, version1 = 0, version1_bytes = 0;
  double seconds = 0;
  KeySample sample;
};

Error ListQuery(Batching& store, const std::string& prefix, QueryListing* out) {
  const Clock::time_point start = Clock::now();
  query::Query q;
  q.prefix = prefix;
  q.keys_only = true;
  query::ResultsPtr results;
  if (Error err = store.Query(q, &results); err) return err;
  std::string scratch;
  query::Result r;
  Error failed;
  while (results->NextSync(&r)) {
    if (r.error) {
      if (!failed) failed = r.error;
      continue;
    }
    out->entries++;
    if (ClassifyKey(r.key, &scratch) == KeyKind::kVersion1) {
      out->version1++;
      out->version1_bytes += r.key.size() + 1;
      out->sample.AddText(r.key);
    }
  }
  Error close = results->Close();
  out->seconds = Since(start);
  return failed ? failed : close;
}

// Console lines the sweep prints while the plan walks: dropped, but the
// error lines counted.
class QuietWriter final : public stump::Writer {
 public:
  void Write(std::string_view) override { lines_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t lines() const { return lines_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> lines_{0};
};

struct Walked {
  uint64_t nodes = 0, version1 = 0;
  bool complete = true;
  uint64_t error_lines = 0;
  double seconds = 0;
};

// The reverse run's sweep, on the read-only stack, counting instead of
// linking; stopped after `budget` seconds.
void Walk(const std::shared_ptr<Batching>& store, double budget, Walked* out) {
  QuietWriter quiet_log, quiet_err;
  stump::Writer* const log = stump::LogOut;
  stump::Writer* const err_out = stump::ErrOut;
  stump::LogOut = &quiet_log;
  stump::ErrOut = &quiet_err;
  // The presence filter's fill is refused by the read-only stack, and the
  // block layer logs that: not the operator's concern in a plan.
  log::Logger& blockstore_log = log::GetLogger("blockstore");
  const log::Level blockstore_level = blockstore_log.level();
  blockstore_log.SetLevel(log::Level::kFatal);
  const Clock::time_point start = Clock::now();
  std::atomic<uint64_t> nodes{0};
  Channel<Swap> swaps(1024);
  SweepOptions options;
  options.allow_incomplete = true;  // the plan counts what it can reach
  options.on_walked = [&nodes](uint64_t n) { nodes.fetch_add(n, std::memory_order_relaxed); };
  Error walk_err;
  std::thread walker([&] { walk_err = WalkPinsAndFileTree(Context::Background(), &swaps, store, options); });
  // The walk sends pairs until it ends; closing the queue stops it.
  std::thread closer;
  std::atomic<bool> done{false};
  closer = std::thread([&] {
    while (!done.load() && Since(start) < budget) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done.load()) {
      out->complete = false;
      swaps.Close();
    }
  });
  // Ended by the walk's return: the walk never closes the queue itself.
  std::thread ender([&] {
    walker.join();
    done.store(true);
    swaps.Close();
  });
  while (auto s = swaps.Recv()) out->version1++;
  ender.join();
  closer.join();
  out->nodes = nodes.load();
  out->seconds = Since(start);
  stump::LogOut = log;
  stump::ErrOut = err_out;
  blockstore_log.SetLevel(blockstore_level);
  // The walker's listing of the stored blocks is refused by the read-only
  // stack (one line); other lines are nodes it could not read.
  out->error_lines = quiet_err.lines() > 0 ? quiet_err.lines() - 1 : 0;
  if (walk_err && !Is(walk_err, ErrIncompleteSweep)) out->complete = false;
}

std::string Seconds(double s) {
  if (s < 60) return Format("%.1fs", s);
  return progress::Duration(static_cast<uint64_t>(s + 0.5));
}

// The journal commit interval of the file system holding `dir`: its
// "commit=" mount option, or the usual 5 s when not given (or unreadable).
double CommitInterval(FileSystem& fs, const std::string& dir) {
  std::string info;
  if (ReadFile(fs, "/proc/self/mountinfo", &info)) return 5;
  size_t best = 0;
  double interval = 5;
  size_t pos = 0;
  while (pos < info.size()) {
    size_t end = info.find('\n', pos);
    if (end == std::string::npos) end = info.size();
    const std::string_view line(info.data() + pos, end - pos);
    pos = end + 1;
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPER-OPTIONS"
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      fields.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    if (fields.size() < 5) continue;
    const std::string_view mount = fields[4];
    const bool covers = mount == "/" || dir == mount ||
                        (dir.starts_with(mount) && dir.size() > mount.size() &&
                         dir[mount.size()] == '/');
    if (!covers || mount.size() < best) continue;
    best = mount.size();
    interval = 5;
    for (size_t f = 5; f < fields.size(); f++) {
      for (size_t i = 0; i < fields[f].size();) {
        size_t j = fields[f].find(',', i);
        if (j == std::string_view::npos) j = fields[f].size();
        const std::string_view opt = fields[f].substr(i, j - i);
        if (opt.starts_with("commit=")) {
          int64_t n = 0;
          if (!ParseInt(opt.substr(7), &n) && n > 0) interval = static_cast<double>(n);
        }
        i = j + 1;
      }
    }
  }
  return interval;
}

// The parent of `dir` when on the same file system, else `dir` itself.
Error ScratchParent(FileSystem& fs, const std::string& dir, std::string* out) {
  FileInfo here, parent;
  if (Error err = fs.Stat(dir, &here); err) return err;
  const std::string up = DirName(dir);
  if (!fs.Stat(up, &parent) && parent.dev == here.dev) {
    *out = up;
  } else {
    *out = dir;
  }
  return Error();
}

}  // namespace

Error MakePlan(const PlanOptions& o, plan::Plan* out) {
  const Clock::time_point start = Clock::now();
  *out = plan::Plan();
  FileSystem& fs = o.fs != nullptr ? *o.fs : PosixFileSystem();
  std::string repo = std::filesystem::absolute(o.repo).lexically_normal().string();
  while (repo.size() > 1 && repo.back() == '/') repo.pop_back();
  out->repo = repo;
  out->reverse = o.reverse;
  out->workers = std::max(o.workers, 1);
  const mfsr::RepoPath repo_path(repo, fs);
  if (Error err = repo_path.Version(&out->version); err) return err;
  const std::string backup = JoinPath(repo, kBackupFile);
  bool sweep = o.reverse;
  if (o.reverse && out->version == "11") {
    FileInfo info;
    if (fs.Stat(backup, &info)) {
      return Errorf("the repository is at version 11 and holds no %s: nothing to revert",
                    kBackupFile);
    }
    sweep = false;  // the run finishes an earlier one: no pin walk
    out->notes.push_back("the reverse run finishes an earlier run: no walk from the pins");
  } else if (out->version != (o.reverse ? "12" : "11")) {
    return Errorf("the repository is at version %s; a %s run starts at version %s",
                  out->version, o.reverse ? "reverse" : "forward", o.reverse ? "12" : "11");
  }
  config::Config cfg;
  if (Error err = config::ConfigAt(repo, &cfg); err) return err;
  const std::vector<StoreDir> stores = StoreDirs(cfg.datastore.spec, repo);
  const bool direct_shape = o.fast_path && DirectShape(cfg.datastore.spec);

  // The read-only stack: the flat-file tree read directly, LevelDB
  // through the caller's Env.
  plan::Costs costs;
  std::vector<mount::Mount> mounts;
  std::vector<std::shared_ptr<levelds::Datastore>> opened;
  std::vector<flatfs::ShardIdV1> shards(stores.size());
  std::vector<bool> usable(stores.size(), false);
  for (size_t i = 0; i < stores.size(); i++) {
    const StoreDir& s = stores[i];
    plan::StorePlan sp;
    sp.mountpoint = s.mountpoint;
    sp.type = s.type;
    sp.dir = s.dir;
    sp.path = "none";
    out->stores.push_back(sp);
    if (s.type == "flatfs") {
      if (Error err = flatfs::ReadShardFunc(s.dir, &shards[i], fs); err) {
        return Errorf("flatfs store %s: %w", s.dir, err);
      }
      FileInfo info;
      out->stores[i].size_cached = !fs.Stat(JoinPath(s.dir, "diskUsage.cache"), &info);
      mounts.push_back({NewKey(s.mountpoint), std::make_shared<FlatReader>(fs, s.dir, shards[i])});
      usable[i] = true;
    } else if (s.type == "levelds" && o.leveldb_env != nullptr) {
      const Clock::time_point t = Clock::now();
      levelds::Options lo;
      lo.read_only = true;
      lo.existing_only = true;
      lo.fs = &fs;
      lo.env = o.leveldb_env;
      std::shared_ptr<levelds::Datastore> db;
      if (Error err = levelds::NewDatastore(s.dir, &lo, &db); err) {
        return Errorf("opening the leveldb store %s read-only: %w", s.dir, err);
      }
      costs.open += Since(t);
      opened.push_back(db);
      mounts.push_back({NewKey(s.mountpoint), db});
      usable[i] = true;
    } else {
      out->notes.push_back(Format("%s store %s is not opened by the plan: its keys are not "
                                  "counted and its moves not estimated",
                                  s.type, s.dir));
    }
  }
  struct CloseAll {
    std::vector<std::shared_ptr<levelds::Datastore>>* dbs;
    ~CloseAll() {
      // Nothing was written: a close failure changes no figure of the plan.
      for (auto& db : *dbs) (void)db->Close();
    }
  } close_all{&opened};
  const std::shared_ptr<Batching> stack = mount::New(mounts);

  // The work, per prefix, as the run will find it.
  plan::Work work;
  work.reverse = o.reverse;
  work.sync_size = o.sync_size;
  std::vector<plan::StoreWork> store_work(stores.size());
  std::vector<PrefixWork> prefix_work;
  std::vector<std::string> sample_files;
  double walk_seconds_per_node = 0;
  uint64_t entries_per_dir = 1;
  const int blocks_owner = Owner(stores, kBlocks);
  const int filestore_owner = Owner(stores, kFilestore);
  auto mark = [&](int owner, bool direct) {
    if (owner < 0) return;
    if (out->stores[owner].keys > 0 || out->stores[owner].filestore_keys > 0) {
      if (out->stores[owner].path == "none" || !direct) {
        out->stores[owner].path = direct ? "direct" : "generic";
      }
    }
    store_work[owner].direct = out->stores[owner].path == "direct";
  };
  // The flat-file block store's shard directories: counted (forward) or
  // looked at for their size and files (reverse).
  const bool flat_blocks = blocks_owner >= 0 && stores[blocks_owner].type == "flatfs";
  if (flat_blocks) {
    FlatListing l;
    if (Error err = ListFlat(fs, stores[blocks_owner].dir, shards[blocks_owner],
                             o.reverse ? kReverseDirs : SIZE_MAX, o.list_budget, &l);
        err) {
      return Errorf("listing %s: %w", stores[blocks_owner].dir, err);
    }
    const double scale = l.scale();
    plan::StorePlan& sp = out->stores[blocks_owner];
    sp.shard_dirs = l.dirs;
    sp.entries = static_cast<uint64_t>(l.entries * scale + 0.5);
    sp.sampled = l.sampled();
    entries_per_dir = l.dirs_read == 0 ? 1 : std::max<uint64_t>(1, l.entries / l.dirs_read);
    sample_files = l.files;
    plan::StoreWork& w = store_work[blocks_owner];
    w.entries = sp.entries;
    w.shard_dirs = l.dirs;
    w.dir_bytes = static_cast<uint64_t>(static_cast<double>(l.dir_bytes) * scale);
    w.list_entry = l.entries == 0 ? 0 : l.seconds / static_cast<double>(l.entries);
    w.list_entry_warm = l.warm_entry;
    w.measure_size = !sp.size_cached;
    costs.readdir_entry.one = w.list_entry;
    costs.lookup.one = plan::AmortisedLookup(l.lookups, sp.entries);
    if (!o.reverse) {
      sp.keys = static_cast<uint64_t>(l.version1 * scale + 0.5);
      out->backup_lines += sp.keys;
      work.backup_bytes += static_cast<uint64_t>(l.version1_bytes * scale + 0.5);
      if (sp.sampled) {
        out->notes.push_back(Format(
            "%s: %s of %s shard directories listed within the plan's time; counts scaled",
            stores[blocks_owner].dir, progress::Thousands(l.dirs_read), progress::Thousands(l.dirs)));
      }
      if (direct_shape) {
        sp.path = sp.keys > 0 ? "direct" : "none";
        w.direct = true;
        prefix_work.push_back(PrefixWork{NewKey(kBlocks), sp.keys, {}, true});
      }
    }
  }
  if (!o.reverse) {
    for (const char* prefix : {kBlocks, kFilestore}) {
      const int owner = prefix == kBlocks ? blocks_owner : filestore_owner;
      if (owner < 0 || !usable[owner]) continue;
      if (prefix == kBlocks && flat_blocks && direct_shape) continue;
      QueryListing l;
      if (prefix == kBlocks && flat_blocks) {
        // The generic path on a flat-file store: the listing above counted.
        const plan::StorePlan& sp = out->stores[owner];
        prefix_work.push_back(PrefixWork{NewKey(prefix), sp.keys, {}, false});
        store_work[owner].keys += sp.keys;
        mark(owner, false);
        continue;
      }
      if (Error err = ListQuery(*stack, prefix, &l); err) {
        return Errorf("listing %s: %w", prefix, err);
      }
      plan::StorePlan& sp = out->stores[owner];
      plan::StoreWork& w = store_work[owner];
      sp.keys += l.version1;
      if (prefix == kFilestore) sp.filestore_keys += l.version1;
      if (prefix == kBlocks) sp.entries += l.entries;
      w.entries += l.entries;
      if (l.entries > 0) w.list_entry = l.seconds / static_cast<double>(l.entries);
      out->backup_lines += l.version1;
      work.backup_bytes += l.version1_bytes;
      prefix_work.push_back(PrefixWork{NewKey(prefix), l.version1, l.sample.keys(), false});
      w.keys += l.version1;
      mark(owner, false);
    }
    if (flat_blocks && direct_shape) store_work[blocks_owner].keys = out->stores[blocks_owner].keys;
  } else {
    // The backup file, read as the reverse run reads it.
    const Clock::time_point t = Clock::now();
    Fd f;
    if (Error err = fs.Open(backup, O_RDONLY, 0, &f); err) {
      return Errorf("the reverse run needs the backup file: %w", err);
    }
    LineReader reader(&f);
    std::vector<PrefixWork> read;
    if (Error err = ReverseWork(&reader, flat_blocks && direct_shape, &read, &out->backup_lines);
        err) {
      return Errorf("reading %s: %w", backup, err);
    }
    costs.backup_line = out->backup_lines == 0 ? 0 : Since(t) / out->backup_lines;
    work.backup_lines = out->backup_lines;
    for (PrefixWork& w : read) {
      const std::string prefix = w.prefix.String();
      const int owner = Owner(stores, prefix);
      const bool direct = w.direct;
      const uint64_t keys = w.keys;
      prefix_work.push_back(std::move(w));
      if (owner < 0) continue;
      out->stores[owner].keys += keys;
      if (prefix == kFilestore) out->stores[owner].filestore_keys += keys;
      store_work[owner].keys += keys;
      mark(owner, direct);
    }
    if (sweep) {
      Walked walked;
      Walk(stack, o.walk_budget, &walked);
      out->reachable = walked.nodes;
      out->reachable_version1 = walked.version1;
      out->reachable_complete = walked.complete;
      walk_seconds_per_node = walked.nodes == 0 ? 0 : walked.seconds / walked.nodes;
      if (!walked.complete && flat_blocks) {
        // Cut short: take every stored block for reachable, in the
        // proportions walked so far.
        const uint64_t stored = out->stores[blocks_owner].entries;
        if (stored > out->reachable && out->reachable > 0) {
          out->reachable_version1 = out->reachable_version1 * stored / out->reachable;
          out->reachable = stored;
        }
        out->notes.push_back(
            "the walk from the pins was cut short to keep the plan short: reachable blocks "
            "taken as every stored block");
      }
      if (walked.error_lines > 0) {
        out->notes.push_back(Format("the walk could not read %d nodes: the run will stop "
                                    "there unless allowed (see the manual page)",
                                    walked.error_lines));
      }
    }
  }
  work.backup_lines = out->backup_lines;
  work.sweep = sweep;
  work.reachable = out->reachable;
  work.reachable_version1 = out->reachable_version1;
  for (size_t i = 0; i < stores.size(); i++) {
    if (out->stores[i].path == "none" && store_work[i].keys > 0) {
      out->stores[i].path = store_work[i].direct ? "direct" : "generic";
    }
  }

  // The run's own space check, on the same work.
  {
    std::vector<SpaceNeed> needs;
    const StatFunc stat = [&fs](const std::string& dir, FreeSpace* f, uint64_t* device) {
      return StatFileSystem(fs, dir, f, device);
    };
    // The copies per worker: the workers the run will have, as checkrepo
    // gives them.
    const CopyPace pace{o.workers > 0 ? static_cast<uint64_t>(o.workers) : 1, o.sync_size};
    if (Error err = EstimateSpace(stores, prefix_work, o.reverse, pace, stack, stat, &needs);
        err) {
      return Errorf("checking the free space: %w", err);
    }
    for (const SpaceNeed& n : needs) {
      out->space.push_back(
          plan::SpacePlan{n.dir, n.bytes, n.files, n.free.bytes, n.free.file_limit ? n.free.files : 0});
    }
    if (Error err = CheckSpace(needs); err) out->space_problem = err.message();
    // Mean value size of the generic keys, for their commits.
    for (const PrefixWork& w : prefix_work) {
      const int owner = Owner(stores, w.prefix.String());
      if (owner < 0 || w.direct || w.sample.empty()) continue;
      uint64_t bytes = 0, n = 0;
      for (const Key& k : w.sample) {
        int64_t size = 0;
        if (!stack->GetSize(k, &size) && size > 0) {
          bytes += static_cast<uint64_t>(size);
          n++;
        }
      }
      if (n > 0) store_work[owner].value_bytes += w.keys * (bytes / n);
    }
  }

  // The samples, on each store's file system.
  const int many = std::max(8, out->workers);
  const int64_t pid = o.pid;
  std::map<std::string, bool> cleaned;
  auto scratch_for = [&](const std::string& dir, ScratchDir* s) -> Error {
    std::string parent;
    if (Error err = ScratchParent(fs, dir, &parent); err) return err;
    if (!cleaned[parent]) {
      cleaned[parent] = true;
      int removed = 0;
      if (Error err = RemoveLeftoverScratch(fs, parent, o.alive, &removed); err) return err;
      if (removed > 0) {
        out->notes.push_back(Format("removed %d scratch directories that a killed plan left in %s",
                                    removed, parent));
      }
    }
    return ScratchDir::Create(fs, parent, pid, s);
  };
  bool any_direct = false;
  for (size_t i = 0; i < stores.size(); i++) {
    const plan::StoreWork& w = store_work[i];
    if (!usable[i]) continue;
    if (w.direct && !any_direct) {
      any_direct = true;
      ScratchDir s;
      if (Error err = scratch_for(stores[i].dir, &s); err) return err;
      if (Error err = SampleDirect(fs, s.path(), entries_per_dir, many, &costs); err) {
        return Errorf("timing links in %s: %w", s.path(), err);
      }
      // The journal's rewrites matter only once the directories are large.
      costs.commit_interval = CommitInterval(fs, stores[i].dir);
      if (w.dir_bytes >= kJournalFrom) {
        if (Error err = SampleJournalWrite(fs, s.path(), kJournalSample, &costs); err) {
          return Errorf("timing a synced write in %s: %w", s.path(), err);
        }
      }
      if (Error err = s.Remove(); err) return err;
    } else if (!w.direct && w.keys > 0) {
      ScratchDir s;
      if (Error err = scratch_for(stores[i].dir, &s); err) return err;
      std::shared_ptr<Batching> scratch_store;
      std::shared_ptr<levelds::Datastore> ldb;
      std::shared_ptr<flatfs::Datastore> fdb;
      if (stores[i].type == "levelds") {
        levelds::Options lo;
        lo.fs = &fs;
        if (Error err = levelds::NewDatastore(JoinPath(s.path(), "leveldb"), &lo, &ldb); err) {
          return err;
        }
        scratch_store = ldb;
      } else {
        flatfs::Options fo;
        fo.fs = &fs;
        if (Error err = flatfs::CreateOrOpen(JoinPath(s.path(), "flatfs"), shards[i], fo, &fdb);
            err) {
          return err;
        }
        scratch_store = fdb;
      }
      const uint64_t mean = w.keys == 0 ? 0 : w.value_bytes / w.keys;
      Error err = SampleGeneric(*scratch_store, mean, many, &costs);
      Error close = scratch_store->Close();
      if (err) return Errorf("timing the store's batches in %s: %w", s.path(), err);
      if (close) return close;
      if (Error e = s.Remove(); e) return e;
    }
  }
  if (!any_direct && costs.version == 0) {
    // The version file's cost, in the repository's own file system.
    ScratchDir s;
    if (Error err = scratch_for(repo, &s); err) return err;
    if (Error err = SampleDirect(fs, s.path(), 1, 2, &costs); err) return err;
    if (Error err = s.Remove(); err) return err;
  }
  const double walk_read = walk_seconds_per_node;
  if (Error err = SampleFiles(fs, sample_files, many, &costs); err) {
    return Errorf("timing reads of block files: %w", err);
  }
  if (walk_read > 0) {
    // The walk's own figure (read and decode, with its 32 readers) is the
    // sweep's cost per block.
    costs.read_block.many = walk_read;
    costs.read_block.threads = 32;
    if (costs.read_block.one == 0) costs.read_block.one = walk_read;
  }
  costs.readdir_entry.many = costs.readdir_entry.one;
  costs.readdir_entry.threads = 1;
  // Lookups in directory order are metadata work on the same inodes as the
  // links: they gain from threads as the links did. The random reads'
  // figure is a fallback only; it comes from a few operations a thread,
  // where the threads' start can make "many" look slower than one, and
  // more threads never make a lookup slower.
  double thread_gain = 1.0;
  if (costs.link.one > 0 && costs.link.threads > 1) {
    thread_gain = costs.link.many / costs.link.one;
  } else if (costs.stat.one > 0) {
    thread_gain = costs.stat.many / costs.stat.one;
  }
  thread_gain = std::min(thread_gain, 1.0);
  costs.lookup.threads = std::max(costs.stat.threads, costs.link.threads);
  costs.lookup.many = costs.lookup.one * thread_gain;
  // The size measurement reads every entry but looks up only a sample of
  // the files (flatfs::DiskUsageFilesAverage of them, at least one per
  // directory, when there are more), the reads spread over its threads as
  // the lookups are.
  double looked_up = 1.0;
  if (flat_blocks && flatfs::DiskUsageFilesAverage > 0) {
    const plan::StoreWork& w = store_work[blocks_owner];
    const double sampled = static_cast<double>(
        std::max<uint64_t>(static_cast<uint64_t>(flatfs::DiskUsageFilesAverage), w.shard_dirs));
    if (w.entries > 0) looked_up = std::min(1.0, sampled / static_cast<double>(w.entries));
  }
  costs.size_entry.one = costs.readdir_entry.one + looked_up * costs.lookup.one;
  costs.size_entry.many = costs.size_entry.one * thread_gain;
  costs.size_entry.threads = costs.lookup.threads;

  for (const plan::StoreWork& w : store_work) work.stores.push_back(w);
  out->costs = costs;
  std::vector<int> counts{1, many};
  if (out->workers != 1 && out->workers != many) counts.push_back(out->workers);
  std::sort(counts.begin(), counts.end());
  for (int n : counts) out->estimates.push_back(plan::EstimateRun(work, costs, n));
  out->advice_workers = plan::AdviseWorkers(work, costs, {1, many});
  const plan::Estimate* one = plan::EstimateFor(out->estimates, 1);
  const plan::Estimate* best = plan::EstimateFor(out->estimates, out->advice_workers);
  if (out->advice_workers == 1) {
    out->advice = Format("use 1 worker: %d would take about %s against %s with 1 (more workers "
                         "only for a gain of a tenth)",
                         many, Seconds(plan::EstimateFor(out->estimates, many)->seconds),
                         Seconds(one->seconds));
  } else {
    out->advice = Format("use %d workers (%s=%d): about %s against %s with 1",
                         out->advice_workers, kNWorkersEnv, out->advice_workers,
                         Seconds(best->seconds), Seconds(one->seconds));
  }
  out->plan_seconds = Since(start);
  return Error();
}

std::string PlanText(const plan::Plan& p) {
  std::string s = Format("plan of a %s run of %s (version %s); nothing was changed\n",
                         p.reverse ? "reverse" : "forward", p.repo, p.version);
  for (const plan::StorePlan& st : p.stores) {
    s += Format("  %s: %s store %s, ", st.mountpoint, st.type, st.dir);
    if (st.path == "none") {
      s += "nothing to move";
    } else {
      s += Format("%s path: %s keys to %s", st.path, progress::Thousands(st.keys),
                  p.reverse ? "copy back" : "move");
      if (st.filestore_keys > 0) {
        s += Format(", %s of them below /filestore", progress::Thousands(st.filestore_keys));
      }
    }
    if (st.shard_dirs > 0) {
      s += Format(" (%s%s block files in %s shard directories)", st.sampled ? "about " : "",
                  progress::Thousands(st.entries), progress::Thousands(st.shard_dirs));
    }
    if (!st.size_cached) s += "; no diskUsage.cache: the run measures the size first";
    s += "\n";
  }
  s += Format("  backup file: %s lines %s\n", progress::Thousands(p.backup_lines),
              p.reverse ? "to replay" : "to write");
  if (p.reverse) {
    s += Format("  reachable from the pins and the file-tree root: %s%s blocks, %s of them "
                "version 1\n",
                p.reachable_complete ? "" : "about ", progress::Thousands(p.reachable),
                progress::Thousands(p.reachable_version1));
  }
  for (const plan::SpacePlan& sp : p.space) {
    s += Format("  space: the run needs about %s and %s files on the file system of %s; %s "
                "are free\n",
                HumanBytes(sp.needed_bytes), progress::Thousands(sp.needed_files), sp.dir,
                HumanBytes(sp.free_bytes));
  }
  if (!p.space_problem.empty()) s += "  the run would refuse to start: " + p.space_problem + "\n";
  for (const plan::Estimate& e : p.estimates) {
    s += Format("  estimate with %d %s: %s (", e.workers, e.workers == 1 ? "worker" : "workers",
                Seconds(e.seconds));
    for (size_t i = 0; i < e.phases.size(); i++) {
      s += Format("%s%s %s", i == 0 ? "" : ", ", e.phases[i].name, Seconds(e.phases[i].seconds));
    }
    s += ")\n";
  }
  s += "  advice: " + p.advice + "\n";
  for (const std::string& n : p.notes) s += "  note: " + n + "\n";
  s += Format("  the plan took %s\n", Seconds(p.plan_seconds));
  return s;
}

}  // namespace nolt::migration
