#include "tools/lock/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <sstream>

#include <nlohmann/json.hpp>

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

// Reads the lock file's record. A file larger than any record is not read
// (memory stays bounded); *out then holds filler that fails the decoding.
Error ReadRecord(FileSystem& fs, const std::string& abs, std::string* out) {
  out->clear();
  Fd fd;
  if (Error err = fs.Open(abs, O_RDONLY, 0, &fd)) return err;
  FileInfo info;
  if (Error err = fs.Stat(abs, &info)) return err;
  if (info.size > static_cast<int64_t>(kMaxRecord)) {
    out->assign(kMaxRecord + 1, ' ');
    return Error();
  }
  Error err = fs.Read(fd, out);
  (void)fd.Close();  // opened for reading: closing loses nothing
  return err;
}

// "open <abs>: <reason>" for a failed link of the lock file: the text that
// operators know from when the claim was a plain exclusive open.
Error AsOpenError(const Error& err, const std::string& abs) {
  const std::string& text = err.message();
  const size_t colon = text.rfind(": ");
  return Error::Wrap(err, Format("open %s: %s", abs,
                                 colon == std::string::npos ? text : text.substr(colon + 2)));
}

}  // namespace

bool ProcessRuns(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // Refused: it runs, under another user.
  return Is(PathError("kill", Format("%d", pid), errno), ErrPermission);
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
  if (ReadRecord(PosixFileSystem(), abs, &record)) return false;
  return IsStale(record, ProcessRuns);
}

Error lockCloser::Close() {
  std::call_once(once_, [this] {
    err_ = f_.Close();
    if (Error err = fs_.Remove(abs_)) err_ = err;
  });
  return err_;
}

Error ClaimExclusive(FileSystem& fs, const std::string& abs, std::string_view record, Fd* out) {
  const std::string dir = DirOf(abs);
  static std::atomic<uint64_t> claims{0};
  const std::string tmp = Format("%s.%d-%d.tmp", abs, static_cast<int64_t>(::getpid()),
                                 claims.fetch_add(1));
  Fd f;
  if (Error err = fs.CreateExclusive(tmp, 0666, &f)) {
    return Error::Wrap(FsCause(err, dir), Format("failed to create lock file %s %v", abs, err));
  }
  Error err = fs.Write(f, record);
  if (err) {
    err = Error::Wrap(err, err.message());  // its own text names the cause
  } else if (Error link_err = fs.Link(tmp, abs)) {
    if (Is(link_err, ErrLinksRefused)) {
      // No hard links here: the plain exclusive creation, filled at once.
      // A run killed in between leaves an empty lock file; the refusal
      // then says so and how to remove it.
      (void)f.Close();  // the private file goes below; nothing depends on it
      if (Error rm = fs.Remove(tmp)) {
        return Error::Wrap(FsCause(rm, dir), rm.message());
      }
      Fd g;
      if (Error create_err = fs.CreateExclusive(abs, 0666, &g)) {
        Error cause = Is(create_err, ErrExist)
                          ? Error::Wrap(create_err, "lock file appeared meanwhile: another "
                                                    "process took the lock")
                          : FsCause(create_err, dir);
        return Error::Wrap(cause, Format("failed to create lock file %s %v", abs, create_err));
      }
      if (Error write_err = fs.Write(g, record)) {
        (void)g.Close();  // the claim failed; what was written does not matter
        if (Error rm = fs.Remove(abs)) {
          return Error::Wrap(write_err, Format("%s; %v", write_err, rm));
        }
        return Error::Wrap(write_err, write_err.message());
      }
      *out = std::move(g);
      return Error();
    }
    // A failed link is reported as the failure to "open" the lock file: the
    // text operators know from when the claim was a plain exclusive open.
    // Keep the word; the link is that exclusive creation now.
    Error open_err = AsOpenError(link_err, abs);
    Error cause = Is(link_err, ErrExist) ? Error::Wrap(link_err, "lock file appeared meanwhile: "
                                                                 "another process took the lock")
                                         : FsCause(link_err, dir);
    err = Error::Wrap(cause, Format("failed to create lock file %s %v", abs, open_err));
  }
  if (Error rm = fs.Remove(tmp); rm && !err) {
    // The lock is taken but a second name of it stays behind; give the lock
    // back rather than leave a stray file that looks like a lock.
    err = Error::Wrap(FsCause(rm, dir), rm.message());
    if (Error rm_lock = fs.Remove(abs)) {
      err = Error::Wrap(err.Unwrap(), Format("%s; %v", err, rm_lock));
    }
  } else if (rm && err) {
    err = Error::Wrap(err.Unwrap(), Format("%s; %v", err, rm));
  }
  if (err) {
    (void)f.Close();  // the claim failed; nothing written through it matters
    return err;
  }
  *out = std::move(f);
  return Error();
}

Error lockPortable(FileSystem& fs, const ProcessAlive& alive, std::string_view path,
                   std::unique_ptr<lockCloser>* closer) {
  std::string abs;
  if (Error err = AbsPath(path, &abs)) {
    return Error::Wrap(err, Format("can't Lock file %q: can't find abs path: %v", path, err));
  }
  const std::string dir = DirOf(abs);
  DirLock guard;
  if (Error err = DirLock::Acquire(fs, dir, &guard)) {
    Error cause = Is(err, ErrNotExist) ? Error::Wrap(err, "no such directory: " + dir)
                                       : FsCause(err, dir);
    return Error::Wrap(cause, Format("failed to create lock file %s %v", abs, err));
  }
  FileInfo info;
  bool empty_file = false;
  if (!fs.Stat(abs, &info)) {
    empty_file = info.size == 0;
    if (!empty_file) {
      std::string record;
      Error read_err = ReadRecord(fs, abs, &record);
      if (!read_err && IsStale(record, alive)) {
        // A failed delete shows up in the claim below.
        (void)fs.Remove(abs);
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
  Fd fd;
  if (Error err = ClaimExclusive(fs, abs, record, &fd)) {
    if (empty_file && Is(err, ErrExist)) {
      return Error::Wrap(Error::Wrap(ErrNoOwner, Format("lock file is empty; %s", RemoveHint(abs))),
                         err.message());
    }
    return err;
  }
  *closer = std::make_unique<lockCloser>(fs, std::move(fd), abs);
  return Error();
}

Error Lock(std::string_view path, std::unique_ptr<Closer>* closer) {
  return Lock(PosixFileSystem(), path, closer);
}

Error Lock(FileSystem& fs, std::string_view path, std::unique_ptr<Closer>* closer) {
  std::unique_ptr<lockCloser> lc;
  if (Error err = lockPortable(fs, ProcessRuns, path, &lc)) return err;
  *closer = std::move(lc);
  return Error();
}

}  // namespace nolt::lock
