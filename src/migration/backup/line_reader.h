// LineReader: reads a file line by line through a fixed 64 KiB buffer.
//
// A line ends at a line feed; a carriage return right before the line end
// is dropped; the last line may lack its line end. A line of 65536 bytes or
// more (before its line end) stops the reading with an error that names the
// file and the line's number and for which Is(err, ErrLineTooLong) holds. Memory
// stays at the buffer's size whatever the file's size. Not safe for
// concurrent use.
#ifndef NOLT_MIGRATION_BACKUP_LINE_READER_H_
#define NOLT_MIGRATION_BACKUP_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace nolt::migration {

// "backup file line too long".
extern const Error ErrLineTooLong;

class LineReader {
 public:
  static constexpr size_t kMaxLine = 65535;

  explicit LineReader(Fd* file) : file_(file), buf_(kMaxLine + 1) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, without its line end. False at the end of the file or
  // after a failure; err() tells them apart.
  bool Next(std::string* line);
  // The same, as a view into the buffer that stays valid until the next
  // call: no copy of the line.
  bool Next(std::string_view* line);
  // Empty at the end of the file; the read failure or the too-long line.
  Error err() const { return err_; }
  // The number of the line last returned by Next (the first line is 1).
  uint64_t line_number() const { return line_number_; }
  // The file offset at which the line last returned by Next starts
  // (counted from where the reading began).
  uint64_t line_offset() const { return line_offset_; }

 private:
  Fd* file_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  uint64_t line_number_ = 0;
  uint64_t base_ = 0;  // the file offset of buf_[0]
  uint64_t line_offset_ = 0;
  Error err_;
};

}  // namespace nolt::migration

#endif  // NOLT_MIGRATION_BACKUP_LINE_READER_H_
