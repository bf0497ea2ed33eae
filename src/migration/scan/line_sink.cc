#include "migration/scan/line_sink.h"

namespace nolt::migration {

void LineSink::Add(std::string_view key) {
  lines_.sample.AddText(key);
  if (shared_->listed != nullptr && shared_->listed->Contains(key)) {
    lines_.listed++;
    return;
  }
  buf_.append(key);
  buf_.push_back('\n');
  lines_.appended++;
  if (buf_.size() >= kPiece) Flush();
}

void LineSink::Flush() {
  if (buf_.empty()) return;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    // A failure sticks in the writer; the caller checks its final Flush.
    (void)shared_->writer->Write(buf_);
  }
  buf_.clear();
}

}  // namespace nolt::migration
