// Byte sources for the git object parser: the Reader interface, a reader
// over bytes in memory, and BufReader, which reads through a fixed buffer
// of 4096 bytes. The buffer size is visible in the result: a line longer
// than the buffer comes back as several consecutive lines, which is how
// stored git objects have always been read.
//
// Not safe for concurrent use; each parse owns its readers.
#ifndef NOLT_GITNODE_READER_H_
#define NOLT_GITNODE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::gitnode {

// The end of the input ("EOF").
extern const Error ErrEOF;
// The input ended inside a fixed-size item ("unexpected EOF").
extern const Error ErrUnexpectedEOF;
// An object larger than its reader allows ("git object too large").
extern const Error ErrObjectTooLarge;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `cap` bytes into `buf` and stores the count in `*n`. At the
  // end of the input returns ErrEOF with *n == 0.
  virtual Error Read(char* buf, size_t cap, size_t* n) = 0;
};

// Reads bytes held in memory; they must outlive the reader.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Error Read(char* buf, size_t cap, size_t* n) override;

 private:
  std::string_view data_;
};

class BufReader {
 public:
  static constexpr size_t kSize = 4096;

  // Reads no more than `limit` bytes from `src`: beyond that the reader
  // fails with ErrObjectTooLarge, so that a stream that never ends cannot
  // exhaust memory.
  explicit BufReader(Reader* src, size_t limit = SIZE_MAX) : src_(src), limit_(limit) {}
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // Reads up to and including `delim` into `*out`. If the input ends first,
  // `*out` holds what was read and the error is ErrEOF (or the source's).
  Error ReadString(char delim, std::string* out);

  // Reads one line without its "\n" or "\r\n". A line that does not fit
  // the buffer is returned in pieces of at most kSize bytes. At the end of
  // the input (nothing left) returns ErrEOF.
  Error ReadLine(std::string* out);

  // Fills `len` bytes exactly. Nothing left: ErrEOF; some but not all:
  // ErrUnexpectedEOF.
  Error ReadFull(char* buf, size_t len);

  // Everything that is left.
  Error ReadAll(std::string* out);

  // Every byte taken from the source so far.
  const std::string& consumed() const { return consumed_; }

 private:
  size_t buffered() const { return w_ - r_; }
  // Moves unread bytes to the front and reads once more from the source.
  void Fill();

  Reader* src_;
  const size_t limit_;
  char buf_[kSize];
  size_t r_ = 0, w_ = 0;
  Error err_;  // sticky error of the source, reported once the buffer is empty
  std::string consumed_;
};

}  // namespace nolt::gitnode

#endif  // NOLT_GITNODE_READER_H_
