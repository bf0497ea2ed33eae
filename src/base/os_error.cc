#include "base/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace nolt {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrTooManyOpenFiles = Error::New("too many open files");

namespace {

Error Classified(int errnum, std::string text) {
  switch (errnum) {
    case ENOENT:
      return Error::Wrap(ErrNotExist, text);
    case EEXIST:
    case ENOTEMPTY:
      return Error::Wrap(ErrExist, text);
    case EMFILE:
    case ENFILE:
      return Error::Wrap(ErrTooManyOpenFiles, text);
    default:
      return Error::New(text);
  }
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof(buf));
  std::string text(msg);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 32);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Classified(errnum, std::move(text));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  std::string text;
  text.append(op).append(" ").append(from).append(" ").append(to).append(": ");
  text.append(ErrnoText(errnum));
  return Classified(errnum, std::move(text));
}

}  // namespace nolt
