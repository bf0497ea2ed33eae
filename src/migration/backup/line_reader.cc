/*
 * Serves lines out of one buffer whose unread bytes lie between start_ and end_. Each call looks
 * for a line feed there and, finding none, moves the partial line to the front and reads more.
 * Failure and end of file are remembered across calls.
 */
#include "migration/backup/line_reader.h"

#include <cstring>

#include "base/format.h"

namespace nolt::migration {

const Error ErrLineTooLong = Error::New("backup file line too long");

namespace {
void TakeLine(const char* begin, const char* end, std::string_view* line) {
  if (end > begin && end[-1] == '\r') end--;
  *line = std::string_view(begin, static_cast<size_t>(end - begin));
}
}  // namespace

bool LineReader::Next(std::string* line) {
  std::string_view view;
  if (!Next(&view)) return false;
  line->assign(view);
  return true;
}

bool LineReader::Next(std::string_view* line) {
  for (;;) {
    if (err_) return false;
    const char* begin = buf_.data() + start_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (nl != nullptr) {
      TakeLine(begin, nl, line);
      line_number_++;
      line_offset_ = base_ + start_;
      start_ = static_cast<size_t>(nl - buf_.data()) + 1;
      return true;
    }
    if (eof_) {
      if (start_ == end_) return false;
      TakeLine(begin, buf_.data() + end_, line);
      line_number_++;
      line_offset_ = base_ + start_;
      start_ = end_;
      return true;
    }
    // A full buffer without a line feed leaves no room to read: 65535 bytes plus a line feed still
    // fit, 65536 bytes do not.
    if (end_ - start_ == buf_.size()) {
      err_ = Errorf("%s: line %d is longer than %d bytes: %w", file_->path(), line_number_ + 1,
                    kMaxLine, ErrLineTooLong);
      return false;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), begin, end_ - start_);
      // Moving base_ along keeps base_ + start_ at the same file offset.
      base_ += start_;
      end_ -= start_;
      start_ = 0;
    }
    size_t got = 0;
    err_ = file_->Read(buf_.data() + end_, buf_.size() - end_, &got);
    if (got == 0 && !err_) eof_ = true;
    end_ += got;
  }
}

}  // namespace nolt::migration
