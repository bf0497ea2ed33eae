#include "tools/lock/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/strconv.h"
#include "tools/lock/dir_lock.h"

namespace nolt::lock {

const Error ErrHeld = Error::New("lock held by a running process");
const Error ErrNoOwner = Error::New("lock file names no owner");

namespace {

// More than any record; a larger file is not a record and is never stale.
constexpr size_t kMaxRecord = 64 << 10;

// The claim syncs the lock's directory through SyncDirIfSupported: one that
// cannot be synced at all is no reason to refuse the lock, since a name lost
// to a power cut there is a lock given back, and a lock that survives
// without its record is judged stale by its age after the reboot.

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

// The refusal of a claim whose exclusive creation of `abs` failed with
// `err` (shown as `shown`): another process that took the lock meanwhile,
// or the directory's trouble in the operator's words.
Error LostCreation(const Error& err, const Error& shown, const std::string& abs,
                   const std::string& dir) {
  Error cause = Is(err, ErrExist) ? Error::Wrap(err, "lock file appeared meanwhile: another "
                                                     "process took the lock")
                                  : FsCause(err, dir);
  return Error::Wrap(cause, Format("failed to create lock file %s %v", abs, shown));
}

// An unsigned decimal number that is all of `text`.
std::optional<uint64_t> ParseTicks(std::string_view text) {
  uint64_t v = 0;
  if (ParseUint(text, UINT64_MAX, &v)) return std::nullopt;
  return v;
}

// Field 22 of /proc/<pid>/stat. The second field, the command name in
// parentheses, may hold spaces and parentheses itself, so counting starts
// after its last ')'.
std::optional<uint64_t> StartTicks(FileSystem& fs, int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  std::string stat;
  if (ReadFile(fs, Format("/proc/%d/stat", pid), &stat)) return std::nullopt;
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(paren + 1));
  std::string field;
  for (int i = 3; i <= 22; i++) {
    if (!(in >> field)) return std::nullopt;
  }
  return ParseTicks(field);
}

std::string BootId(FileSystem& fs) {
  std::string id;
  if (ReadFile(fs, "/proc/sys/kernel/random/boot_id", &id)) return "";
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::optional<int64_t> BootTime(FileSystem& fs) {
  std::string stat;
  if (ReadFile(fs, "/proc/stat", &stat)) return std::nullopt;
  std::istringstream in(stat);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    const std::optional<uint64_t> v = ParseTicks(line.substr(6));
    if (!v || *v > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(*v);
  }
  return std::nullopt;
}

// The boot time is computed by the kernel from the uptime and the clock and
// may move by a second between reads; a lock written in the first moments
// of a boot must not pass for one of the boot before.
constexpr int64_t kBootSlackSeconds = 2;

bool WrittenBeforeBoot(int64_t mtime_ns, const Machine& m) {
  if (!m.boot_time) return false;
  const std::optional<int64_t> boot = m.boot_time();
  if (!boot) return false;
  // Floor division: mtimes before 1970 stay before.
  const int64_t sec = mtime_ns >= 0 ? mtime_ns / 1000000000 : -((-mtime_ns + 999999999) / 1000000000);
  return sec < *boot - kBootSlackSeconds;
}

// "<abs>.<pid>-<n>.tmp": the private file of this process's n-th claim.
std::string NextPrivateName(const std::string& abs) {
  static std::atomic<uint64_t> claims{0};
  return Format("%s.%d-%d.tmp", abs, static_cast<int64_t>(::getpid()), claims.fetch_add(1));
}

// Whether `name` is a private file of the lock file named `base`, exactly
// "<base>.<digits>-<digits>.tmp"; *pid is then its first number (-1 when
// it is too large for any process id).
bool ParsePrivateName(std::string_view name, std::string_view base, int64_t* pid) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= base.size() + 1 + kSuffix.size() || !name.starts_with(base) ||
      name[base.size()] != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view numbers =
      name.substr(base.size() + 1, name.size() - base.size() - 1 - kSuffix.size());
  const size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view id = numbers.substr(0, dash), n = numbers.substr(dash + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(id) || !digits(n)) return false;
  uint64_t v = 0;
  *pid = ParseUint(id, INT64_MAX, &v) ? -1 : static_cast<int64_t>(v);
  return true;
}

// Whether the private file that process `pid` made (holding `content`,
// last written at `mtime_ns`) belongs to no claim that still runs. With
// its own record in it, the stale rule of a lock file decides. Without
// one (it was cut short before its record was written), a file of another
// boot or of a process that has ended is stale; one of a running process
// is not, since its claim may be under way.
bool PrivateFileStale(int64_t pid, std::string_view content, int64_t mtime_ns, const Machine& m) {
  if (pid <= 0 || pid > INT_MAX) return true;
  LockRecord meta;
  if (DecodeRecord(content, &meta) && meta.owner_pid == pid) {
    return Judge(content, mtime_ns, m) == Verdict::kStale;
  }
  if (WrittenBeforeBoot(mtime_ns, m)) return true;
  return m.alive && !m.alive(pid);
}

// Removes the private files beside the lock file `abs` that claims of
// ended processes, or of an earlier boot, left behind: a claim stopped by
// a crash or a power cut, or one whose failure also kept it from removing
// its file. Nothing but regular files named exactly like a private file
// is touched, and one of a running process stays. Run under the directory
// lock, before the claim: the claim's sync of the directory makes the
// removals durable with the lock's name (or, when the claim fails, its
// sync after removing its own private file). Best effort: a leftover is
// untidy but harmless, so no failure here keeps the claim from going on.
void RemoveLeftovers(FileSystem& fs, const std::string& abs, const Machine& m) {
  const std::string dir = DirName(abs);
  const std::string_view base = std::string_view(abs).substr(abs.rfind('/') + 1);
  std::vector<std::pair<std::string, int64_t>> found;
  // A listing that fails finds nothing to remove; the claim reports what
  // is wrong with the directory itself.
  (void)fs.ReadDir(dir, [&](const DirEntry& e) {
    int64_t pid = 0;
    if (!e.is_dir && ParsePrivateName(e.name, base, &pid)) found.emplace_back(e.name, pid);
    return true;
  });
  for (const auto& [name, pid] : found) {
    const std::string path = JoinPath(dir, name);
    FileInfo info;
    std::string content;
    if (fs.Lstat(path, &info) || !info.is_regular()) continue;
    // An unreadable file cannot be judged; it stays.
    if (info.size > 0 && ReadRecord(fs, path, &content)) continue;
    if (!PrivateFileStale(pid, content, info.mtime_ns, m)) continue;
    // A file that cannot be removed stays for a later claim to try again.
    (void)fs.Remove(path);
  }
}

// The claim where the file system refuses hard links: the plain exclusive
// creation, filled at once. A run killed in between leaves an empty lock
// file; the refusal then says so and how to remove it. `f` is the private
// file `tmp`, which goes first.
Error ClaimWithoutLinks(FileSystem& fs, const std::string& tmp, const std::string& abs,
                        std::string_view record, Fd* f, Fd* out) {
  const std::string dir = DirName(abs);
  (void)f->Close();  // the private file goes below; nothing depends on it
  if (Error rm = fs.Remove(tmp)) {
    return Error::Wrap(FsCause(rm, dir), rm.message());
  }
  Fd g;
  if (Error create_err = fs.CreateExclusive(abs, 0666, &g)) {
    return LostCreation(create_err, create_err, abs, dir);
  }
  Error write_err = fs.Write(g, record);
  if (!write_err) write_err = fs.Sync(g);
  if (!write_err) write_err = SyncDirIfSupported(fs, dir);
  if (write_err) {
    (void)g.Close();  // the claim failed; what was written does not matter
    if (Error rm = fs.Remove(abs)) {
      return Error::Wrap(write_err, Format("%s; %v", write_err, rm));
    }
    return Error::Wrap(write_err, write_err.message());
  }
  *out = std::move(g);
  return Error();
}

// After the link (err empty) or a failed step of the claim (err): removes
// the private name `tmp` and makes the outcome durable. A claim whose
// private name cannot be removed, or whose directory sync fails, gives the
// lock back; every failure joins the claim's error.
Error SettlePrivateName(FileSystem& fs, const std::string& tmp, const std::string& abs,
                        const std::string& dir, Error err) {
  const Error rm = fs.Remove(tmp);
  if (!err && !rm) {
    // The lock's name, and the private name gone, both on disk at once.
    const Error sync_err = SyncDirIfSupported(fs, dir);
    if (!sync_err) return Error();
    if (Error rm_lock = fs.Remove(abs)) {
      return Error::Wrap(sync_err, Format("%s; %v", sync_err, rm_lock));
    }
    // The sync failed: it is not tried again.
    return Error::Wrap(sync_err, sync_err.message());
  }
  if (!err) {
    // The lock is taken but a second name of it stays behind; give the lock
    // back rather than leave a stray file that looks like a lock.
    err = Error::Wrap(FsCause(rm, dir), rm.message());
    if (Error rm_lock = fs.Remove(abs)) {
      err = Error::Wrap(err.Unwrap(), Format("%s; %v", err, rm_lock));
    }
  } else if (rm) {
    err = Error::Wrap(err.Unwrap(), Format("%s; %v", err, rm));
  }
  // So that a power cut brings back neither the private file nor a lock
  // given back. Its failure is dropped: the claim has failed already and
  // says why, and what could come back is harmless after the restart (a
  // private file or a lock of an earlier boot is removed by the next
  // claim).
  (void)SyncDirIfSupported(fs, dir);
  return err;
}

}  // namespace

Machine ThisMachine(FileSystem& fs) {
  Machine m;
  m.alive = ProcessRuns;
  m.boot_id = [&fs] { return BootId(fs); };
  m.start_time = [&fs](int64_t pid) { return StartTicks(fs, pid); };
  m.boot_time = [&fs] { return BootTime(fs); };
  return m;
}

std::string OwnRecord(const Machine& m) {
  const int64_t pid = ::getpid();
  nlohmann::ordered_json j;
  j["OwnerPID"] = pid;
  const std::string boot = m.boot_id ? m.boot_id() : "";
  const std::optional<uint64_t> start = m.start_time ? m.start_time(pid) : std::nullopt;
  // Without the boot's id a start time means nothing: both or neither.
  if (!boot.empty() && start) {
    j["BootID"] = boot;
    j["StartTime"] = *start;
  }
  return j.dump() + "\n";
}

Verdict Judge(std::string_view content, int64_t mtime_ns, const Machine& m, LockRecord* out) {
  LockRecord meta;
  const bool decoded = DecodeRecord(content, &meta);
  if (out != nullptr) *out = meta;
  if (!decoded || meta.owner_pid == 0) {
    return WrittenBeforeBoot(mtime_ns, m) ? Verdict::kStale : Verdict::kNoOwner;
  }
  // An id that no process can have names no running owner.
  if (meta.owner_pid < 0 || meta.owner_pid > INT_MAX) return Verdict::kStale;
  const std::string boot = meta.boot_id.empty() || !m.boot_id ? "" : m.boot_id();
  if (!boot.empty() && meta.boot_id != boot) return Verdict::kStale;
  // Without a probe the owner may run.
  if (m.alive && !m.alive(meta.owner_pid)) return Verdict::kStale;
  if (!boot.empty() && meta.start_time && m.start_time) {
    // Same boot, and the id runs: the owner itself, or a later process
    // that was given the id after the owner ended.
    const std::optional<uint64_t> now = m.start_time(meta.owner_pid);
    if (now && *now > *meta.start_time) return Verdict::kStale;
  }
  return Verdict::kHeld;
}

bool ProcessRuns(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // Refused: it runs, under another user.
  return Is(PathError("kill", Format("%d", pid), errno), ErrPermission);
}

bool DecodeRecord(std::string_view content, LockRecord* meta) {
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
    const std::string name = lower(key);
    if (name == "bootid") {
      if (value.is_string()) meta->boot_id = value.get<std::string>();
      continue;
    }
    if (name == "starttime") {
      if (value.is_number_unsigned()) meta->start_time = value.get<uint64_t>();
      continue;
    }
    if (name != "ownerpid") continue;
    if (value.is_null()) continue;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      meta->owner_pid = value.get<int64_t>();
    } else if (value.is_number_unsigned() && value.get<uint64_t>() <= INT64_MAX) {
      meta->owner_pid = static_cast<int64_t>(value.get<uint64_t>());
    } else {
      return false;
    }
  }
  return true;
}

bool IsStale(std::string_view record, const ProcessAlive& alive) {
  Machine m;
  m.alive = alive;
  return Judge(record, 0, m) == Verdict::kStale;
}

bool IsStaleLock(const std::string& abs) {
  FileSystem& fs = PosixFileSystem();
  FileInfo info;
  std::string record;
  if (fs.Stat(abs, &info) || ReadRecord(fs, abs, &record)) return false;
  return Judge(record, info.mtime_ns, ThisMachine(fs)) == Verdict::kStale;
}

Error LockCloser::Close() {
  std::call_once(once_, [this] {
    err_ = f_.Close();
    if (Error err = fs_.Remove(abs_)) err_ = err;
  });
  return err_;
}

Error ClaimExclusive(FileSystem& fs, const std::string& abs, std::string_view record, Fd* out) {
  const std::string dir = DirName(abs);
  const std::string tmp = NextPrivateName(abs);
  Fd f;
  if (Error err = fs.CreateExclusive(tmp, 0666, &f)) {
    return Error::Wrap(FsCause(err, dir), Format("failed to create lock file %s %v", abs, err));
  }
  Error err = fs.Write(f, record);
  // The record is on disk before any name of the lock can be.
  if (!err) err = fs.Sync(f);
  if (err) {
    err = Error::Wrap(err, err.message());  // its own text names the cause
  } else if (Error link_err = fs.Link(tmp, abs)) {
    if (Is(link_err, ErrLinksRefused)) return ClaimWithoutLinks(fs, tmp, abs, record, &f, out);
    // A failed link is reported as the failure to "open" the lock file: the
    // text operators know from when the claim was a plain exclusive open.
    // Keep the word; the link is that exclusive creation now.
    err = LostCreation(link_err, AsOpenError(link_err, abs), abs, dir);
  }
  err = SettlePrivateName(fs, tmp, abs, dir, std::move(err));
  if (err) {
    (void)f.Close();  // the claim failed; nothing written through it matters
    return err;
  }
  *out = std::move(f);
  return Error();
}

Error LockPortable(FileSystem& fs, const Machine& m, std::string_view path,
                   std::unique_ptr<LockCloser>* closer) {
  std::string abs;
  if (Error err = AbsPath(path, &abs)) {
    return Error::Wrap(err, Format("can't Lock file %q: can't find abs path: %v", path, err));
  }
  const std::string dir = DirName(abs);
  DirLock guard;
  if (Error err = DirLock::Acquire(fs, dir, &guard)) {
    Error cause = Is(err, ErrNotExist) ? Error::Wrap(err, "no such directory: " + dir)
                                       : FsCause(err, dir);
    return Error::Wrap(cause, Format("failed to create lock file %s %v", abs, err));
  }
  FileInfo info;
  bool empty_file = false;
  if (!fs.Stat(abs, &info)) {
    std::string record;
    Error read_err = info.size == 0 ? Error() : ReadRecord(fs, abs, &record);
    LockRecord meta;
    const Verdict verdict = read_err ? Verdict::kNoOwner : Judge(record, info.mtime_ns, m, &meta);
    if (verdict == Verdict::kStale) {
      // A failed delete shows up in the claim below.
      (void)fs.Remove(abs);
    } else if (info.size == 0) {
      // The claim below fails on it and says so.
      empty_file = true;
    } else {
      Error cause;
      if (read_err) {
        cause = Error::Wrap(ErrNoOwner, Format("lock file cannot be read: %s", read_err));
      } else if (verdict == Verdict::kNoOwner) {
        cause = Error::Wrap(ErrNoOwner,
                            Format("lock file holds no owner record; %s", RemoveHint(abs)));
      } else {
        cause = Error::Wrap(ErrHeld, Format("lock held by running process %d", meta.owner_pid));
      }
      return Error::Wrap(cause, Format("can't Lock file %q: has non-zero size", path));
    }
  }
  RemoveLeftovers(fs, abs, m);
  Fd fd;
  if (Error err = ClaimExclusive(fs, abs, OwnRecord(m), &fd)) {
    if (empty_file && Is(err, ErrExist)) {
      return Error::Wrap(Error::Wrap(ErrNoOwner, Format("lock file is empty; %s", RemoveHint(abs))),
                         err.message());
    }
    return err;
  }
  *closer = std::make_unique<LockCloser>(fs, std::move(fd), abs);
  return Error();
}

Error LockPortable(FileSystem& fs, const ProcessAlive& alive, std::string_view path,
                   std::unique_ptr<LockCloser>* closer) {
  Machine m = ThisMachine(fs);
  m.alive = alive;
  return LockPortable(fs, m, path, closer);
}

Error Lock(std::string_view path, std::unique_ptr<Closer>* closer) {
  return Lock(PosixFileSystem(), path, closer);
}

Error Lock(FileSystem& fs, std::string_view path, std::unique_ptr<Closer>* closer) {
  std::unique_ptr<LockCloser> lc;
  if (Error err = LockPortable(fs, ThisMachine(fs), path, &lc)) return err;
  *closer = std::move(lc);
  return Error();
}

}  // namespace nolt::lock
