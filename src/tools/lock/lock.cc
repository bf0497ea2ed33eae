#include "tools/lock/lock.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fd_io.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"

namespace nolt::lock {

namespace {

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

// Decodes the first JSON value of the file into a record; false when it
// is not JSON or its OwnerPID is not an integer. Field names match without
// regard to case, other fields are ignored.
bool DecodeMeta(std::istream& in, pidLockMeta* meta) {
  nlohmann::ordered_json j;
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

}  // namespace

Error lockCloser::Close() {
  std::call_once(once_, [this] {
    if (::close(f_) != 0) err_ = PathError("close", abs_, errno);
    if (::unlink(abs_.c_str()) != 0) err_ = PathError("remove", abs_, errno);
  });
  return err_;
}

bool isStaleLock(const std::string& abs) {
  std::ifstream in(abs, std::ios::binary);
  if (!in) return false;
  pidLockMeta meta;
  if (!DecodeMeta(in, &meta)) return false;
  if (meta.OwnerPID == 0) return false;
  // An id that no process can have names no running owner.
  if (meta.OwnerPID < 0 || meta.OwnerPID > INT_MAX) return true;
  // Signal 0 probes without disturbing the process; EPERM means it runs
  // under another user.
  if (::kill(static_cast<pid_t>(meta.OwnerPID), 0) == 0) return false;
  return errno != EPERM;
}

Error lockPortable(std::string_view path, std::unique_ptr<lockCloser>* closer) {
  std::string abs;
  if (Error err = AbsPath(path, &abs)) {
    return Errorf("can't Lock file %q: can't find abs path: %v", path, err);
  }
  struct stat st;
  if (::stat(abs.c_str(), &st) == 0 && st.st_size > 0) {
    if (!isStaleLock(abs)) return Errorf("can't Lock file %q: has non-zero size", path);
    // A failed delete shows up in the exclusive creation below.
    ::unlink(abs.c_str());
  }
  // The record goes into a private file that is then linked to the lock's
  // name: the link is the exclusive creation, and the lock file never exists
  // empty. Created empty and filled afterwards, a run killed in between
  // would leave a file that blocks every later run.
  static std::atomic<uint64_t> claims{0};
  const std::string tmp = Format("%s.%d-%d.tmp", abs, static_cast<int64_t>(::getpid()),
                                 claims.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Errorf("failed to create lock file %s %v", abs, PathError("open", tmp, errno));
  }
  nlohmann::json meta = {{"OwnerPID", static_cast<int64_t>(::getpid())}};
  Error err = WriteAll(fd, abs, meta.dump() + "\n");
  if (!err && ::link(tmp.c_str(), abs.c_str()) != 0) {
    err = Errorf("failed to create lock file %s %v", abs, PathError("open", abs, errno));
  }
  ::unlink(tmp.c_str());
  if (err) {
    ::close(fd);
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
