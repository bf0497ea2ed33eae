#include "tools/stump/writer.h"

#include <cerrno>

#include <unistd.h>

#include "progress/progress.h"

namespace nolt::stump {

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
