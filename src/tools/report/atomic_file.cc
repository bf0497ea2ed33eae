#include "tools/report/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"

namespace nolt::report {

namespace {

struct Parts {
  std::string dir, base;
};

Parts Split(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return {".", file};
  return {slash == 0 ? "/" : file.substr(0, slash), file.substr(slash + 1)};
}

std::string TempName(const Parts& p, std::string_view what) {
  return JoinPath(p.dir, Format(".%s.%s-%d", p.base, what, ::getpid()));
}

}  // namespace

Error CheckWritable(FileSystem& fs, const std::string& file, std::string* absolute) {
  if (file.empty()) return Error::New("no file name given");
  // An absolute name stays as given: a trailing "/" or a last "." or ".."
  // below shows that it names a directory.
  std::string abs = file;
  if (!IsAbsPath(abs)) {
    if (Error err = AbsPath(file, &abs)) {
      return Errorf("%s: the current directory is unknown: %w", file, err);
    }
  }
  if (abs.back() == '/') return Errorf("%s: names a directory, not a file", file);
  const Parts p = Split(abs);
  if (p.base.empty() || p.base == "." || p.base == "..") {
    return Errorf("%s: names a directory, not a file", file);
  }
  FileInfo dir;
  if (Error err = fs.Stat(p.dir, &dir); err) {
    if (Is(err, ErrNotExist)) return Errorf("%s: no such directory: %s", file, p.dir);
    return Errorf("%s: %w", file, err);
  }
  if (!dir.is_dir()) return Errorf("%s: not a directory: %s", file, p.dir);
  FileInfo target;
  if (Error err = fs.Lstat(abs, &target); !err) {
    if (target.is_dir()) return Errorf("%s: is a directory", file);
    // A rename would replace a device, a pipe or a symbolic link itself.
    if (!target.is_regular()) return Errorf("%s: exists and is not a regular file", file);
  } else if (!Is(err, ErrNotExist)) {
    return Errorf("%s: %w", file, err);
  }
  // Only a real file shows that the directory takes one (permissions, a
  // read-only mount, a full disk of inodes).
  const std::string probe = TempName(p, "probe");
  Fd fd;
  if (Error err = fs.CreateExclusive(probe, 0644, &fd); err) {
    return Errorf("%s: cannot create a file in %s: %w", file, p.dir, err);
  }
  Error close = fd.Close();
  Error remove = fs.Remove(probe);
  if (close) return Errorf("%s: %w", file, close);
  if (remove) return Errorf("%s: %w", file, remove);
  *absolute = abs;
  return Error();
}

Error WriteFileAtomically(FileSystem& fs, const std::string& file, std::string_view content) {
  return ReplaceFile(fs, file, TempName(Split(file), "tmp"), content);
}

}  // namespace nolt::report
