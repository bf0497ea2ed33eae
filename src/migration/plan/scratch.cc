/*
 * Finds, creates and removes the per-process directories in which samples run. One recursive
 * removal serves the cleaning of leftovers, the creation and the owner object. An object with no
 * file system or an empty path owns nothing; removing or moving from it leaves it so, and its
 * destructor then does nothing.
 */
#include "migration/plan/scratch.h"

#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/strconv.h"

namespace nolt::migration {

int64_t ScratchOwner(std::string_view name) {
  if (name.substr(0, kScratchPrefix.size()) != kScratchPrefix) return 0;
  const std::string_view digits = name.substr(kScratchPrefix.size());
  // Ten digits at most keep the sum below well inside 64 bits. The prefix followed by "412" gives
  // 412; followed by "41x" it gives 0.
  if (digits.empty() || digits.size() > 10) return 0;
  int64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

Error RemoveTree(FileSystem& fs, const std::string& path) {
  FileInfo info;
  // Lstat describes a link itself, so a link to a directory skips the listing and only the link is
  // removed.
  if (Error err = fs.Lstat(path, &info); err) return Is(err, ErrNotExist) ? Error() : err;
  if (info.is_dir()) {
    // Names are collected first, so that nothing is removed while the directory is still being
    // read.
    std::vector<std::string> names;
    if (Error err = fs.ReadDir(path, [&](const DirEntry& e) {
          names.emplace_back(e.name);
          return true;
        });
        err) {
      return err;
    }
    for (const std::string& n : names) {
      if (Error err = RemoveTree(fs, JoinPath(path, n)); err) return err;
    }
  }
  Error err = fs.Remove(path);
  return Is(err, ErrNotExist) ? Error() : err;
}

Error RemoveLeftoverScratch(FileSystem& fs, const std::string& dir,
                            const std::function<bool(int64_t)>& alive, int* removed) {
  *removed = 0;
  std::vector<std::string> stale;
  if (Error err = fs.ReadDir(dir, [&](const DirEntry& e) {
        const int64_t pid = ScratchOwner(e.name);
        // A plain file with a scratch name is left alone.
        if (pid > 0 && e.is_dir && !alive(pid)) stale.emplace_back(e.name);
        return true;
      });
      err) {
    return err;
  }
  for (const std::string& n : stale) {
    if (Error err = RemoveTree(fs, JoinPath(dir, n)); err) return err;
    ++*removed;
  }
  return Error();
}

Error ScratchDir::Create(FileSystem& fs, const std::string& parent, int64_t pid, ScratchDir* out) {
  const std::string path = JoinPath(parent, Format("%s%d", kScratchPrefix, pid));
  if (Error err = RemoveTree(fs, path); err) return err;
  if (Error err = fs.Mkdir(path, 0700); err) return err;
  (void)out->Remove();  // the one it held before, if any: reported by nobody
  out->fs_ = &fs;
  out->path_ = path;
  return Error();
}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    (void)Remove();  // replaced: its failure has nobody to go to
    fs_ = other.fs_;
    path_ = std::move(other.path_);
    // The source gives up the directory; otherwise its destructor would remove the one now held
    // here.
    other.fs_ = nullptr;
    other.path_.clear();
  }
  return *this;
}

ScratchDir::~ScratchDir() { (void)Remove(); }  // see the header

Error ScratchDir::Remove() {
  if (fs_ == nullptr || path_.empty()) return Error();
  Error err = RemoveTree(*fs_, path_);
  // Ownership ends even if the removal failed, so the destructor does not try again.
  fs_ = nullptr;
  path_.clear();
  return err;
}

}  // namespace nolt::migration
