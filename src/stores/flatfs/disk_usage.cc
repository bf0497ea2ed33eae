#include "stores/flatfs/disk_usage.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/task_group.h"
#include "base/temp_file_guard.h"
#include "log/log.h"
#include "stores/flatfs/retry.h"
#include "tools/stump/stump.h"

namespace nolt::flatfs {

std::string DiskUsageFile = "diskUsage.cache";
int DiskUsageFilesAverage = 2000;
std::chrono::nanoseconds DiskUsageCalcTimeout = std::chrono::minutes(5);
std::chrono::nanoseconds DiskUsageCheckpointDelay = std::chrono::seconds(2);
std::function<void(uint64_t)> DiskUsageLooked;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartupMessageDelay = std::chrono::seconds(5);

const log::Logger& Log() { return log::GetLogger("flatfs"); }

// The random source for the shuffle: one per thread, seeded from the
// clock and the thread, so that the measuring threads never wait for each
// other's shuffles.
void Shuffle(std::vector<std::string>& names) {
  thread_local std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  for (size_t i = names.size(); i > 1; i--) {
    std::uniform_int_distribution<size_t> pick(0, i - 1);
    std::swap(names[i - 1], names[pick(rng)]);
  }
}

// The console's one writer: its lines step around the status line.
void PrintOut(std::string_view text) { stump::LogOut->Write(text); }

int WalkThreads(int asked) {
  if (asked > 0) return asked;
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 8u));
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

namespace {

struct WalkCtx {
  FileSystem& fs;
  Clock::time_point deadline;
  const std::function<void(uint64_t)>& looked;
};

// The directory's own status and its names in random order, so that a
// sample of them stands for the whole.
Error ListShuffled(FileSystem& fs, const std::string& dir, FileInfo* self,
                   std::vector<std::string>* names) {
  if (Error err = fs.Lstat(dir, self)) return err;
  Error err = fs.ReadDir(dir, [&](const DirEntry& e) {
    names->emplace_back(e.name);
    return true;
  });
  if (err) return err;
  Shuffle(*names);
  return Error();
}

// The looked-at part's figure extended to the names left over.
int64_t Estimated(int64_t total, size_t looked, size_t rest) {
  if (looked == 0 || rest == 0) return total;
  return total + static_cast<int64_t>(static_cast<double>(total) / static_cast<double>(looked) *
                                      static_cast<double>(rest));
}

Error OneFolder(const WalkCtx& w, const std::string& dir, int64_t* size, std::string* accuracy);

// The listed directory, open for looking its entries up without walking
// its path for each (null when it could not be opened again: it went away
// after its listing, and the look-ups by path report that).
std::unique_ptr<Fd> OpenListed(FileSystem& fs, const std::string& dir) {
  auto fd = std::make_unique<Fd>();
  if (fs.Open(dir, O_RDONLY | O_DIRECTORY, 0, fd.get())) return nullptr;
  return fd;
}

// One entry of a directory: a file's size, or a subdirectory's whole
// figure with its label (a file leaves `label` empty).
Error EntrySize(const WalkCtx& w, Fd* dir_fd, const std::string& dir, const std::string& name,
                int64_t* size, std::string* label) {
  FileInfo st;
  Error err = dir_fd != nullptr ? w.fs.LstatAt(*dir_fd, name, &st)
                                : w.fs.Lstat(JoinPath(dir, name), &st);
  if (err) return err;
  if (st.is_dir()) return OneFolder(w, JoinPath(dir, name), size, label);
  *size = st.size;
  return Error();
}

Error OneFolder(const WalkCtx& w, const std::string& dir, int64_t* size, std::string* accuracy) {
  FileInfo self;
  std::vector<std::string> names;
  if (Error err = ListShuffled(w.fs, dir, &self, &names)) return err;
  const std::unique_ptr<Fd> dir_fd = OpenListed(w.fs, dir);
  const bool limited = DiskUsageFilesAverage > 0;
  const size_t limit = limited ? static_cast<size_t>(DiskUsageFilesAverage) : names.size();
  std::string label(kExactA);
  int64_t total = 0;
  size_t looked = 0;
  for (;;) {
    if (Clock::now() > w.deadline) {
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
    int64_t entry = 0;
    std::string entry_label;
    if (Error err = EntrySize(w, dir_fd.get(), dir, names[looked], &entry, &entry_label)) {
      return err;
    }
    looked++;
    total += entry;
    label = CombineAccuracy(entry_label, label);
  }
  if (w.looked && looked > 0) w.looked(looked);
  *size = Estimated(total, looked, names.size() - looked) + self.size;
  *accuracy = std::move(label);
  return Error();
}

// How many entries a thread looks at between two reports.
constexpr uint64_t kReportEvery = 256;

// What a thread found out about one entry of a shared directory.
struct EntrySlot {
  bool done = false;
  int64_t size = 0;
  std::string label;
  Error err;
};

// Looks up the first slots->size() of `names` in `dir` into their slots
// with `threads` threads (this one among them), taking the next name in
// turn; every thread stops at the first failure or once the deadline has
// passed. True when a thread met the deadline.
bool LookUpShared(const WalkCtx& w, Fd* dir_fd, const std::string& dir,
                  const std::vector<std::string>& names, int threads,
                  std::vector<EntrySlot>* slots) {
  const size_t n = slots->size();
  std::atomic<size_t> next{0};
  std::atomic<bool> late{false};
  std::atomic<bool> failed{false};
  auto work = [&] {
    uint64_t unreported = 0;
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      if (Clock::now() > w.deadline) {
        late.store(true, std::memory_order_relaxed);
        break;
      }
      EntrySlot& s = (*slots)[i];
      s.err = EntrySize(w, dir_fd, dir, names[i], &s.size, &s.label);
      s.done = true;
      if (s.err) {
        failed.store(true, std::memory_order_relaxed);
        break;
      }
      if (++unreported >= kReportEvery) {
        if (w.looked) w.looked(unreported);
        unreported = 0;
      }
    }
    if (w.looked && unreported > 0) w.looked(unreported);
  };
  TaskGroup group;
  const size_t helpers = std::min(static_cast<size_t>(threads), n);
  for (size_t t = 1; t < helpers; t++) {
    try {
      group.Go(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the figure is the same, only slower
    }
  }
  work();  // this thread takes its share too, so the walk ends even alone
  // The tasks return nothing; their failures are in the slots.
  (void)group.Wait();
  return late.load();
}

// The top directory's entries shared out among `threads`. Which entries
// are looked at does not depend on the order in which they are done (the
// first `limit` of the shuffle), so the figure is the one-thread figure;
// only a deadline cuts the set short, as it does for one thread.
Error SharedFolder(const WalkCtx& w, const std::string& dir, int threads, int64_t* size,
                   std::string* accuracy) {
  FileInfo self;
  std::vector<std::string> names;
  if (Error err = ListShuffled(w.fs, dir, &self, &names)) return err;
  // Shared by the threads: a look-up through it changes nothing in it.
  const std::unique_ptr<Fd> dir_fd = OpenListed(w.fs, dir);
  const bool limited = DiskUsageFilesAverage > 0;
  const size_t n =
      limited ? std::min(names.size(), static_cast<size_t>(DiskUsageFilesAverage)) : names.size();
  std::vector<EntrySlot> slots(n);
  const bool late = LookUpShared(w, dir_fd.get(), dir, names, threads, &slots);

  std::string label(kExactA);
  int64_t total = 0;
  size_t looked = 0;
  for (EntrySlot& s : slots) {
    if (!s.done) continue;
    // The failure the one-thread walk would have met first.
    if (s.err) return std::move(s.err);
    looked++;
    total += s.size;
    label = CombineAccuracy(s.label, label);
  }
  // As after the one-thread loop: a deadline passed by the last entry
  // still marks the figure timed out; a full sample makes it approximate.
  if (late || Clock::now() > w.deadline) {
    label = kTimedoutA;
  } else if (limited && looked >= static_cast<size_t>(DiskUsageFilesAverage)) {
    label = kApproxA;
  }
  *size = Estimated(total, looked, names.size() - looked) + self.size;
  *accuracy = std::move(label);
  return Error();
}

}  // namespace

Error FolderSize(const std::string& dir, Clock::time_point deadline, int64_t* size,
                 std::string* accuracy, FileSystem& fs, int threads,
                 const std::function<void(uint64_t)>& looked) {
  const WalkCtx w{fs, deadline, looked};
  if (threads <= 1) return OneFolder(w, dir, size, accuracy);
  return SharedFolder(w, dir, threads, size, accuracy);
}

DiskUsageTracker::DiskUsageTracker(FileSystem& fs, std::string root, std::string temp_dir,
                                   std::atomic<int64_t>* total, int threads)
    : fs_(fs),
      root_(std::move(root)),
      temp_dir_(std::move(temp_dir)),
      cache_path_(JoinPath(root_, DiskUsageFile)),
      total_(total),
      threads_(WalkThreads(threads)) {}

DiskUsageTracker::~DiskUsageTracker() { Stop(); }

std::string DiskUsageTracker::Accuracy() const {
  std::lock_guard<std::mutex> l(stored_mu_);
  return stored_accuracy_;
}

Error DiskUsageTracker::Calculate() {
  std::string data;
  // Any failure to read the cache only means measuring the tree.
  if (ReadFileRetrying(fs_, cache_path_, &data).ok()) {
    nlohmann::json j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (j.is_object() && j.contains("diskUsage") && j["diskUsage"].is_number_integer()) {
      const int64_t du = j["diskUsage"].get<int64_t>();
      std::string acc;
      if (j.contains("accuracy") && j["accuracy"].is_string()) acc = j["accuracy"].get<std::string>();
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
  Error err = FolderSize(root_, Clock::now() + DiskUsageCalcTimeout, &du, &acc, fs_,
                         threads_, DiskUsageLooked);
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
    stored_accuracy_ = acc;
  }
  total_->store(du);
  WriteFile(du, /*sync=*/true);
  return Error();
}

void DiskUsageTracker::WriteFile(int64_t du, bool sync) {
  Fd fd;
  std::string tmp;
  if (Error err = TempFileRetrying(fs_, temp_dir_, "temp-", &fd, &tmp)) {
    Log().Warn("could not write disk usage", {{"error", err}});
    return;
  }
  // The figure is only a cache; a failure is logged, and a stray temporary
  // file goes with the next open's .temp sweep.
  TempFileGuard temp(fs_, std::move(fd), std::move(tmp));

  std::string acc;
  {
    std::lock_guard<std::mutex> l(stored_mu_);
    acc = stored_accuracy_;
  }
  nlohmann::ordered_json j;
  j["diskUsage"] = du;
  j["accuracy"] = acc;
  std::string text = j.dump();
  text.push_back('\n');
  if (Error err = fs_.Write(temp.fd(), text)) {
    Log().Warn("cound not write disk usage", {{"error", err}});
    return;
  }
  if (sync) {
    if (Error err = SyncFileLimited(fs_, temp.fd())) {
      Log().Warn("cound not sync", {{"error", err}, {"file", DiskUsageFile}});
      return;
    }
  }
  if (Error err = temp.fd().Close()) {
    Log().Warn("cound not write disk usage", {{"error", err}});
    return;
  }
  if (Error err = fs_.Rename(temp.path(), cache_path_)) {
    Log().Warn("cound not write disk usage", {{"error", err}});
    return;
  }
  temp.Keep();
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
