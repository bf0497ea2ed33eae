// Whole reads and writes on an open file descriptor, continuing short
// transfers and interrupted calls. Failures carry the path, as
// PathError("read"/"write", path, errno) does. Stateless.
#ifndef NOLT_BASE_FD_IO_H_
#define NOLT_BASE_FD_IO_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt {

// Writes all of `data` to `fd`.
Error WriteAll(int fd, std::string_view path, std::string_view data);

// Reads `fd` to its end into `out` (replacing what was there).
Error ReadAll(int fd, std::string_view path, std::string* out);

}  // namespace nolt

#endif  // NOLT_BASE_FD_IO_H_
