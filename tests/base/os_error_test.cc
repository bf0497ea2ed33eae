/*
 * Checks how errno values from file operations are sorted into error classes. A sample error is
 * built per row and tested with Is against the whole list of classes, so a row shows both that the
 * expected class matches and that the others do not. The constructor and the operation matter as
 * well as the number: EINVAL has a class from SyncDirError but none from PathError. A second test
 * fixes the message texts.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace nolt {
namespace {

// A class missing from this list is never compared with any sample, so a row that expects it would
// pass without testing the match.
const std::vector<const Error*>& Classes() {
  static const std::vector<const Error*> all = {
      &ErrNotExist, &ErrExist,    &ErrTooManyOpenFiles, &ErrNoSpace,     &ErrCrossDevice,
      &ErrPermission, &ErrReadOnly, &ErrNotDir,         &ErrLinksRefused, &ErrDirSyncUnsupported};
  return all;
}

TEST(OsErrorTest, EachErrnoHasAtMostItsClass) {
  struct Case {
    const char* name;
    Error err;
    const Error* cls;  // nullptr: unclassified
  } cases[] = {
      {"ENOENT", PathError("open", "/r/x", ENOENT), &ErrNotExist},
      {"EEXIST", PathError("mkdir", "/r/x", EEXIST), &ErrExist},
      {"ENOTEMPTY", LinkError("rename", "/a", "/b", ENOTEMPTY), &ErrExist},
      {"EMFILE", PathError("open", "/r/x", EMFILE), &ErrTooManyOpenFiles},
      {"ENFILE", PathError("open", "/r/x", ENFILE), &ErrTooManyOpenFiles},
      {"ENOSPC", PathError("write", "/r/x", ENOSPC), &ErrNoSpace},
      {"EDQUOT", PathError("write", "/r/x", EDQUOT), &ErrNoSpace},
      {"EXDEV", LinkError("rename", "/a", "/b", EXDEV), &ErrCrossDevice},
      {"EXDEV link", LinkError("link", "/a", "/b", EXDEV), &ErrCrossDevice},
      {"EACCES", PathError("open", "/r/x", EACCES), &ErrPermission},
      {"EPERM", PathError("remove", "/r/x", EPERM), &ErrPermission},
      {"EPERM rename", LinkError("rename", "/a", "/b", EPERM), &ErrPermission},
      {"EPERM link", LinkError("link", "/a", "/b", EPERM), &ErrLinksRefused},
      {"EMLINK link", LinkError("link", "/a", "/b", EMLINK), &ErrLinksRefused},
      {"EOPNOTSUPP link", LinkError("link", "/a", "/b", EOPNOTSUPP), &ErrLinksRefused},
      {"ENOSYS link", LinkError("link", "/a", "/b", ENOSYS), &ErrLinksRefused},
      {"EROFS", PathError("mkdir", "/r/x", EROFS), &ErrReadOnly},
      {"ENOTDIR", PathError("stat", "/r/x", ENOTDIR), &ErrNotDir},
      {"EINVAL syncdir", SyncDirError("/r", EINVAL), &ErrDirSyncUnsupported},
      {"EOPNOTSUPP syncdir", SyncDirError("/r", EOPNOTSUPP), &ErrDirSyncUnsupported},
      {"EBADF syncdir", SyncDirError("/r", EBADF), &ErrDirSyncUnsupported},
      {"EIO syncdir", SyncDirError("/r", EIO), nullptr},
      {"EINVAL", PathError("sync", "/r/x", EINVAL), nullptr},
      {"EIO", PathError("read", "/r/x", EIO), nullptr},
  };
  for (const Case& c : cases) {
    for (const Error* cls : Classes()) {
      // Classes are told apart by address. For EPERM from link, Is must be true for
      // ErrLinksRefused and false for the other nine, ErrPermission included. A null cls equals no
      // entry, so all ten must be false.
      EXPECT_EQ(Is(c.err, *cls), cls == c.cls) << c.name << ": " << c.err.message() << " vs "
                                               << cls->message();
    }
  }
}

TEST(OsErrorTest, Texts) {
  EXPECT_EQ(PathError("open", "/r/x", ENOENT).message(), "open /r/x: no such file or directory");
  EXPECT_EQ(LinkError("rename", "/a", "/b", EACCES).message(), "rename /a /b: permission denied");
  // SyncDirError supplies the word "sync" itself, while the other two take the operation from the
  // caller.
  EXPECT_EQ(SyncDirError("/r", EIO).message(), "sync /r: input/output error");
  EXPECT_EQ(ErrDirSyncUnsupported.message(), "this file system cannot sync a directory");
}

}  // namespace
}  // namespace nolt
