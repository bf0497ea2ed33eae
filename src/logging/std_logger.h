// The plain standard-error logger used by the logging datastore: each line
// goes out in one write, preceded by the local date and time
// ("2006/01/02 15:04:05 "). Safe for concurrent use; lines never interleave.
#ifndef NOLT_LOGGING_STD_LOGGER_H_
#define NOLT_LOGGING_STD_LOGGER_H_

#include <string_view>

namespace nolt::logging {

// Writes the time stamp, `line` and a line feed to standard error.
void StdPrint(std::string_view line);

}  // namespace nolt::logging

#endif  // NOLT_LOGGING_STD_LOGGER_H_
