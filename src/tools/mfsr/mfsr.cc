#include "tools/mfsr/mfsr.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd_io.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace nolt::mfsr {

const Error ErrVersionFileNotFound = Error::New("no version file in repo");

Error VersionFileNotFound(std::string_view repo) {
  return Error::Wrap(ErrVersionFileNotFound, Format("no version file in repo at %s", repo));
}

namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error ReadWhole(const std::string& path, std::string* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  return ReadAll(fd.get(), path, out);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t r = 0;
    const size_t n = DecodeRune(s, start, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last rune.
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      begin--;
    }
    uint32_t r = 0;
    const size_t n = DecodeRune(s, begin, &r);
    if (n != end - begin || !IsSpaceRune(r)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string RepoPath::VersionFile() const { return JoinPath(path_, "version"); }

Error RepoPath::Version(std::string* version) const {
  if (path_.empty()) return Errorf("invalid repo path \"%s\"", path_);
  const std::string file = VersionFile();
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return VersionFileNotFound(path_);
  // Other status failures show up in the read.
  std::string content;
  if (Error err = ReadWhole(file, &content)) return err;
  *version = std::string(TrimSpace(content));
  return Error();
}

Error RepoPath::CheckVersion(std::string_view expected) const {
  std::string actual;
  if (Error err = Version(&actual)) return err;
  if (actual == expected) return Error();
  return Errorf("versions differ (expected: %s, actual:%s)", expected, actual);
}

Error RepoPath::WriteVersion(std::string_view version) const {
  const std::string file = VersionFile();
  const std::string dir = JoinPath(path_, ".");
  const std::string tmp = JoinPath(path_, Format(".version-%d.tmp", ::getpid()));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return PathError("open", tmp, errno);
  std::string content(version);
  content.push_back('\n');
  Error err = WriteAll(fd.get(), tmp, content);
  if (!err && ::fsync(fd.get()) != 0) err = PathError("sync", tmp, errno);
  if (!err && fd.Close() != 0) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) {
    err = LinkError("rename", tmp, file, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Makes the rename itself durable.
  Fd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return PathError("open", dir, errno);
  if (::fsync(dirfd.get()) != 0) return PathError("sync", dir, errno);
  return Error();
}

}  // namespace nolt::mfsr
