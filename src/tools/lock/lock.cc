#include "tools/lock/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd_io.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "tools/lock/dir_lock.h"

namespace nolt::lock {

const Error ErrHeld = Error::New("lock held by a running process");
const Error ErrNoOwner = Error::New("lock file names no owner");

namespace {

// More than any record; a larger file is not a record and is never stale.
constexpr size_t kMaxRecord = 64 << 10;

Error AbsPath(std::string_view path, std::string* abs) {
  if (IsAbsPath(path)) {
    *abs = CleanPath(path);
    return Error();
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return PathError("getwd", ".", errno);
  *abs = JoinPath(buf, path);
  return Error();
}

std::string DirOf(const std::string& abs) {
  const size_t slash = abs.rfind('/');
  return slash == 0 ? "/" : abs.substr(0, slash);
}

// A cause in the operator's words, "<reason>: <path>", from a system
// error "<op> <file>: <reason>", which it keeps for Is(). The path is the
// one the operator can act on (the directory rather than a private name).
Error FsCause(const Error& err, std::string_view path) {
  const std::string& text = err.message();
  const size_t colon = text.rfind(": ");
  const std::string reason = colon == std::string::npos ? text : text.substr(colon + 2);
  return Error::Wrap(err, Format("%s: %s", reason, path));
}

std::string RemoveHint(std::string_view abs) {
  return Format("remove %s if no node or migration uses the repository", abs);
}

// Reads at most kMaxRecord + 1 bytes of the file.
Error ReadRecord(const std::string& abs, std::string* out) {
  const int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", abs, errno);
  out->clear();
  char buf[4096];
  Error err;
  while (out->size() <= kMaxRecord) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathError("read", abs, errno);
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);  // opened for reading: nothing to lose
  return err;
}

}  // namespace

bool ProcessRuns(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it runs, under another user
}

bool DecodeRecord(std::string_view content, pidLockMeta* meta) {
  if (content.size() > kMaxRecord) return false;
  nlohmann::ordered_json j;
  std::istringstream in{std::string(content)};
  try {
    in >> j;  // stops after the first value
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  for (auto& [key, value] : j.items()) {
    if (lower(key) != "ownerpid") continue;
    if (value.is_null()) continue;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      meta->OwnerPID = value.get<int64_t>();
    } else if (value.is_number_unsigned() && value.get<uint64_t>() <= INT64_MAX) {
      meta->OwnerPID = static_cast<int64_t>(value.get<uint64_t>());
    } else {
      return false;
    }
  }
  return true;
}

bool IsStale(std::string_view record, const ProcessAlive& alive) {
  pidLockMeta meta;
  if (!DecodeRecord(record, &meta)) return false;
  if (meta.OwnerPID == 0) return false;
  // An id that no process can have names no running owner.
  if (meta.OwnerPID < 0 || meta.OwnerPID > INT_MAX) return true;
  return !alive(meta.OwnerPID);
}

bool isStaleLock(const std::string& abs) {
  std::string record;
  if (ReadRecord(abs, &record)) return false;
  return IsStale(record, ProcessRuns);
}

Error lockCloser::Close() {
  std::call_once(once_, [this] {
    if (::close(f_) != 0) err_ = PathError("close", abs_, errno);
    if (::unlink(abs_.c_str()) != 0) err_ = PathError("remove", abs_, errno);
  });
  return err_;
}

Error ClaimExclusive(const std::string& abs, std::string_view record, int* fd) {
  *fd = -1;
  const std::string dir = DirOf(abs);
  static std::atomic<uint64_t> claims{0};
  const std::string tmp = Format("%s.%d-%d.tmp", abs, static_cast<int64_t>(::getpid()),
                                 claims.fetch_add(1));
  const int f = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
  if (f < 0) {
    Error err = PathError("open", tmp, errno);
    return Error::Wrap(FsCause(err, dir), Format("failed to create lock file %s %v", abs, err));
  }
  Error err = WriteAll(f, abs, record);
  if (err) {
    err = Error::Wrap(err, err.message());  // its own text names the cause
  } else if (::link(tmp.c_str(), abs.c_str()) != 0) {
    // Reported as the failure to "open" the lock file, the text operators
    // know from when the claim was a plain exclusive open; the link is that
    // exclusive creation now. Keep the word.
    Error link_err = PathError("open", abs, errno);
    Error cause = Is(link_err, ErrExist) ? Error::Wrap(link_err, "lock file appeared meanwhile: "
                                                                 "another process took the lock")
                                         : FsCause(link_err, dir);
    err = Error::Wrap(cause, Format("failed to create lock file %s %v", abs, link_err));
  }
  if (::unlink(tmp.c_str()) != 0 && !err) {
    // The lock is taken but a second name of it stays behind; give the lock
    // back rather than leave a stray file that looks like a lock.
    Error rm = PathError("remove", tmp, errno);
    err = Error::Wrap(FsCause(rm, dir), rm.message());
    if (::unlink(abs.c_str()) != 0) {
      err = Error::Wrap(err.Unwrap(), Format("%s; %v", err, PathError("remove", abs, errno)));
    }
  }
  if (err) {
    ::close(f);  // the claim failed; nothing written through it matters
    return err;
  }
  *fd = f;
  return Error();
}

Error lockPortable(std::string_view path, const ProcessAlive& alive,
                   std::unique_ptr<lockCloser>* closer) {
  std::string abs;
  if (Error err = AbsPath(path, &abs)) {
    return Error::Wrap(err, Format("can't Lock file %q: can't find abs path: %v", path, err));
  }
  const std::string dir = DirOf(abs);
  DirLock guard;
  if (Error err = DirLock::Acquire(dir, &guard)) {
    Error cause = Is(err, ErrNotExist) ? Error::Wrap(err, "no such directory: " + dir)
                                       : FsCause(err, dir);
    return Error::Wrap(cause, Format("failed to create lock file %s %v", abs, err));
  }
  struct stat st;
  bool empty_file = false;
  if (::stat(abs.c_str(), &st) == 0) {
    empty_file = st.st_size == 0;
    if (!empty_file) {
      std::string record;
      Error read_err = ReadRecord(abs, &record);
      if (!read_err && IsStale(record, alive)) {
        // A failed delete shows up in the claim below.
        (void)::unlink(abs.c_str());
      } else {
        Error cause;
        pidLockMeta meta;
        if (read_err) {
          cause = Error::Wrap(ErrNoOwner, Format("lock file cannot be read: %s", read_err));
        } else if (!DecodeRecord(record, &meta) || meta.OwnerPID == 0) {
          cause = Error::Wrap(ErrNoOwner,
                              Format("lock file holds no owner record; %s", RemoveHint(abs)));
        } else {
          cause = Error::Wrap(ErrHeld, Format("lock held by running process %d", meta.OwnerPID));
        }
        return Error::Wrap(cause, Format("can't Lock file %q: has non-zero size", path));
      }
    }
  }
  const std::string record =
      nlohmann::json({{"OwnerPID", static_cast<int64_t>(::getpid())}}).dump() + "\n";
  int fd = -1;
  if (Error err = ClaimExclusive(abs, record, &fd)) {
    if (empty_file && Is(err, ErrExist)) {
      return Error::Wrap(Error::Wrap(ErrNoOwner, Format("lock file is empty; %s", RemoveHint(abs))),
                         err.message());
    }
    return err;
  }
  *closer = std::make_unique<lockCloser>(fd, abs);
  return Error();
}

Error Lock(std::string_view path, std::unique_ptr<Closer>* closer) {
  std::unique_ptr<lockCloser> lc;
  if (Error err = lockPortable(path, &lc)) return err;
  *closer = std::move(lc);
  return Error();
}

}  // namespace nolt::lock
