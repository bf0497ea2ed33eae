#include "tools/stump/writer.h"

#include <atomic>
#include <cerrno>
#include <string>

#include <unistd.h>

#include "base/os_error.h"
#include "progress/progress.h"

namespace nolt::stump {

void FdWriter::ReportLost(int errnum) {
  // A closed standard output (a pager that quit, a full disk) must not
  // stop a migration half-way: say so once on standard error, then carry
  // on without the lines.
  static std::atomic<bool> reported{false};
  if (fd_ != STDOUT_FILENO || reported.exchange(true)) return;
  const std::string text = "writing to standard output failed: " + ErrnoText(errnum) +
                           "; the run goes on, its further output lines are lost\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

void FdWriter::Write(std::string_view line) {
  // The terminal's status line, if any, steps aside for this line.
  progress::OutputGuard guard;
  // One call in the normal case; the loop only finishes a write that the
  // system cut short (a full pipe, a signal).
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ReportLost(errno);
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {
// Constant-initialised, so that they exist before any other static
// initialiser can print.
constinit FdWriter stdout_writer(STDOUT_FILENO);
constinit FdWriter stderr_writer(STDERR_FILENO);
}  // namespace

Writer* Stdout() { return &stdout_writer; }

Writer* Stderr() { return &stderr_writer; }

}  // namespace nolt::stump
