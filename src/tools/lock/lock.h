// A lock file that records its owner's process id, claimed by exclusive
// creation. A file left by a process that no longer runs is stale and is
// replaced; no operating-system file locking is involved.
//
// The file holds one JSON object and a newline: {"OwnerPID":1234}.
// Exclusion between processes rests on the exclusive creation; within one
// process nothing guards a second claim. A lockCloser is safe to close from
// several threads; the release runs once.
#ifndef NOLT_TOOLS_LOCK_LOCK_H_
#define NOLT_TOOLS_LOCK_LOCK_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::lock {

// A held lock; Close releases it.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// The handle of a claimed lock file. Close (or the destructor) closes the
// file and deletes it, once; every Close returns that outcome.
class lockCloser : public Closer {
 public:
  lockCloser(int f, std::string abs) : f_(f), abs_(std::move(abs)) {}
  ~lockCloser() override {
    (void)Close();  // a caller who wants the outcome calls Close() first
  }
  lockCloser(const lockCloser&) = delete;
  lockCloser& operator=(const lockCloser&) = delete;

  Error Close() override;
  const std::string& path() const { return abs_; }

 private:
  const int f_;             // the open lock file
  const std::string abs_;   // its absolute path
  std::once_flag once_;
  Error err_;
};

// The record in the file.
struct pidLockMeta {
  int64_t OwnerPID = 0;
};

// Claims the lock file at `path` for this process.
Error Lock(std::string_view path, std::unique_ptr<Closer>* closer);

// The steps of Lock; exposed for tests.
Error lockPortable(std::string_view path, std::unique_ptr<lockCloser>* closer);
// Whether the file at `abs` names an owner process that no longer runs. A
// file that cannot be read or decoded, or names owner 0, is not stale.
bool isStaleLock(const std::string& abs);

}  // namespace nolt::lock

#endif  // NOLT_TOOLS_LOCK_LOCK_H_
