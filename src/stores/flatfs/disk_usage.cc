/*
 * Finds how many bytes a store's tree takes and keeps that figure on disk. Calculate takes it from
 * the cache file when that holds a positive number, and otherwise walks the tree through
 * FolderSize; either way it lands in total_, which the owner then keeps changing. After Start,
 * Signal wakes Loop, which compares total_ with the last value written and calls WriteFile at once
 * or after a delay, and Stop makes it write a last time. Calculate has to finish before Start,
 * because both it and the task reach dirty_ through WriteFile without a lock.
 */
#include "stores/flatfs/disk_usage.h"

#include <cstdio>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "log/log.h"
#include "stores/flatfs/retry.h"

namespace nolt::flatfs {

std::string DiskUsageFile = "diskUsage.cache";
// The limit applies to each directory separately, not to the whole tree, and subdirectories count
// as entries.
int DiskUsageFilesAverage = 2000;
std::chrono::nanoseconds DiskUsageCalcTimeout = std::chrono::minutes(5);
std::chrono::nanoseconds DiskUsageCheckpointDelay = std::chrono::seconds(2);

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartupMessageDelay = std::chrono::seconds(5);

const log::Logger& Log() { return log::GetLogger("flatfs"); }

// The process's random source for the shuffle, seeded from the clock.
class Shuffler {
 public:
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static Shuffler& Get() {
    static Shuffler* s = new Shuffler();
    return *s;
  }
  // Fills the positions from the last down, each with a random pick from those not yet fixed,
  // itself included. Lists of zero or one name skip the loop, so i - 1 cannot wrap.
  void Shuffle(std::vector<std::string>& names) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = names.size(); i > 1; i--) {
      std::uniform_int_distribution<size_t> pick(0, i - 1);
      std::swap(names[i - 1], names[pick(rng_)]);
    }
  }

 private:
  Shuffler()
      : rng_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}
  std::mutex mu_;
  std::mt19937_64 rng_;
};

// Writes by length, since a string_view need not end in a zero byte, and flushes so that the note
// shows while the measuring still runs.
void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The worse label wins, in the order unknown, timed out, approximate, exact, so one guessed
// subdirectory marks every directory above it. An empty label yields to the other one. An
// unrecognised label next to an exact one gives unknown.
std::string CombineAccuracy(std::string_view a, std::string_view b) {
  if (a == kUnknownA || b == kUnknownA) return std::string(kUnknownA);
  if (a == kTimedoutA || b == kTimedoutA) return std::string(kTimedoutA);
  if (a == kApproxA || b == kApproxA) return std::string(kApproxA);
  if (a == kExactA && b == kExactA) return std::string(kExactA);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(kUnknownA);
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  // Adding the unit before printing keeps the leading zeros of the fraction: 1050000 ns in ms
  // leaves a rest of 50000, 1000000 + 50000 prints as "1050000", and dropping the first digit and
  // the trailing zeros gives "1.05ms".
  auto frac = [](uint64_t v, uint64_t unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      std::string digits = std::to_string(unit + rest).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s + suffix;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, "\xc2\xb5s");
  if (u < 1000000000) return sign + frac(u, 1000000, "ms");
  const uint64_t secs_ns = u % 60000000000ull;
  const uint64_t mins = u / 60000000000ull;
  std::string out = sign;
  // Once hours are printed, minutes follow even when zero, and seconds close the text in each
  // case: 60 minutes gives "1h0m0s", 90 minutes "1h30m0s".
  if (mins >= 60) out += std::to_string(mins / 60) + "h";
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  return out + frac(secs_ns, 1000000000ull, "s");
}

// Adds the sizes of a directory's entries, descending into subdirectories, and scales the sum up
// for entries it did not look at. The deadline is a point in time handed down unchanged, so the
// whole recursion shares one budget. Any failed Lstat or ReadDir ends the measurement, and the
// outputs are then left unset.
Error FolderSize(const std::string& dir, Clock::time_point deadline, int64_t* size,
                 std::string* accuracy, FileSystem& fs) {
  FileInfo self;
  if (Error err = fs.Lstat(dir, &self)) return err;
  std::vector<std::string> names;
  Error err = fs.ReadDir(dir, [&](const DirEntry& e) {
    names.emplace_back(e.name);
    return true;
  });
  if (err) return err;

  // The loop below looks at a prefix of the names, so only a random order makes that prefix a fair
  // sample of the directory.
  Shuffler::Get().Shuffle(names);
  const bool limited = DiskUsageFilesAverage > 0;
  const size_t limit = limited ? static_cast<size_t>(DiskUsageFilesAverage) : names.size();
  std::string label(kExactA);
  int64_t total = 0;
  size_t looked = 0;
  for (;;) {
    if (Clock::now() > deadline) {
      label = kTimedoutA;
      break;
    }
    // Reaching the limit makes the figure approximate even when no name is
    // left; without a limit every name is looked at and the figure is exact.
    if (limited && looked >= limit) {
      label = kApproxA;
      break;
    }
    if (looked == names.size()) break;
    const std::string path = JoinPath(dir, names[looked]);
    looked++;
    FileInfo st;
    // Lstat does not follow symbolic links, so a link counts with its own size and cannot lead the
    // walk out of the tree or into a cycle.
    if (Error err = fs.Lstat(path, &st)) return err;
    if (st.is_dir()) {
      int64_t sub = 0;
      std::string sub_label;
      if (Error err = FolderSize(path, deadline, &sub, &sub_label, fs)) return err;
      total += sub;
      // The label starts as exact and can only get worse with each subdirectory; hitting this
      // directory's own limit or the deadline overwrites it.
      label = CombineAccuracy(sub_label, label);
    } else {
      total += st.size;
    }
  }
  const size_t rest = names.size() - looked;
  int64_t estimate = 0;
  if (looked > 0 && rest > 0) {
    // The unseen entries are assumed to have the average size of the seen ones. With 10000 names,
    // 2000 looked at and a total of 4000000, the average is 2000 and the other 8000 add 16000000.
    // If the deadline passed before the first entry, there is no average and the estimate stays 0.
    estimate = static_cast<int64_t>(static_cast<double>(total) / static_cast<double>(looked) *
                                    static_cast<double>(rest));
  }
  *size = total + estimate + self.size;
  *accuracy = std::move(label);
  return Error();
}

DiskUsageTracker::DiskUsageTracker(FileSystem& fs, std::string root, std::string temp_dir,
                                   std::atomic<int64_t>* total)
    : fs_(fs),
      root_(std::move(root)),
      temp_dir_(std::move(temp_dir)),
      cache_path_(JoinPath(root_, DiskUsageFile)),
      total_(total) {}

DiskUsageTracker::~DiskUsageTracker() { Stop(); }

std::string DiskUsageTracker::Accuracy() const {
  std::lock_guard<std::mutex> l(stored_mu_);
  return stored_accuracy_;
}

// The cached figure is trusted without looking at the tree, so deleting the cache file forces a
// new measurement. Only a failed measurement makes this return an error; a failed write of the
// result does not.
Error DiskUsageTracker::Calculate() {
  std::string data;
  // Any failure to read the cache only means measuring the tree.
  if (ReadFileRetrying(fs_, cache_path_, &data).ok()) {
    // With exceptions off, malformed text gives a discarded value that is not an object, so it
    // falls through to measuring.
    nlohmann::json j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (j.is_object() && j.contains("diskUsage") && j["diskUsage"].is_number_integer()) {
      const int64_t du = j["diskUsage"].get<int64_t>();
      std::string acc;
      if (j.contains("accuracy") && j["accuracy"].is_string()) acc = j["accuracy"].get<std::string>();
      // Zero and negative figures count as no cache.
      if (du > 0) {
        {
          std::lock_guard<std::mutex> l(stored_mu_);
          stored_du_ = du;
          stored_accuracy_ = acc;
        }
        total_->store(du);
        return Error();
      }
    }
  }

  // The start-up note, printed only when measuring takes a while.
  std::mutex note_mu;
  std::condition_variable note_cv;
  bool stop_note = false;
  std::thread note([&] {
    std::unique_lock<std::mutex> l(note_mu);
    // The predicate is also checked before sleeping, so a stop set before this thread gets the
    // lock is not missed and fast measurements print nothing.
    if (note_cv.wait_for(l, kStartupMessageDelay, [&] { return stop_note; })) return;
    PrintOut(Format(
        "Calculating datastore size. This might take %s at most and will happen only once\n",
        DurationText(DiskUsageCalcTimeout)));
  });
  auto stop = [&] {
    {
      std::lock_guard<std::mutex> l(note_mu);
      stop_note = true;
    }
    note_cv.notify_all();
    note.join();
  };

  int64_t du = 0;
  std::string acc;
  Error err = FolderSize(root_, Clock::now() + DiskUsageCalcTimeout, &du, &acc, fs_);
  // Joins before the error check, because destroying a joinable std::thread ends the process, and
  // because the thread uses this function's locals.
  stop();
  if (err) return err;
  if (acc == kTimedoutA) {
    PrintOut("WARN: It took to long to calculate the datastore size\n");
    PrintOut(Format("WARN: The total size (%d) is an estimation. You can fix errors by\n", du));
    PrintOut(Format("WARN: replacing the %s file with the right disk usage in bytes and\n",
                    cache_path_));
    PrintOut("WARN: re-opening the datastore\n");
  }
  {
    std::lock_guard<std::mutex> l(stored_mu_);
    // Set before WriteFile, which puts the stored label into the file.
    stored_accuracy_ = acc;
  }
  total_->store(du);
  WriteFile(du, /*sync=*/true);
  return Error();
}

// Writes a temporary file and renames it over the cache file, so a reader finds the old content or
// the new one, not a mix. An early return leaves dirty_ and stored_du_ as they were, which is how
// the callers see the failure.
void DiskUsageTracker::WriteFile(int64_t du, bool sync) {
  Fd fd;
  std::string tmp;
  if (Error err = TempFileRetrying(fs_, temp_dir_, "temp-", &fd, &tmp)) {
    Log().Warn("could not write disk usage", {{"error", err}});
    return;
  }
  bool keep = false;
  struct Cleanup {
    FileSystem& fs;
    Fd& fd;
    const std::string& tmp;
    bool& keep;
    ~Cleanup() {
      if (keep) return;
      // The figure is only a cache; a failure was logged already, and a
      // stray temporary file goes with the next open's .temp sweep.
      (void)fd.Close();
      (void)fs.Remove(tmp);
    }
  } cleanup{fs_, fd, tmp, keep};

  std::string acc;
  {
    // The lock covers only the copy, so Accuracy() does not wait for the disk.
    std::lock_guard<std::mutex> l(stored_mu_);
    acc = stored_accuracy_;
  }
  nlohmann::ordered_json j;
  j["diskUsage"] = du;
  j["accuracy"] = acc;
  std::string text = j.dump();
  text.push_back('\n');
  if (Error err = fs_.Write(fd, text)) {
    Log().Warn("cound not write disk usage", {{"error", err}});
    return;
  }
  if (sync) {
    // The data must reach the disk before the rename, or a power cut could leave the new name on
    // incomplete content.
    if (Error err = SyncFileLimited(fs_, fd)) {
      Log().Warn("cound not sync", {{"error", err}, {"file", DiskUsageFile}});
      return;
    }
  }
  if (Error err = fd.Close()) {
    Log().Warn("cound not write disk usage", {{"error", err}});
    return;
  }
  if (Error err = fs_.Rename(tmp, cache_path_)) {
    Log().Warn("cound not write disk usage", {{"error", err}});
    return;
  }
  keep = true;
  {
    std::lock_guard<std::mutex> l(stored_mu_);
    stored_du_ = du;
  }
  dirty_ = false;
}

void DiskUsageTracker::Start() { task_ = std::thread([this] { Loop(); }); }

void DiskUsageTracker::Signal() {
  // A pending request absorbs this one, without taking the lock.
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    signalled_ = true;
  }
  cv_.notify_one();
}

// Harmless when repeated or when Start never ran: the thread is then not joinable, and no final
// figure is written.
void DiskUsageTracker::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  if (task_.joinable()) task_.join();
}

void DiskUsageTracker::TEST_FireTimer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    fire_now_ = true;
    // Clears a stale idle state, so that TEST_WaitIdle called right after this waits for the task
    // to handle the timer.
    idle_ = false;
  }
  cv_.notify_one();
}

void DiskUsageTracker::TEST_WaitIdle() {
  std::unique_lock<std::mutex> l(mu_);
  idle_cv_.wait(l, [&] { return (idle_ && !signalled_ && !fire_now_) || !task_.joinable(); });
}

// Each pass sleeps until a signal, the timer or closing, takes the request under mu_, and does the
// file work after releasing it. A signal goes before a timer that is due; the timer's time stays
// past, so the next pass handles it.
void DiskUsageTracker::Loop() {
  bool armed = true;
  Clock::time_point fire = Clock::now();  // armed at 0: fires at once
  for (;;) {
    bool signal = false, timer = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      auto ready = [&] { return closing_ || signalled_ || fire_now_; };
      // Idle: nothing to handle until a signal comes or the timer fires.
      idle_ = !ready() && !(armed && Clock::now() >= fire);
      if (idle_) idle_cv_.notify_all();
      if (armed) {
        cv_.wait_until(l, fire, ready);
      } else {
        cv_.wait(l, ready);
      }
      idle_ = false;
      if (closing_) break;
      if (signalled_) {
        signalled_ = false;
        pending_.store(false, std::memory_order_release);
        signal = true;
      } else if (armed && (fire_now_ || Clock::now() >= fire)) {
        timer = true;
      }
      fire_now_ = false;
    }
    if (timer) {
      armed = false;
      // If this write fails, dirty_ stays set but the timer is off, so the next try comes with the
      // next signal or at closing.
      if (dirty_) WriteFile(total_->load(), /*sync=*/false);
    }
    if (signal) {
      dirty_ = true;
      const int64_t du = total_->load();
      int64_t last;
      {
        std::lock_guard<std::mutex> l(stored_mu_);
        last = stored_du_;
      }
      const int64_t diff = du > last ? du - last : last - du;
      // A change above one percent of the written value is stored at once. With 1000000 written,
      // 1010000 gives 10000 * 100, which is not above 1000000, and waits; 1010001 is written now.
      // With 0 written, any change is.
      if (diff * 100 > last) WriteFile(du, /*sync=*/false);
      // Reached with dirty_ set when the change was small or the write failed. A timer already
      // running is not moved, so steady small changes cannot postpone the write forever.
      if (dirty_ && !armed) {
        armed = true;
        fire = Clock::now() + std::chrono::duration_cast<Clock::duration>(DiskUsageCheckpointDelay);
      }
    }
  }
  // Forces a last write, which also covers signals left unhandled at closing; WriteFile clears the
  // flag only on success, so it doubles as the result below.
  dirty_ = true;
  WriteFile(total_->load(), /*sync=*/true);
  if (dirty_) {
    Log().Error("could not store final value of disk usage to file, future estimates may be inaccurate");
  }
}

}  // namespace nolt::flatfs
