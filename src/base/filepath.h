// Lexical path helpers for slash-separated file system paths: cleaning,
// joining, resolving against a directory and the absolute-path test. They
// never touch the file system; AbsPath alone asks the process for its
// working directory. Stateless; safe for concurrent use.
#ifndef NOLT_BASE_FILEPATH_H_
#define NOLT_BASE_FILEPATH_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt {

// The shortest lexically equal path: repeated slashes become one, "."
// elements go, ".." removes the element before it (and is dropped right
// after the root), and no trailing slash stays except for the root. An
// empty path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);

// All but the last element, cleaned: "a/b/c" gives "a/b", "/a" gives "/",
// a path without a slash gives ".".
std::string DirName(std::string_view path);

// The same as DirName for a clean path, without a copy (a view into `path`,
// or a static "." or "/"): for hot paths that take many directories of
// paths they built themselves.
std::string_view DirPart(std::string_view path);

// True when the path begins with "/".
inline bool IsAbsPath(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// Where `path` points when it is taken relative to the directory `dir`
// unless it is absolute: an absolute `path` unchanged, otherwise
// JoinPath(dir, path). How a store's "path" in the config is found below
// the repository.
std::string ResolvePath(std::string_view dir, std::string_view path);

// `path` made absolute against the working directory, and cleaned (an
// absolute path is only cleaned; "" is the working directory). Fails only
// when the working directory cannot be found: "getwd .: <reason>", *out
// unchanged.
Error AbsPath(std::string_view path, std::string* out);

}  // namespace nolt

#endif  // NOLT_BASE_FILEPATH_H_
