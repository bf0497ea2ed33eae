// BufferedWriter: collects small writes in a fixed buffer in front of a
// file (an Fd) and writes it out when it is full or on Flush.
//
// The first failure sticks: later writes and flushes return it without
// touching the file, so a caller may check only the final Flush. Not safe
// for concurrent use.
#ifndef NOLT_MIGRATION_BACKUP_BUFFERED_WRITER_H_
#define NOLT_MIGRATION_BACKUP_BUFFERED_WRITER_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace nolt::migration {

class BufferedWriter {
 public:
  BufferedWriter(Fd* file, size_t size) : file_(file), size_(size) { buf_.reserve(size); }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Error Write(std::string_view data);
  Error Flush();
  Error error() const { return err_; }
  size_t buffered() const { return buf_.size(); }

 private:
  Fd* file_;
  size_t size_;
  std::vector<char> buf_;
  Error err_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_BACKUP_BUFFERED_WRITER_H_
