// FileSystem: the one way from the stores, the migration and the tools to
// the disk. Every call returns an Error classified by base/os_error, so
// that "missing" (Is(err, ErrNotExist)) and "failed" (anything else) are
// told apart in one place; texts are "<op> <path>: <reason>". A test
// swaps the disk out by passing a wrapper (base/faulty_filesystem.h) that
// fails chosen calls.
//
// Implementations must be safe for concurrent use; PosixFileSystem is.
#ifndef NOLT_BASE_FILESYSTEM_H_
#define NOLT_BASE_FILESYSTEM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace nolt {

// What Stat tells about a path.
struct FileInfo {
  int64_t size = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint64_t dev = 0;   // the file system holding it
  uint64_t ino = 0;
  uint64_t nlink = 0;
  int64_t mtime_ns = 0;  // last change of the contents, ns since the epoch
  bool is_dir() const;
  bool is_regular() const;
};

// What Statvfs tells about the file system holding a path.
struct FsSpace {
  uint64_t free_bytes = 0;   // room an unprivileged writer may use
  uint64_t free_files = 0;   // inodes an unprivileged writer may use
  uint64_t total_files = 0;  // 0 when the file system has no inode limit
  uint64_t block_size = 0;   // the fragment size; 0 when unknown
};

// One entry of a directory listing; `name` is valid during the callback only.
struct DirEntry {
  std::string_view name;
  bool is_dir = false;  // a directory itself, not a symbolic link to one
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` with the open(2) `flags` (O_CLOEXEC is always added) and,
  // when the call creates the file, permission bits `mode`.
  virtual Error Open(const std::string& path, int flags, uint32_t mode, Fd* out) = 0;

  // Creates the new file `path` for reading and writing; ErrExist when
  // anything is there already.
  virtual Error CreateExclusive(const std::string& path, uint32_t mode, Fd* out) = 0;

  // The status of `path`, following symbolic links. *out is unchanged on
  // failure.
  virtual Error Stat(const std::string& path, FileInfo* out) = 0;
  // The same without following a symbolic link at `path` itself.
  virtual Error Lstat(const std::string& path, FileInfo* out) = 0;
  // Lstat of the entry `name` of the open directory `dir`, without walking
  // the directory's path again; errors name the joined path, as Lstat's
  // would. By default Lstat of that path.
  virtual Error LstatAt(Fd& dir, const std::string& name, FileInfo* out);

  // Creates the directory `path`; ErrExist when anything is there already.
  virtual Error Mkdir(const std::string& path, uint32_t mode) = 0;

  // Renames `from` to `to`, replacing a file at `to` atomically. Durable
  // only once both parent directories are synced.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;

  // Makes `to` a new hard link of `from`; ErrExist when `to` exists,
  // ErrLinksRefused when the file system does not do hard links.
  virtual Error Link(const std::string& from, const std::string& to) = 0;

  // Removes the file (or empty directory) `path`; ErrNotExist when it is
  // not there. Durable once the parent directory is synced.
  virtual Error Remove(const std::string& path) = 0;

  // Makes the data written to `file` durable (Fd::Sync), not its name.
  virtual Error Sync(Fd& file) = 0;

  // Makes the entries of directory `path` (creations, renames, links,
  // removals) durable. ErrDirSyncUnsupported when the file system cannot
  // sync a directory; the caller decides whether that matters.
  virtual Error SyncDir(const std::string& path) = 0;

  // Calls `fn` for every entry of directory `path` except "." and "..", in
  // listing order, until it returns false (which is not an error). A
  // failure to open or to read the listing is returned; entries already
  // passed to `fn` stay passed.
  virtual Error ReadDir(const std::string& path,
                        const std::function<bool(const DirEntry&)>& fn) = 0;

  // syncfs(2): makes everything written on the file system that holds
  // `path` durable, data and directory entries of every file.
  virtual Error SyncFs(const std::string& path) = 0;

  // Reads `file` from its offset to its end into *out (Fd::ReadAll); *out
  // is empty on failure.
  virtual Error Read(Fd& file, std::string* out) = 0;

  // Writes all of `data` to `file` (Fd::WriteAll).
  virtual Error Write(Fd& file, std::string_view data) = 0;

  // -- Open files by status, length and offset, and free room.
  // The status of the open `file`. *out is unchanged on failure.
  virtual Error Fstat(Fd& file, FileInfo* out) = 0;
  // Cuts (or extends) `file` to `length` bytes.
  virtual Error Ftruncate(Fd& file, int64_t length) = 0;
  // Reads up to `n` bytes at `offset` into `buf`, retrying interrupted
  // calls; *got < n only at the end of the file.
  virtual Error Pread(Fd& file, char* buf, size_t n, int64_t offset, size_t* got) = 0;
  // The free room of the file system holding `path`.
  virtual Error Statvfs(const std::string& path, FsSpace* out) = 0;

  // -- Locks.
  // Waits for the exclusive flock(2) of `file`, dropped when it closes. A
  // file system without such locks fails it ("flock <path>: ...").
  virtual Error Flock(Fd& file) = 0;
};

// The real file system. Stateless; safe for concurrent use.
FileSystem& PosixFileSystem();

// Opens `path` read-only, reads it whole into *out and closes it. *out is
// empty on failure.
Error ReadFile(FileSystem& fs, const std::string& path, std::string* out);

// Creates directory `path` and any missing parents with `mode`; a
// directory already there is no error, anything else there is.
Error MkdirAll(FileSystem& fs, const std::string& path, uint32_t mode);

// fs.SyncDir(path), except that a file system that cannot sync a directory
// at all (ErrDirSyncUnsupported) is no error: there the entries are as
// durable as that file system makes them by itself, and no later call would
// do better. Any other failure is returned as SyncDir gave it.
Error SyncDirIfSupported(FileSystem& fs, const std::string& path);

// The steps of ReplaceFile, for telling a caller which one failed.
enum class ReplaceStep {
  kTemporary,  // creating, writing, syncing or closing the temporary file:
               // the target is unchanged
  kRename,     // the rename over the target: the target is unchanged
  kSyncDir,    // the directory's sync after the rename: the target holds
               // the new contents but its name may not survive a power cut
};

// Replaces the file `path` with one holding `content`, so that a reader (or
// a crash at any moment) finds either the earlier file (none, if there was
// none) or the new one whole: writes `content` to `tmp` (created or truncated, mode 0644;
// it must be in the directory of `path`), syncs and closes it, renames it
// over `path` and syncs that directory (SyncDirIfSupported). When it
// returns no error, contents and name are durable. On failure *failed
// (when not null) names the step; a failure before the rename leaves
// `path` as it was and removes `tmp` as far as it can. The errors are
// those of the FileSystem calls.
Error ReplaceFile(FileSystem& fs, const std::string& path, const std::string& tmp,
                  std::string_view content, ReplaceStep* failed = nullptr);

}  // namespace nolt

#endif  // NOLT_BASE_FILESYSTEM_H_
