// Fatal: the one exit for programming errors that correct input can never
// reach (a malformed raw key, an unknown query operator). Prints the
// message on standard error and ends the process with status 2.
#ifndef NOLT_BASE_FATAL_H_
#define NOLT_BASE_FATAL_H_

#include <string_view>

namespace nolt {

[[noreturn]] void Fatal(std::string_view message);

}  // namespace nolt

#endif  // NOLT_BASE_FATAL_H_
