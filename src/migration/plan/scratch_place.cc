/*
 * Chooses the directory in which a store's samples run, clears leftovers there and creates the
 * scratch directory.
 */
#include "migration/plan/scratch_place.h"

#include "base/filepath.h"
#include "base/format.h"

namespace nolt::migration {

Error ScratchParent(FileSystem& fs, const std::string& dir, std::string* out) {
  FileInfo here, parent;
  if (Error err = fs.Stat(dir, &here); err) return err;
  const std::string up = DirName(dir);
  // An equal device number means the same file system, so the timings apply to the store. If the
  // store is a mount point of its own, the scratch goes inside it.
  if (!fs.Stat(up, &parent) && parent.dev == here.dev) {
    *out = up;
  } else {
    *out = dir;
  }
  return Error();
}

Error ScratchPlace::Create(const std::string& dir, ScratchDir* out) {
  FileSystem& fs = *options_.fs;
  std::string parent;
  if (Error err = ScratchParent(fs, dir, &parent); err) return err;
  // Stores with the same parent share one cleaning, since the insert succeeds only the first time.
  if (cleaned_.insert(parent).second) {
    int removed = 0;
    if (Error err = RemoveLeftoverScratch(fs, parent, options_.alive, &removed); err) return err;
    if (removed > 0) {
      notes_->push_back(Format("removed %d scratch directories that a killed plan left in %s",
                               removed, parent));
    }
  }
  return ScratchDir::Create(fs, parent, options_.pid, out);
}

}  // namespace nolt::migration
