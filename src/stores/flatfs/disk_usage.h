// Disk-usage accounting of the flat-file store: the cache file
// "diskUsage.cache", the measurement of a store's tree at open (sampling
// big directories and stopping at a deadline, the rest estimated), and the
// checkpoint task that writes the running figure back at most about two
// seconds or one percent behind.
//
// DiskUsageTracker is owned by one store. Signal may be called from any
// thread; Calculate, Start and Stop by the owner only; the TEST_ hooks from
// any thread.
#ifndef NOLT_STORES_FLATFS_DISK_USAGE_H_
#define NOLT_STORES_FLATFS_DISK_USAGE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/filesystem.h"

namespace nolt::flatfs {

// Settings; process-wide, change them only before stores are opened.
extern std::string DiskUsageFile;                   // "diskUsage.cache"
extern int DiskUsageFilesAverage;                   // 2000; <= 0: every entry
extern std::chrono::nanoseconds DiskUsageCalcTimeout;  // 5 minutes
// How long a small change may wait before the checkpoint writes it.
extern std::chrono::nanoseconds DiskUsageCheckpointDelay;  // 2 seconds
// Told how many more entries were looked at, from several measuring threads
// at once; empty: nobody is told. The opener's way to show the measurement.
extern std::function<void(uint64_t)> DiskUsageLooked;

// Accuracy labels.
inline constexpr std::string_view kExactA = "initial-exact";
inline constexpr std::string_view kApproxA = "initial-approximate";
inline constexpr std::string_view kTimedoutA = "initial-timed-out";
inline constexpr std::string_view kUnknownA = "unknown";

// Label of a directory that holds a subdirectory labelled `a`, when the
// directory's own label so far is `b`.
std::string CombineAccuracy(std::string_view a, std::string_view b);

// Measures the tree below `dir`. Past `deadline` the rest is estimated.
// With several `threads` the entries of `dir` itself are shared out among
// them (each subdirectory is walked by one); the figure is the one a single
// thread computes. `looked`, when set, is told of the entries looked at
// (from those threads, at once).
Error FolderSize(const std::string& dir, std::chrono::steady_clock::time_point deadline,
                 int64_t* size, std::string* accuracy, FileSystem& fs = PosixFileSystem(),
                 int threads = 1, const std::function<void(uint64_t)>& looked = {});

// Go-style text of a duration, e.g. "5m0s", "1.5s", "300ms".
std::string DurationText(std::chrono::nanoseconds d);

class DiskUsageTracker {
 public:
  // `total` is the store's running figure, changed by atomic additions;
  // `fs` must outlive the tracker. `threads` measure the tree when there is
  // no cache file; <= 0: min(8, cores).
  DiskUsageTracker(FileSystem& fs, std::string root, std::string temp_dir,
                   std::atomic<int64_t>* total, int threads);
  ~DiskUsageTracker();
  DiskUsageTracker(const DiskUsageTracker&) = delete;
  DiskUsageTracker& operator=(const DiskUsageTracker&) = delete;

  // Reads the cache file, or measures the tree and writes the file.
  Error Calculate();
  // Starts the checkpoint task.
  void Start();
  // Asks for a checkpoint; never blocks (a pending request absorbs it).
  void Signal();
  // Ends the checkpoint task after it has written the final figure, synced.
  void Stop();

  std::string Accuracy() const;
  // The threads Calculate measures with, `threads` resolved.
  int threads() const { return threads_; }

  // For tests of the checkpoint task, instead of waiting for its clock:
  // fires the pending checkpoint timer now (when one is armed), and waits
  // until the task has handled every signal and timer and sleeps.
  void TEST_FireTimer();
  void TEST_WaitIdle();

 private:
  void Loop();
  // Writes `du` with the stored label; on success it becomes the stored
  // value and the dirty flag is cleared. Failures are only logged.
  void WriteFile(int64_t du, bool sync);

  FileSystem& fs_;
  const std::string root_;
  const std::string temp_dir_;
  const std::string cache_path_;
  std::atomic<int64_t>* const total_;
  const int threads_;

  mutable std::mutex stored_mu_;  // guards the stored value for Accuracy()
  int64_t stored_du_ = 0;
  std::string stored_accuracy_;
  bool dirty_ = false;  // checkpoint task only

  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;  // guarded by mu_
  bool closing_ = false;    // guarded by mu_
  bool fire_now_ = false;   // guarded by mu_: TEST_FireTimer
  bool idle_ = false;       // guarded by mu_: the task sleeps with nothing to do
  std::condition_variable idle_cv_;
  std::thread task_;
};

}  // namespace nolt::flatfs

#endif  // NOLT_STORES_FLATFS_DISK_USAGE_H_
