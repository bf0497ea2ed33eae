#include "migration/plan/flat_listing.h"

#include <algorithm>
#include <span>

#include "base/filepath.h"
#include "base/format.h"
#include "migration/common/prefixes.h"
#include "migration/plan/clock.h"
#include "migration/scan/classify_key.h"

namespace nolt::migration {

namespace {

// Real block files kept from the listing for the stat and read samples.
constexpr size_t kFileSamples = 256;
// Block files looked up in listing order (the first of them timed apart):
// enough for the fall of a cold lookup's cost as neighbours share the
// inode table's blocks to show.
constexpr size_t kLookupFiles = 4096;
constexpr size_t kLookupFirst = 256;
// The next files listed, looked up by the threads (a run of them each).
constexpr size_t kLookupFilesMany = 8192;
// Fewer than this many a thread: the threads' start would be measured.
constexpr size_t kLookupsEachAtLeast = 64;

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

// The shard directories below `root`: names of the shard function's
// length, not hidden.
Error ShardDirs(FileSystem& fs, const std::string& root, const flatfs::ShardIdV1& shard,
                std::vector<std::string>* dirs) {
  const size_t len = static_cast<size_t>(shard.param());
  return fs.ReadDir(root, [&](const DirEntry& e) {
    if (e.is_dir && e.name.size() == len && e.name[0] != '.') dirs->emplace_back(e.name);
    return true;
  });
}

// What the listing keeps of the block files it reads: the counts in the
// listing, the first files in listing order (for the lookups) and a
// reservoir of files, each the same chance of a sample.
class BlockFileTally {
 public:
  explicit BlockFileTally(FlatListing* out) : out_(out) {}

  void Add(const std::string& dir, std::string_view file) {
    out_->entries++;
    if (in_order_.size() < kLookupFiles + kLookupFilesMany) {
      in_order_.push_back(JoinPath(dir, std::string(file)));
    }
    const std::string_view name = file.substr(0, file.size() - 5);
    if (ClassifyKey(name, &scratch_) == KeyKind::kVersion1) {
      out_->version1++;
      // "/blocks/" NAME "\n"
      out_->version1_bytes += BlocksPrefix().String().size() + 1 + name.size() + 1;
    }
    seen_files_++;
    if (out_->files.size() < kFileSamples) {
      out_->files.push_back(JoinPath(dir, std::string(file)));
      return;
    }
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    if (state_ % seen_files_ < kFileSamples) {
      out_->files[state_ % kFileSamples] = JoinPath(dir, std::string(file));
    }
  }

  const std::vector<std::string>& in_order() const { return in_order_; }

 private:
  FlatListing* const out_;
  std::string scratch_;
  uint64_t seen_files_ = 0, state_ = 0x9e3779b97f4a7c15;
  std::vector<std::string> in_order_;
};

bool IsBlockFile(const DirEntry& e) {
  return !e.is_dir && e.name.ends_with(".data") && e.name.size() > 5;
}

// A lookup that took longer than this many times the median is taken at
// that: the plan was descheduled or the disk stalled, which the run's
// millions of lookups do not meet each time (one stall over a sample of
// thousands would otherwise count for every lookup of the run).
constexpr double kStallOverMedian = 50;

// The lookups, as cold as the listing left them; a file gone meanwhile
// is not counted.
void TimeLookups(FileSystem& fs, std::span<const std::string> files, plan::LookupSample* ls) {
  std::vector<double> each;  // each counted lookup's time, in order
  each.reserve(files.size());
  for (const std::string& f : files) {
    FileInfo info;
    const PlanClock::time_point t = PlanClock::now();
    if (!fs.Stat(f, &info)) each.push_back(SecondsSince(t));
  }
  if (each.empty()) return;
  const double cap = kStallOverMedian * Median(each);
  ls->all = each.size();
  for (size_t i = 0; i < each.size(); i++) {
    ls->all_seconds += std::min(each[i], cap);
    if (i + 1 == kLookupFirst) {
      ls->first = kLookupFirst;
      ls->first_seconds = ls->all_seconds;
    }
  }
  const std::span<const double> later =
      std::span<const double>(each).subspan(std::min(each.size(), kLookupFirst));
  const size_t again = std::min(files.size(), kLookupFirst);
  const PlanClock::time_point w = PlanClock::now();
  for (size_t i = 0; i < again; i++) {
    FileInfo info;
    (void)fs.Stat(files[i], &info);  // timed only: a failure costs the same
  }
  ls->warm = SecondsSince(w) / static_cast<double>(again);
  if (!later.empty()) ls->floor = std::max(0.0, Median(later) - ls->warm);
}

// `files` looked up by `threads` threads, a run of them each; seconds.
double TimeThreadsLookups(FileSystem& fs, std::span<const std::string> files, int threads) {
  double seconds = 0;
  (void)TimeThreads(threads, [&](int th) {  // the tasks return no error
    const size_t from = files.size() * th / threads, to = files.size() * (th + 1) / threads;
    for (size_t i = from; i < to; i++) {
      FileInfo info;
      (void)fs.Stat(files[i], &info);  // timed only: a failure costs the same
    }
    return Error();
  }, &seconds);
  return seconds;
}

// The first files in listing order by one thread, the next by `threads`.
void TimeAllLookups(FileSystem& fs, const std::vector<std::string>& in_order, int threads,
                    plan::LookupSample* ls) {
  const std::span<const std::string> all(in_order);
  const size_t one = std::min(all.size(), kLookupFiles);
  TimeLookups(fs, all.first(one), ls);
  const std::span<const std::string> rest = all.subspan(one);
  if (threads <= 1 || rest.size() < kLookupsEachAtLeast * threads) return;
  ls->threads = threads;
  ls->many = rest.size();
  ls->many_seconds = TimeThreadsLookups(fs, rest, threads);
  ls->many_warm_seconds = TimeThreadsLookups(fs, rest, threads);
}

// Names looked up in each of the shard directories not listed, as cold
// as found: the first reads the directory's index, the others a block of
// its entries each (names at random spread over its blocks).
constexpr size_t kColdDirs = 64;
constexpr int kReadsPerDir = 4;

// Seconds per directory block read at random, from lookups of absent
// names in `dirs` (not listed before): the median, since one stalled
// lookup would count for every block of the store; 0 when there are none.
double TimeDirBlockReads(FileSystem& fs, const std::string& root,
                         std::span<const std::string> dirs) {
  std::vector<double> reads;
  uint64_t state = 0x94d049bb133111eb;
  for (size_t d = 0; d < dirs.size() && d < kColdDirs; d++) {
    const std::string dir = JoinPath(root, dirs[d]);
    for (int i = 0; i <= kReadsPerDir; i++) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const std::string name =
          JoinPath(dir, Format("CIQPLAN%016xABSENTAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.data",
                               state));
      FileInfo info;
      const PlanClock::time_point t = PlanClock::now();
      (void)fs.Stat(name, &info);  // absent: only the time counts
      if (i > 0) reads.push_back(SecondsSince(t));
    }
  }
  return Median(reads);
}

// `dir` listed again, now in the cache: seconds per block file.
Error TimeWarmListing(FileSystem& fs, const std::string& dir, double* warm_entry) {
  std::string scratch;
  uint64_t n = 0;
  const PlanClock::time_point t = PlanClock::now();
  if (Error err = fs.ReadDir(dir, [&](const DirEntry& e) {
        if (IsBlockFile(e)) {
          n++;
          (void)ClassifyKey(e.name.substr(0, e.name.size() - 5), &scratch);  // as the scan does
        }
        return true;
      });
      err) {
    return err;
  }
  if (n > 0) *warm_entry = SecondsSince(t) / static_cast<double>(n);
  return Error();
}

}  // namespace

Error ListFlat(FileSystem& fs, const std::string& root, const flatfs::ShardIdV1& shard,
               size_t max_dirs, double budget, int threads, FlatListing* out) {
  const PlanClock::time_point start = PlanClock::now();
  std::vector<std::string> dirs;
  if (Error err = ShardDirs(fs, root, shard, &dirs); err) return err;
  out->dirs = dirs.size();
  Shuffle(&dirs);
  BlockFileTally tally(out);
  for (const std::string& d : dirs) {
    if (out->dirs_read >= max_dirs) break;
    if (out->dirs_read >= 8 && SecondsSince(start) > budget) break;
    const std::string dir = JoinPath(root, d);
    if (Error err = fs.ReadDir(dir, [&](const DirEntry& e) {
          if (IsBlockFile(e)) tally.Add(dir, e.name);
          return true;
        });
        err) {
      return err;
    }
    out->dirs_read++;
    FileInfo info;
    if (!fs.Stat(dir, &info)) out->dir_bytes += static_cast<uint64_t>(info.size);
  }
  out->seconds = SecondsSince(start);
  TimeAllLookups(fs, tally.in_order(), threads, &out->lookups);
  if (out->dirs_read < dirs.size()) {
    out->dir_block_read =
        TimeDirBlockReads(fs, root, std::span<const std::string>(dirs).subspan(out->dirs_read));
  }
  if (dirs.empty() || out->dirs_read == 0) return Error();
  return TimeWarmListing(fs, JoinPath(root, dirs[0]), &out->warm_entry);
}

}  // namespace nolt::migration
