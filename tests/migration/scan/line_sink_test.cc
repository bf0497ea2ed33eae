#include "migration/scan/line_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "migration/backup/backup_file.h"
#include "migration/backup/buffered_writer.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::TempDir;

// Lines go out in pieces; a failing file keeps its first failure for the
// final flush, and the counts still say what was found.
TEST(LineSinkTest, WritesEveryLineAndKeepsTheFirstFailure) {
  TempDir dir;
  for (bool fail : {false, true}) {
    Fd f;
    ASSERT_FALSE(OpenBackupForAppend(dir.path(), fail ? "ro" : kBackupFile, &f));
    if (fail) f = Fd(::open(dir.File("ro").c_str(), O_RDONLY), dir.File("ro"));
    BufferedWriter w(&f, kBackupBufferSize);
    LineSink::Shared shared;
    shared.writer = &w;
    {
      LineSink sink(&shared);
      // Enough for several pieces and more than the writer's buffer.
      for (int i = 0; i < 60000; i++) sink.Add("/blocks/K" + std::to_string(i));
      EXPECT_EQ(sink.lines().appended, 60000u);
    }
    EXPECT_EQ(static_cast<bool>(w.Flush()), fail);
    if (!fail) {
      const std::string text = dir.Read(kBackupFile);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 60000);
      EXPECT_TRUE(text.starts_with("/blocks/K0\n/blocks/K1\n"));
      EXPECT_TRUE(text.ends_with("/blocks/K59999\n"));
    }
  }
}

}  // namespace
}  // namespace nolt::migration
