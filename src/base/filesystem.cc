/*
 * Carries out the FileSystem calls with POSIX functions, and builds helpers for whole files and
 * directory trees on top of that interface. The Posix methods turn errno into an Error right after
 * a failed call and keep no state, so one shared object serves all callers. Descriptors are held
 * by Fd, whose destructor closes them on early returns. The helpers reach the disk through the
 * FileSystem they are given, so a wrapper can fail their steps one by one; only closing goes
 * straight to Fd.
 */
#include "base/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/filepath.h"
#include "base/os_error.h"

namespace nolt {

// A default FileInfo has mode 0, which is neither a directory nor a regular file.
bool FileInfo::is_dir() const { return S_ISDIR(mode); }
bool FileInfo::is_regular() const { return S_ISREG(mode); }

namespace {

// Lets unique_ptr close the listing on every way out of ReadDir, including a stop asked for by the
// callback.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

void Fill(const struct stat& st, FileInfo* out) {
  out->size = st.st_size;
  out->mode = st.st_mode;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->nlink = st.st_nlink;
  // The seconds are widened before the multiplication so that it is done in 64 bits: 2 s and 5 ns
  // give 2000000005.
  out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class Posix final : public FileSystem {
 public:
  Error Open(const std::string& path, int flags, uint32_t mode, Fd* out) override {
    int fd;
    do {
      // O_CLOEXEC is set in the open itself, so no child started by another thread can inherit the
      // descriptor in between.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return PathError("open", path, errno);
    *out = Fd(fd, path);
    return Error();
  }

  Error CreateExclusive(const std::string& path, uint32_t mode, Fd* out) override {
    // O_EXCL with O_CREAT makes the existence test and the creation one atomic step, so of two
    // racing callers just one succeeds.
    return Open(path, O_RDWR | O_CREAT | O_EXCL, mode, out);
  }

  Error Stat(const std::string& path, FileInfo* out) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
    Fill(st, out);
    return Error();
  }

  Error Lstat(const std::string& path, FileInfo* out) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
    Fill(st, out);
    return Error();
  }

  Error LstatAt(Fd& dir, const std::string& name, FileInfo* out) override {
    struct stat st;
    // The name is looked up from the descriptor; the joined path is built only for the error text.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathError("lstat", JoinPath(dir.path(), name), errno);
    }
    Fill(st, out);
    return Error();
  }

  Error Mkdir(const std::string& path, uint32_t mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return PathError("mkdir", path, errno);
    }
    return Error();
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return LinkError("rename", from, to, errno);
    return Error();
  }

  Error Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return LinkError("link", from, to, errno);
    return Error();
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Error();
    // Kept because rmdir overwrites errno. If rmdir then says ENOTDIR, the path is no directory
    // and the refusal by unlink is the true reason: EPERM followed by ENOTDIR is reported as
    // EPERM.
    const int e = errno;
    if (e == EISDIR || e == EPERM) {
      // A directory (Linux says EISDIR, POSIX allows EPERM).
      if (::rmdir(path.c_str()) == 0) return Error();
      if (errno != ENOTDIR) return PathError("remove", path, errno);
    }
    return PathError("remove", path, e);
  }

  Error Sync(Fd& file) override { return file.Sync(); }

  Error SyncDir(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    Fd dir(fd, path);
    // The error is built from errno before the destructor of dir closes the descriptor, so that
    // close cannot change the reason reported.
    if (::fsync(dir.get()) != 0) return SyncDirError(path, errno);
    return dir.Close();
  }

  Error ReadDir(const std::string& path,
                const std::function<bool(const DirEntry&)>& fn) override {
    std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
    if (!d) return PathError("open", path, errno);
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end. It
      // must be cleared before each call, since the lstat below or the callback may have set it.
      errno = 0;
      const struct dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return PathError("readdirent", path, errno);
        return Error();
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{name, e->d_type == DT_DIR};
      if (e->d_type == DT_UNKNOWN) {
        // Some file systems leave the type to a status call; a vanished
        // entry is simply no directory.
        struct stat st;
        const std::string full = JoinPath(path, name);
        entry.is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!fn(entry)) return Error();
    }
  }

  Error SyncFs(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    Fd f(fd, path);
    if (::syncfs(f.get()) != 0) return PathError("syncfs", path, errno);
    return f.Close();
  }

  Error Read(Fd& file, std::string* out) override { return file.ReadAll(out); }
  Error Write(Fd& file, std::string_view data) override { return file.WriteAll(data); }

  Error Fstat(Fd& file, FileInfo* out) override {
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return PathError("stat", file.path(), errno);
    Fill(st, out);
    return Error();
  }

  Error Ftruncate(Fd& file, int64_t length) override {
    int rc;
    do {
      rc = ::ftruncate(file.get(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return PathError("truncate", file.path(), errno);
    return Error();
  }

  Error Pread(Fd& file, char* buf, size_t n, int64_t offset, size_t* got) override {
    *got = 0;
    while (*got < n) {
      // Each round continues behind the bytes already read: with n = 10 and a first read of 4, the
      // next asks for 6 at offset + 4. The file's own offset does not move.
      const ssize_t r = ::pread(file.get(), buf + *got, n - *got,
                                static_cast<off_t>(offset) + static_cast<off_t>(*got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return PathError("read", file.path(), errno);
      }
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return Error();
  }

  Error Statvfs(const std::string& path, FsSpace* out) override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return PathError("statvfs", path, errno);
    // f_bavail counts blocks of f_frsize bytes: 100 blocks of 4096 are 409600 bytes.
    out->free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    out->free_files = static_cast<uint64_t>(vfs.f_favail);
    out->total_files = static_cast<uint64_t>(vfs.f_files);
    out->block_size = static_cast<uint64_t>(vfs.f_frsize);
    return Error();
  }

  Error Flock(Fd& file) override {
    // An interrupted wait starts again, so a signal does not end it without the lock.
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return PathError("flock", file.path(), errno);
    }
    return Error();
  }
};

}  // namespace

Error FileSystem::LstatAt(Fd& dir, const std::string& name, FileInfo* out) {
  // This goes by the path stored in dir, not by its descriptor, so a directory renamed since it
  // was opened is still looked up under its old path.
  return Lstat(JoinPath(dir.path(), name), out);
}

FileSystem& PosixFileSystem() {
  // Created on first use, which the language makes thread-safe, and never destroyed, so it stays
  // usable while other static objects are torn down.
  static Posix* fs = new Posix();
  return *fs;
}

Error ReadFile(FileSystem& fs, const std::string& path, std::string* out) {
  // Cleared first so that a failed open leaves *out empty too.
  out->clear();
  Fd f;
  if (Error err = fs.Open(path, O_RDONLY, 0, &f)) return err;
  if (Error err = fs.Read(f, out)) return err;
  // Read-only: nothing written can be lost by a failed close.
  (void)f.Close();
  return Error();
}

Error MkdirAll(FileSystem& fs, const std::string& path, uint32_t mode) {
  FileInfo info;
  // Stat follows links, so a symbolic link to a directory is accepted. Any failure, not just a
  // missing path, goes on to Mkdir, whose error then tells the caller why.
  if (!fs.Stat(path, &info)) {
    if (info.is_dir()) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Trailing slashes are skipped before the parent is cut off: for "a/b//" the last name ends at
  // index 2, the slash before it is at 1, and the parent is "a". A path of slashes only has no
  // parent here, nor does "/a", whose slash is at 0.
  const size_t slash = path.find_last_not_of('/') == std::string::npos
                           ? std::string::npos
                           : path.rfind('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(fs, path.substr(0, slash), mode)) return err;
  }
  Error err = fs.Mkdir(path, mode);
  // Made meanwhile by someone else: as good.
  if (Is(err, ErrExist) && !fs.Stat(path, &info) && info.is_dir()) return Error();
  return err;
}

Error SyncDirIfSupported(FileSystem& fs, const std::string& path) {
  Error err = fs.SyncDir(path);
  if (Is(err, ErrDirSyncUnsupported)) return Error();
  return err;
}

Error ReplaceFile(FileSystem& fs, const std::string& path, const std::string& tmp,
                  std::string_view content, ReplaceStep* failed) {
  ReplaceStep ignored;
  if (failed == nullptr) failed = &ignored;
  *failed = ReplaceStep::kTemporary;
  Fd fd;
  // Nothing was created when the open fails, so nothing is removed.
  if (Error err = fs.Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd)) return err;
  Error err = fs.Write(fd, content);
  // The data must be durable before the rename. Otherwise a crash could leave the new name in
  // place with missing contents.
  if (!err) err = fs.Sync(fd);
  if (!err) err = fd.Close();
  if (!err) {
    *failed = ReplaceStep::kRename;
    err = fs.Rename(tmp, path);
  }
  if (err) {
    // The failure above is the one to report; the target is unchanged and
    // a leftover temporary file is harmless.
    (void)fd.Close();
    (void)fs.Remove(tmp);
    return err;
  }
  // Makes the rename itself durable.
  *failed = ReplaceStep::kSyncDir;
  // Both names are in this directory, so one sync covers the rename. *failed keeps kSyncDir even
  // on success and means something only together with a returned error.
  return SyncDirIfSupported(fs, DirName(path));
}

}  // namespace nolt
