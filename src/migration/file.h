// File: an open file descriptor that is closed when the owner goes away.
//
// The backup file is written and read through this handle; Close reports
// the outcome of closing, the destructor drops it. Not safe for concurrent
// use.
#ifndef NOLT_MIGRATION_FILE_H_
#define NOLT_MIGRATION_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::migration {

class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `data`; short writes are continued.
  Error Write(std::string_view data);
  // Reads up to `n` bytes; 0 at the end of the file.
  Error Read(char* buf, size_t n, size_t* got);
  // Makes the written data durable.
  Error Sync();
  Error Close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_FILE_H_
