// Fd: an open file descriptor owned by one holder, together with the path it
// was opened by (for the text of every error about it).
//
// Move-only. Close() reports the outcome of closing; the destructor closes
// too but drops that outcome, so a writer that cares (every writer does)
// calls Close(). The whole-transfer helpers are members, so a descriptor,
// its path and the data can never be passed in the wrong order. Errors are
// PathError("read"/"write"/"sync"/"close", path, errno), classified by
// base/os_error.
//
// Not safe for concurrent use: one Fd belongs to one thread at a time.
#ifndef NOLT_BASE_FD_H_
#define NOLT_BASE_FD_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt {

class Fd {
 public:
  // Holds nothing.
  Fd() = default;
  // Takes ownership of `fd` (a negative value holds nothing).
  Fd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Fd();
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;  // closes what this held, dropping the outcome
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  bool is_open() const { return fd_ >= 0; }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `data` at the current offset, continuing short writes
  // and interrupted calls. On failure an unknown prefix of `data` may have
  // been written.
  Error WriteAll(std::string_view data);

  // Reads from the current offset to the end of the file into *out,
  // replacing what it held. On failure *out is empty.
  Error ReadAll(std::string* out);

  // Reads up to `n` bytes; *got is 0 at the end of the file, and 0 on
  // failure.
  Error Read(char* buf, size_t n, size_t* got);

  // Makes the written data durable, with the metadata needed to read it
  // back (fdatasync). The file's name is not covered: sync its directory.
  Error Sync();

  // Closes now and reports the outcome; closing nothing succeeds. Holds
  // nothing afterwards, whatever the outcome.
  Error Close();

  // Gives up ownership without closing; returns the descriptor (or -1).
  int Release();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace nolt

#endif  // NOLT_BASE_FD_H_
