/*
 * Builds the errors for failed file system calls: a readable text and, for known errno values, a
 * wrapped sentinel that callers can test for. The three public builders compose the text, then
 * hand it to Classified with a Kind that says which operation failed. That Kind matters because
 * the same errno can mean different things for a hard link, a directory sync or another call.
 */
#include "base/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace nolt {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrTooManyOpenFiles = Error::New("too many open files");
const Error ErrNoSpace = Error::New("no space left on device");
const Error ErrCrossDevice = Error::New("paths are on different file systems");
const Error ErrPermission = Error::New("permission denied");
const Error ErrReadOnly = Error::New("read-only file system");
const Error ErrNotDir = Error::New("not a directory");
const Error ErrLinksRefused = Error::New("hard links refused");
const Error ErrDirSyncUnsupported = Error::New("this file system cannot sync a directory");

namespace {

enum class Kind { kPlain, kLink, kSyncDir };

// The one mapping from errno to a class.
Error Classified(Kind kind, int errnum, std::string text) {
  // This must run before the switch, which would turn EPERM into ErrPermission. EACCES is left out
  // on purpose of the test, so a link that fails with it still ends as ErrPermission.
  if (kind == Kind::kLink &&
      (errnum == EPERM || errnum == EMLINK || errnum == EOPNOTSUPP || errnum == ENOSYS)) {
    return Error::Wrap(ErrLinksRefused, text);
  }
  if (kind == Kind::kSyncDir && (errnum == EINVAL || errnum == EOPNOTSUPP || errnum == EBADF)) {
    return Error::Wrap(ErrDirSyncUnsupported, text);
  }
  switch (errnum) {
    case ENOENT:
      return Error::Wrap(ErrNotExist, text);
    case EEXIST:
    case ENOTEMPTY:
      return Error::Wrap(ErrExist, text);
    case EMFILE:
    case ENFILE:
      return Error::Wrap(ErrTooManyOpenFiles, text);
    case ENOSPC:
    case EDQUOT:
      return Error::Wrap(ErrNoSpace, text);
    case EXDEV:
      return Error::Wrap(ErrCrossDevice, text);
    case EACCES:
    case EPERM:
      return Error::Wrap(ErrPermission, text);
    case EROFS:
      return Error::Wrap(ErrReadOnly, text);
    case ENOTDIR:
      return Error::Wrap(ErrNotDir, text);
    // An unlisted errno, such as EIO, keeps its text but wraps no class, so it matches none of the
    // sentinels.
    default:
      return Error::New(text);
  }
}

std::string Text(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 32);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return text;
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof(buf));
  // Copied at once because msg may point into buf, which dies on return.
  std::string text(msg);
  // A second capital marks an acronym, which stays as it is: "No such file" becomes "no such
  // file", but "RFS specific error" is unchanged.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Classified(Kind::kPlain, errnum, Text(op, path, errnum));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  std::string text;
  text.append(op).append(" ").append(from).append(" ").append(to).append(": ");
  text.append(ErrnoText(errnum));
  // Only the exact op "link" selects the hard-link rules; a "rename" failing with EPERM gives
  // ErrPermission.
  return Classified(op == "link" ? Kind::kLink : Kind::kPlain, errnum, std::move(text));
}

Error SyncDirError(std::string_view path, int errnum) {
  return Classified(Kind::kSyncDir, errnum, Text("sync", path, errnum));
}

}  // namespace nolt
