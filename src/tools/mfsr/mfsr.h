// RepoPath: a repository directory and its "version" file, which holds the
// repository's format version as decimal text followed by a newline.
// Stateless apart from the file itself; safe for concurrent use, though
// the migration writes the file from one task only.
#ifndef NOLT_TOOLS_MFSR_MFSR_H_
#define NOLT_TOOLS_MFSR_MFSR_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/filesystem.h"

namespace nolt::mfsr {

// The class of VersionFileNotFound errors, for Is().
extern const Error ErrVersionFileNotFound;

// "no version file in repo at <repo>" (the directory, not the file);
// Is(err, ErrVersionFileNotFound) holds for it.
Error VersionFileNotFound(std::string_view repo);

// The steps of RepoPath::WriteVersion, for telling the caller which failed:
// those of the atomic replace of "version" (base ReplaceStep: before the
// rename the old version stays; after it the new one is in place but may
// not survive a power cut).
using VersionStep = ReplaceStep;

class RepoPath {
 public:
  // `fs` must outlive the RepoPath.
  explicit RepoPath(std::string path, FileSystem& fs = PosixFileSystem())
      : path_(std::move(path)), fs_(&fs) {}

  const std::string& path() const { return path_; }

  // The repository path and "version" joined and cleaned.
  std::string VersionFile() const;

  // The file's content without surrounding white space;
  // VersionFileNotFound only when the file is missing.
  Error Version(std::string* version) const;

  // Succeeds when the file holds exactly `expected`, otherwise fails with
  // "versions differ (expected: %s, actual:%s)".
  Error CheckVersion(std::string_view expected) const;

  // Replaces the file with `version` and a newline (permission 0644). The
  // new content is written to a temporary file in the repository
  // directory, synced and renamed over "version", and the directory is
  // synced (unless its file system cannot sync a directory): a crash
  // leaves either the old or the new version, never an empty or partial
  // file. On failure, `*failed` (when set) names the step that failed.
  Error WriteVersion(std::string_view version, VersionStep* failed = nullptr) const;

 private:
  std::string path_;
  FileSystem* fs_;
};

// Removes Unicode white space from both ends, as readers of small text
// files in the repository do.
std::string_view TrimSpace(std::string_view s);

}  // namespace nolt::mfsr

#endif  // NOLT_TOOLS_MFSR_MFSR_H_
