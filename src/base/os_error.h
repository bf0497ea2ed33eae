// Errors of system calls on files: "<op> <path>: <reason>" with the reason
// from errno, classified so that callers can test Is(err, ErrNotExist),
// Is(err, ErrExist) or Is(err, ErrTooManyOpenFiles) without looking at the
// text. Stateless; safe for concurrent use.
#ifndef NOLT_BASE_OS_ERROR_H_
#define NOLT_BASE_OS_ERROR_H_

#include <string_view>

#include "base/error.h"

namespace nolt {

// Classes of file-system failures (texts "file does not exist", "file
// already exists", "too many open files"); PathError results wrap them.
extern const Error ErrNotExist;
extern const Error ErrExist;
extern const Error ErrTooManyOpenFiles;

// The failure of `op` ("open", "mkdir", "rename", ...) on `path` with the
// given errno value, e.g. "open /r/x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

// A failure that concerns two paths: "rename /a /b: <reason>".
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum);

// The reason text of an errno value, first letter in lower case.
std::string ErrnoText(int errnum);

}  // namespace nolt

#endif  // NOLT_BASE_OS_ERROR_H_
