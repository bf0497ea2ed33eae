// Errors of system calls on files: "<op> <path>: <reason>" with the reason
// from errno, classified so that callers can test Is(err, ErrNotExist),
// Is(err, ErrNoSpace), ... without looking at the text or at errno. This is
// the one place where an errno value becomes a class; nothing outside
// src/base compares errno values. Stateless; safe for concurrent use.
#ifndef NOLT_BASE_OS_ERROR_H_
#define NOLT_BASE_OS_ERROR_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt {

// Classes of file-system failures; PathError and LinkError results wrap at
// most one of them. Only ErrNotExist means "missing": every other failure,
// classified or not, is a real failure.
extern const Error ErrNotExist;          // ENOENT: "file does not exist"
extern const Error ErrExist;             // EEXIST, ENOTEMPTY: "file already exists"
extern const Error ErrTooManyOpenFiles;  // EMFILE, ENFILE: "too many open files"
extern const Error ErrNoSpace;           // ENOSPC, EDQUOT: "no space left on device"
extern const Error ErrCrossDevice;       // EXDEV: "paths are on different file systems"
extern const Error ErrPermission;        // EACCES, EPERM (but see ErrLinksRefused): "permission denied"
extern const Error ErrReadOnly;          // EROFS: "read-only file system"
extern const Error ErrNotDir;            // ENOTDIR: "not a directory"
// A "link" refused by the file system itself (EPERM, EMLINK, EOPNOTSUPP,
// ENOSYS): the caller may fall back to copying. "hard links refused".
extern const Error ErrLinksRefused;
// Syncing a directory refused by a file system that cannot do it (EINVAL,
// EOPNOTSUPP, EBADF from fsync on a directory). Only SyncDirError gives it.
// "this file system cannot sync a directory".
extern const Error ErrDirSyncUnsupported;

// The failure of `op` ("open", "mkdir", "rename", ...) on `path` with the
// given errno value, e.g. "open /r/x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

// A failure that concerns two paths: "rename /a /b: <reason>". With op
// "link", a refusal of hard links is ErrLinksRefused rather than
// ErrPermission.
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum);

// A failed fsync of the directory `path`: "sync <path>: <reason>", with
// ErrDirSyncUnsupported for file systems that cannot sync a directory.
Error SyncDirError(std::string_view path, int errnum);

// The reason text of an errno value, first letter in lower case.
std::string ErrnoText(int errnum);

}  // namespace nolt

#endif  // NOLT_BASE_OS_ERROR_H_
