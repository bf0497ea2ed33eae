/*
 * Gathers small writes into pieces of the buffer's size; a remainder stays in memory until Flush.
 */
#include "migration/backup/buffered_writer.h"

namespace nolt::migration {

Error BufferedWriter::Write(std::string_view data) {
  while (!err_ && !data.empty()) {
    const size_t room = size_ - buf_.size();
    if (buf_.empty() && data.size() >= size_) {
      // Large writes skip the buffer.
      err_ = file_->WriteAll(data);
      return err_;
    }
    // With size 8 and 5 bytes held, a write of 12 adds 3, flushes, then sends the other 9
    // directly.
    const size_t n = data.size() < room ? data.size() : room;
    buf_.insert(buf_.end(), data.begin(), data.begin() + n);
    data.remove_prefix(n);
    if (buf_.size() == size_) (void)Flush();  // a failure sticks in err_, returned below
  }
  return err_;
}

Error BufferedWriter::Flush() {
  if (err_ || buf_.empty()) return err_;
  err_ = file_->WriteAll(std::string_view(buf_.data(), buf_.size()));
  if (!err_) buf_.clear();
  return err_;
}

}  // namespace nolt::migration
