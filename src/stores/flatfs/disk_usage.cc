#include "stores/flatfs/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/os_error.h"
#include "log/log.h"
#include "stores/flatfs/fileio.h"
#include "stores/flatfs/retry.h"

namespace nolt::flatfs {

std::string DiskUsageFile = "diskUsage.cache";
int DiskUsageFilesAverage = 2000;
std::chrono::nanoseconds DiskUsageCalcTimeout = std::chrono::minutes(5);

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartupMessageDelay = std::chrono::seconds(5);
constexpr auto kCheckpointDelay = std::chrono::seconds(2);

const log::Logger& Log() { return log::GetLogger("flatfs"); }

// The process's random source for the shuffle, seeded from the clock.
class Shuffler {
 public:
  static Shuffler& Get() {
    static Shuffler* s = new Shuffler();
    return *s;
  }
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

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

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
  if (mins >= 60) out += std::to_string(mins / 60) + "h";
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  return out + frac(secs_ns, 1000000000ull, "s");
}

Error FolderSize(const std::string& dir, Clock::time_point deadline, int64_t* size,
                 std::string* accuracy) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return PathError("open", dir, errno);
  struct stat self;
  if (::fstat(fd.get(), &self) != 0) return PathError("stat", dir, errno);
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return PathError("open", dir, errno);
  (void)fd.Release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      if (err != 0) {
        ::closedir(d);
        return PathError("readdirent", dir, err);
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);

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
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      int64_t sub = 0;
      std::string sub_label;
      if (Error err = FolderSize(path, deadline, &sub, &sub_label)) return err;
      total += sub;
      label = CombineAccuracy(sub_label, label);
    } else {
      total += st.st_size;
    }
  }
  const size_t rest = names.size() - looked;
  int64_t estimate = 0;
  if (looked > 0 && rest > 0) {
    estimate = static_cast<int64_t>(static_cast<double>(total) / static_cast<double>(looked) *
                                    static_cast<double>(rest));
  }
  *size = total + estimate + self.st_size;
  *accuracy = std::move(label);
  return Error();
}

DiskUsageTracker::DiskUsageTracker(std::string root, std::string temp_dir,
                                   std::atomic<int64_t>* total)
    : root_(std::move(root)),
      temp_dir_(std::move(temp_dir)),
      cache_path_(JoinPath(root_, DiskUsageFile)),
      total_(total) {}

DiskUsageTracker::~DiskUsageTracker() { Stop(); }

std::string DiskUsageTracker::Accuracy() const {
  std::lock_guard<std::mutex> l(stored_mu_);
  return stored_accuracy_;
}

Error DiskUsageTracker::Calculate() {
  std::string data;
  if (ReadFileRetrying(cache_path_, &data).ok()) {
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
  Error err = FolderSize(root_, Clock::now() + DiskUsageCalcTimeout, &du, &acc);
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
  UniqueFd fd;
  std::string tmp;
  if (Error err = TempFileRetrying(temp_dir_, "temp-", &fd, &tmp)) {
    Log().Warn("could not write disk usage", {{"error", err}});
    return;
  }
  bool keep = false;
  struct Cleanup {
    UniqueFd& fd;
    const std::string& tmp;
    bool& keep;
    ~Cleanup() {
      fd.Reset();
      if (!keep) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, keep};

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
  if (Error err = WriteAll(fd.get(), text, tmp)) {
    Log().Warn("cound not write disk usage", {{"error", err}});
    return;
  }
  if (sync) {
    if (Error err = SyncFileLimited(fd.get(), tmp)) {
      Log().Warn("cound not sync", {{"error", err}, {"file", DiskUsageFile}});
      return;
    }
  }
  if (int e = fd.Close(); e != 0) {
    Log().Warn("cound not write disk usage", {{"error", PathError("close", tmp, e)}});
    return;
  }
  if (::rename(tmp.c_str(), cache_path_.c_str()) != 0) {
    Log().Warn("cound not write disk usage",
               {{"error", LinkError("rename", tmp, cache_path_, errno)}});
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

void DiskUsageTracker::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  if (task_.joinable()) task_.join();
}

void DiskUsageTracker::Loop() {
  bool armed = true;
  Clock::time_point fire = Clock::now();  // armed at 0: fires at once
  for (;;) {
    bool signal = false, timer = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      auto ready = [&] { return closing_ || signalled_; };
      if (armed) {
        cv_.wait_until(l, fire, ready);
      } else {
        cv_.wait(l, ready);
      }
      if (closing_) break;
      if (signalled_) {
        signalled_ = false;
        pending_.store(false, std::memory_order_release);
        signal = true;
      } else if (armed && Clock::now() >= fire) {
        timer = true;
      }
    }
    if (timer) {
      armed = false;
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
      if (diff * 100 > last) WriteFile(du, /*sync=*/false);
      if (dirty_ && !armed) {
        armed = true;
        fire = Clock::now() + kCheckpointDelay;
      }
    }
  }
  dirty_ = true;
  WriteFile(total_->load(), /*sync=*/true);
  if (dirty_) {
    Log().Error("could not store final value of disk usage to file, future estimates may be inaccurate");
  }
}

}  // namespace nolt::flatfs
