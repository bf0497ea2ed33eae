#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace nolt {
namespace {

TEST(OsErrorTest, TextAndClass) {
  struct Case {
    int errnum;
    const Error* cls;
  } cases[] = {
      {ENOENT, &ErrNotExist},        {EEXIST, &ErrExist},
      {ENOTEMPTY, &ErrExist},        {EMFILE, &ErrTooManyOpenFiles},
      {ENFILE, &ErrTooManyOpenFiles}, {EACCES, nullptr},
  };
  for (const Case& c : cases) {
    Error err = PathError("open", "/r/x", c.errnum);
    for (const Error* cls : {&ErrNotExist, &ErrExist, &ErrTooManyOpenFiles}) {
      EXPECT_EQ(Is(err, *cls), cls == c.cls) << err.message();
    }
  }
  EXPECT_EQ(PathError("open", "/r/x", ENOENT).message(), "open /r/x: no such file or directory");
  EXPECT_EQ(LinkError("rename", "/a", "/b", EACCES).message(), "rename /a /b: permission denied");
}

}  // namespace
}  // namespace nolt
