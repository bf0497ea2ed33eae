/*
 * Runs OpenBackupForAppend on real temporary directories to check the file it creates, the console
 * messages, the removal of an unfinished last line before new ones are added, and the error for a
 * missing directory.
 */
#include "migration/backup/backup_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "migration/fixture.h"
#include "migration/temp_dir.h"

namespace nolt::migration {
namespace {

using testing::ConsoleCapture;
using testing::TempDir;

TEST(BackupFileTest, CreateWarnsAndAppends) {
  TempDir dir;
  ConsoleCapture console(/*verbose=*/true);
  {
    Fd f;
    ASSERT_FALSE(OpenBackupForAppend(dir.path(), kBackupFile, &f));
    ASSERT_FALSE(f.WriteAll("/blocks/A\n"));
  }
  struct stat st;
  ASSERT_EQ(stat(dir.File(kBackupFile).c_str(), &st), 0);
  // The mask leaves out the file type bits, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    Fd f;
    // The slash at the end must not show up doubled in the path that is printed below.
    ASSERT_FALSE(OpenBackupForAppend(dir.path() + "/", kBackupFile, &f));
    ASSERT_FALSE(f.WriteAll("/blocks/B\n"));
  }
  EXPECT_EQ(dir.Read(kBackupFile), "/blocks/A\n/blocks/B\n");
  const std::string path = dir.File(kBackupFile);
  // The first open prints one line; the second prints the same line and then the warning, as the
  // file exists by then.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "  - backup file will be written to " + path,
                                 "  - backup file will be written to " + path,
                                 "WARN: backup file " + path +
                                     " already exists. CIDs-Multihash pairs will be appended",
                             }));
}

TEST(BackupFileTest, CutLastLineIsDroppedBeforeAppending) {
  // What is kept ends at the last newline, so "/blocks/BCU" goes and a file without a newline
  // becomes empty. In the long rows that newline lies thousands of bytes before the end.
  struct Case {
    std::string before;
    std::string kept;
  } cases[] = {
      {"/blocks/A\n/blocks/B\n", "/blocks/A\n/blocks/B\n"},
      {"/blocks/A\n/blocks/BCU", "/blocks/A\n"},
      {"/blocks/HALF", ""},
      {"", ""},
      {"/blocks/A\n" + std::string(10000, 'x'), "/blocks/A\n"},
      {std::string(9000, 'y') + "\n" + std::string(5000, 'x'), std::string(9000, 'y') + "\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ConsoleCapture console;
    dir.Write(kBackupFile, c.before);
    Fd f;
    ASSERT_FALSE(OpenBackupForAppend(dir.path(), kBackupFile, &f));
    ASSERT_FALSE(f.WriteAll("/blocks/NEXT\n"));
    EXPECT_EQ(dir.Read(kBackupFile), c.kept + "/blocks/NEXT\n");
  }
}

TEST(BackupFileTest, CreateFailsInAMissingDirectory) {
  ConsoleCapture console;
  Fd f;
  // The directory is not created on demand; the open fails and the error names the full path.
  Error err = OpenBackupForAppend("/nonexistent-nolt-dir", kBackupFile, &f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "open /nonexistent-nolt-dir/11-to-12-cids.txt: no such file or directory");
}

}  // namespace
}  // namespace nolt::migration
