#include "base/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nolt {

void Fatal(std::string_view message) {
  std::string line = "fatal error: ";
  line.append(message);
  line.push_back('\n');
  // One write, so that a concurrent logger cannot split the line.
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
  std::_Exit(2);
}

}  // namespace nolt
