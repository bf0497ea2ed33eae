/*
 * Serves strings, lines, exact lengths and the rest of the input from one fixed buffer, whose
 * unread bytes lie between r_ and w_. The read methods take from that range first and call Fill
 * when it does not satisfy them. Fill keeps the source's error in err_, so bytes that arrived
 * before the error are still delivered, and it appends what it receives to consumed_, whose size
 * is held against limit_.
 */
#include "gitnode/reader.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace nolt::gitnode {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrObjectTooLarge = Error::New("git object too large");

Error BytesReader::Read(char* buf, size_t cap, size_t* n) {
  if (data_.empty()) {
    *n = 0;
    return ErrEOF;
  }
  *n = std::min(cap, data_.size());
  std::memcpy(buf, data_.data(), *n);
  data_.remove_prefix(*n);
  return Error();
}

// Adds nothing when the buffer is full of unread bytes, so callers must make room first or they
// would loop without progress.
void BufReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_, buf_ + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  // A source may hand out nothing a few times before it has data.
  for (int tries = 0; tries < 100 && w_ < kSize && err_.ok(); tries++) {
    if (consumed_.size() >= limit_) {
      err_ = Errorf("%w: more than %d bytes", ErrObjectTooLarge, limit_);
      return;
    }
    size_t n = 0;
    Error err = src_->Read(buf_ + w_, std::min(kSize - w_, limit_ - consumed_.size()), &n);
    consumed_.append(buf_ + w_, n);
    w_ += n;
    // Stored after the bytes are counted, since a source may return data and an error together.
    if (err) err_ = err;
    if (n > 0) return;
  }
  // Without this error the callers' loops would spin forever on a source that stays silent.
  if (err_.ok() && w_ < kSize) err_ = Error::New("multiple Read calls return no data or error");
}

Error BufReader::ReadString(char delim, std::string* out) {
  out->clear();
  for (;;) {
    const char* p = static_cast<const char*>(std::memchr(buf_ + r_, delim, buffered()));
    if (p != nullptr) {
      const size_t n = static_cast<size_t>(p - (buf_ + r_)) + 1;
      out->append(buf_ + r_, n);
      r_ += n;
      return Error();
    }
    // Emptying the buffer into *out lets the result grow beyond kSize.
    out->append(buf_ + r_, buffered());
    r_ = w_;
    if (err_) return err_;
    Fill();
  }
}

Error BufReader::ReadLine(std::string* out) {
  out->clear();
  // Look for "\n" in what is buffered, filling until the buffer is full.
  size_t scanned = 0;
  // The count in scanned is relative to r_, so it stays valid when Fill moves the unread bytes to
  // the front.
  for (;;) {
    const char* p =
        static_cast<const char*>(std::memchr(buf_ + r_ + scanned, '\n', buffered() - scanned));
    if (p != nullptr) {
      size_t n = static_cast<size_t>(p - (buf_ + r_));
      const size_t take = n + 1;
      if (n > 0 && buf_[r_ + n - 1] == '\r') n--;
      out->assign(buf_ + r_, n);
      r_ += take;
      return Error();
    }
    scanned = buffered();
    if (err_) {
      // A last line without "\n" is a success; the error follows on the next call, when nothing is
      // left.
      if (buffered() == 0) return err_;
      out->assign(buf_ + r_, buffered());
      r_ = w_;
      return Error();
    }
    // A line of 5000 bytes comes back as 4096 and then 904, or as 4095 and 905 if byte 4096 is
    // "\r".
    if (buffered() >= kSize) {
      // A piece of a long line. A "\r" at its end is kept back, so that a
      // "\r\n" split by the buffer is still one line break.
      size_t n = kSize;
      if (buf_[r_ + n - 1] == '\r') n--;
      out->assign(buf_ + r_, n);
      r_ += n;
      return Error();
    }
    Fill();
  }
}

// A length of 0 succeeds without touching the source, even after an error.
Error BufReader::ReadFull(char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    if (buffered() == 0) {
      if (err_) return got == 0 ? (err_ == ErrEOF ? ErrEOF : err_)
                                : (err_ == ErrEOF ? ErrUnexpectedEOF : err_);
      Fill();
      continue;
    }
    const size_t n = std::min(len - got, buffered());
    std::memcpy(buf + got, buf_ + r_, n);
    r_ += n;
    got += n;
  }
  return Error();
}

Error BufReader::ReadAll(std::string* out) {
  out->clear();
  for (;;) {
    out->append(buf_ + r_, buffered());
    r_ = w_;
    // Here the end of the input is the normal way to finish; on another error *out keeps what was
    // read.
    if (err_) return err_ == ErrEOF ? Error() : err_;
    Fill();
  }
}

}  // namespace nolt::gitnode
