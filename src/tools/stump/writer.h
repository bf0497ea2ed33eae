// Writer: where console log lines go. Each Write is one whole line, and a
// file-descriptor writer hands it to the system in one write call so that
// lines of concurrent tasks are never cut into each other.
#ifndef NOLT_TOOLS_STUMP_WRITER_H_
#define NOLT_TOOLS_STUMP_WRITER_H_

#include <string_view>

namespace nolt::stump {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `line` whole; write failures are ignored (there is nowhere left
  // to report them). Must be safe for concurrent use.
  virtual void Write(std::string_view line) = 0;
};

// Writers over the process's standard output and standard error.
Writer* Stdout();
Writer* Stderr();

// A writer over a file descriptor that it does not own.
class FdWriter : public Writer {
 public:
  explicit constexpr FdWriter(int fd) : fd_(fd) {}
  // A failed write of standard output is reported once on standard error.
  void Write(std::string_view line) override;

 private:
  void ReportLost(int errnum);
  const int fd_;
};

}  // namespace nolt::stump

#endif  // NOLT_TOOLS_STUMP_WRITER_H_
