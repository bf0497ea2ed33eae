#include "stores/flatfs/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"

namespace nolt::flatfs {

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> elems;
  size_t dotdot = 0;  // leading ".." elements of a relative path
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (elems.size() > dotdot) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        dotdot++;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (size_t i = 0; i < elems.size(); i++) {
    if (i > 0) out.push_back('/');
    out.append(elems[i]);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// A single element that cleaning leaves alone.
bool PlainName(std::string_view b) {
  if (b.empty() || b == "." || b == "..") return false;
  return b.find('/') == std::string_view::npos;
}

bool CleanAlready(std::string_view a) {
  return !a.empty() && CleanPath(a) == a;
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  if (PlainName(b) && CleanAlready(a)) {
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    if (out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
  }
  std::string joined;
  joined.append(a);
  if (!a.empty() && !b.empty()) joined.push_back('/');
  joined.append(b);
  if (joined.empty()) return "";
  return CleanPath(joined);
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error ReadAll(int fd, std::string_view path, std::string* out) {
  out->clear();
  struct stat st;
  size_t want = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) want = static_cast<size_t>(st.st_size);
  // Read straight into the result; one extra byte detects a file that grew.
  size_t have = 0;
  out->resize(want + 1);
  for (;;) {
    if (have == out->size()) out->resize(out->size() * 2);
    ssize_t n = ::read(fd, out->data() + have, out->size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      out->clear();
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out->resize(have);
  return Error();
}

Error ReadWholeFile(const std::string& path, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return PathError("open", path, errno);
  return ReadAll(fd.get(), path, out);
}

Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return PathError("open", dir, errno);
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    // Some file systems cannot sync a directory; that must not fail a write.
    if (e == EINVAL || e == ENOTSUP || e == EROFS || e == EBADF) return Error();
    return PathError("sync", dir, e);
  }
  return Error();
}

}  // namespace nolt::flatfs
