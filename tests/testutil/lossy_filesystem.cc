/*
 * Passes calls on to base_ and records what a power loss could still undo. dirty_ maps an inode to
 * its last durable size, and new_names_ holds names whose directory is not yet synced; mu_ guards
 * both. Changes are recorded once the base call has succeeded, and the sync calls clear them.
 * CrashImage then copies a tree without whatever is still pending.
 */
#include "testutil/lossy_filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>


namespace nolt::testutil {

namespace fs = std::filesystem;

namespace {

// Works on the text alone, so "/d/./f" and "/d/f" share one entry even when nothing exists there.
std::string Normal(const std::string& path) {
  return fs::path(path).lexically_normal().string();
}

}  // namespace

// Keyed by inode, so the state follows a file through renames and links. With 10 bytes synced,
// writes to 30 and then 50 leave the entry at 10.
void LossyFileSystem::Dirty(int fd, int64_t size_before) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The first change since the last sync fixes what is durable.
  dirty_.emplace(Inode{st.st_dev, st.st_ino}, size_before);
}

void LossyFileSystem::NewName(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  new_names_.insert(Normal(path));
}

Error LossyFileSystem::Open(const std::string& path, int flags, uint32_t mode, Fd* out) {
  struct stat st {};
  // Must come before the open, which may create the file or truncate it.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (Error err = base_.Open(path, flags, mode, out)) return err;
  if (!existed && (flags & O_CREAT) != 0) NewName(path);
  if ((flags & (O_WRONLY | O_RDWR)) != 0) Dirty(out->get(), existed ? st.st_size : 0);
  return Error();
}

Error LossyFileSystem::CreateExclusive(const std::string& path, uint32_t mode, Fd* out) {
  if (Error err = base_.CreateExclusive(path, mode, out)) return err;
  NewName(path);
  // Durable size 0: if only the directory is synced, the image holds an empty file.
  Dirty(out->get(), 0);
  return Error();
}

Error LossyFileSystem::Mkdir(const std::string& path, uint32_t mode) {
  if (Error err = base_.Mkdir(path, mode)) return err;
  // Until the parent is synced, the image lacks the directory and its contents, even synced ones.
  NewName(path);
  return Error();
}

Error LossyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (Error err = base_.Rename(from, to)) return err;
  // NewName takes mu_ itself, so it must run before the lock below or it would deadlock. A
  // replaced target counts as new too: until its directory is synced, the image has neither name.
  NewName(to);
  std::lock_guard<std::mutex> lock(mu_);
  // The old name's removal is taken to be on the disk.
  new_names_.erase(Normal(from));
  return Error();
}

Error LossyFileSystem::Link(const std::string& from, const std::string& to) {
  if (Error err = base_.Link(from, to)) return err;
  NewName(to);
  return Error();
}

// A failed sync leaves the entry in place. Success covers the bytes only; a new name still needs
// SyncDir.
Error LossyFileSystem::Sync(Fd& file) {
  if (Error err = base_.Sync(file)) return err;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    dirty_.erase(Inode{st.st_dev, st.st_ino});
  }
  return Error();
}

Error LossyFileSystem::SyncDir(const std::string& path) {
  if (Error err = base_.SyncDir(path)) return err;
  const std::string dir = Normal(path);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = new_names_.begin(); it != new_names_.end();) {
    // Only direct children match: syncing "/d" settles "/d/a" but not "/d/sub/b".
    it = fs::path(*it).parent_path().string() == dir ? new_names_.erase(it) : std::next(it);
  }
  return Error();
}

Error LossyFileSystem::SyncFs(const std::string& path) {
  if (Error err = base_.SyncFs(path)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  // Drops the records for all paths, so the tracked files are taken to share one filesystem.
  dirty_.clear();
  new_names_.clear();
  return Error();
}

Error LossyFileSystem::Write(Fd& file, std::string_view data) {
  struct stat st {};
  // Taken before the write, because afterwards the old size is gone.
  const int64_t before = ::fstat(file.get(), &st) == 0 ? st.st_size : 0;
  if (Error err = base_.Write(file, data)) return err;
  Dirty(file.get(), before);
  return Error();
}

// Growing from 10 to 50 bytes is undone by a crash; shrinking is taken as durable at once.
Error LossyFileSystem::Ftruncate(Fd& file, int64_t length) {
  struct stat st {};
  const int64_t before = ::fstat(file.get(), &st) == 0 ? st.st_size : 0;
  if (Error err = base_.Ftruncate(file, length)) return err;
  Dirty(file.get(), before);
  return Error();
}

void LossyFileSystem::CrashImage(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  const fs::path root = Normal(from);
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (new_names_.contains(p.lexically_normal().string())) {
      // Lost with everything below it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const fs::path target = fs::path(to) / fs::relative(p, root);
    if (it->is_directory()) {
      // The walk meets a directory before its contents, so the copies below find their parent in
      // place.
      fs::create_directories(target);
      continue;
    }
    if (!it->is_regular_file()) continue;
    fs::copy_file(p, target, fs::copy_options::overwrite_existing);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string());
    auto d = dirty_.find(Inode{st.st_dev, st.st_ino});
    // Only cuts: without the size comparison, a file that shrank since its last sync would be
    // padded with zeros.
    if (d != dirty_.end() && d->second < st.st_size) {
      fs::resize_file(target, static_cast<uintmax_t>(d->second));
    }
  }
}

}  // namespace nolt::testutil
