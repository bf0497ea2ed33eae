// The checker on small hand-written traces: correct call orders pass, and
// each rule is broken once on purpose and must be named.
#include "durability_checker.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nolt::powercut {
namespace {

// A repository /r with one block file A (version-11 name) whose version-12
// name is B, in the flat-file store's shard directories.
const std::string kRepo = R"(#repo /r
#dir /r/blocks
#dir /r/blocks/AA
#dir /r/datastore
#file /r/version
#file /r/blocks/AA/A.data
#file /r/datastore/000003.log
#pair A.data B.data
)";

// The backup file written and durable, data and name.
const std::string kBackup = R"(
10  openat(AT_FDCWD</r>, "/r/11-to-12-cids.txt", O_RDWR|O_CREAT|O_APPEND|O_CLOEXEC, 0644) = 8</r/11-to-12-cids.txt>
10  write(8</r/11-to-12-cids.txt>, ""..., 66) = 66
10  fdatasync(8</r/11-to-12-cids.txt>) = 0
10  openat(AT_FDCWD</r>, "/r", O_RDONLY|O_DIRECTORY) = 9</r>
10  fsync(9</r>) = 0
)";

// The new version written through a synced temporary file and renamed into
// place, then the repository directory synced.
const std::string kVersion = R"(
10  openat(AT_FDCWD</r>, "/r/.version.tmp", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0644) = 8</r/.version.tmp>
10  write(8</r/.version.tmp>, ""..., 3) = 3
10  fsync(8</r/.version.tmp>) = 0
10  rename("/r/.version.tmp", "/r/version") = 0
10  fsync(9</r>) = 0
)";

// A rename writes no data, and #file has declared A's data durable, so only names are left
// pending: BB in /r/blocks, B.data in BB and the removal of A.data in AA. kCopyNamesDurable with
// kSyncOldDir clears the three one directory at a time; one kSyncFs clears them together.
const std::string kDirectRenames = R"(
11  mkdir("/r/blocks/BB", 0755) = 0
11  rename("/r/blocks/AA/A.data", "/r/blocks/BB/B.data") = 0
)";

// The generic path: a temporary file written, synced and renamed into a new
// shard directory.
const std::string kGenericCopy = R"(
11  openat(AT_FDCWD</r>, "/r/blocks/.temp/temp-1", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 12</r/blocks/.temp/temp-1>
11  write(12</r/blocks/.temp/temp-1>, ""..., 300) = 300
11  fsync(12</r/blocks/.temp/temp-1>) = 0
11  mkdir("/r/blocks/BB", 0755) = 0
11  rename("/r/blocks/.temp/temp-1", "/r/blocks/BB/B.data") = 0
)";

// Two directories, because a name counts as durable only when each new entry on its path is: BB
// holds the entry of B.data, and /r/blocks holds the entry of the new BB.
const std::string kCopyNamesDurable = R"(
11  openat(AT_FDCWD</r>, "/r/blocks/BB", O_RDONLY|O_DIRECTORY) = 13</r/blocks/BB>
11  fsync(13</r/blocks/BB>) = 0
11  openat(AT_FDCWD</r>, "/r/blocks", O_RDONLY|O_DIRECTORY) = 14</r/blocks>
11  fsync(14</r/blocks>) = 0
)";

// The unlink is where copy-before-delete is judged, so the copy must be durable by the end of the
// piece placed in front of this one. The fsync serves version-last instead: the removal from AA is
// itself a change that must reach the disk before the version.
const std::string kDeleteOld = R"(
11  unlink("/r/blocks/AA/A.data") = 0
11  openat(AT_FDCWD</r>, "/r/blocks/AA", O_RDONLY|O_DIRECTORY) = 15</r/blocks/AA>
11  fsync(15</r/blocks/AA>) = 0
)";

// Goes with kDirectRenames, whose rename also takes a name out of AA. kCopyNamesDurable does not
// touch AA, so without this piece that removal would still be pending at the version rename.
const std::string kSyncOldDir = R"(
11  openat(AT_FDCWD</r>, "/r/blocks/AA", O_RDONLY|O_DIRECTORY) = 15</r/blocks/AA>
11  fsync(15</r/blocks/AA>) = 0
)";

// Made by thread 10 for changes of thread 11; what counts is that they had completed, not who made
// them. Descriptor 14 needs no openat before it in the trace, because the reader takes the path
// from the text between the angle brackets.
const std::string kSyncFs = R"(
10  syncfs(14</r/blocks>) = 0
)";

// Writes to a log that exists from the start, so its name is durable and only its data becomes
// dirty.
const std::string kLevelDbWrite = R"(
11  write(6</r/datastore/000003.log>, ""..., 120) = 120
)";
const std::string kLevelDbSync = R"(
11  fdatasync(6</r/datastore/000003.log>) = 0
)";

// The reverse run: a copy back to the version-11 name.
const std::string kReverseCopy = R"(#reverse
#file /r/11-to-12-cids.txt
#dir /r/blocks/BB
#file /r/blocks/BB/B.data
11  openat(AT_FDCWD</r>, "/r/blocks/.temp/temp-2", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 12</r/blocks/.temp/temp-2>
11  write(12</r/blocks/.temp/temp-2>, ""..., 300) = 300
11  fsync(12</r/blocks/.temp/temp-2>) = 0
11  rename("/r/blocks/.temp/temp-2", "/r/blocks/AA/A.data") = 0
)";
// One directory is enough after kReverseCopy: the copy's data was synced under its temporary name,
// and AA existed before the run, so only the entry A.data in AA is pending.
const std::string kReverseCopyDurable = R"(
11  fsync(15</r/blocks/AA>) = 0
)";
// In a right order this comes after kVersion, whose last call syncs /r and so makes the version
// rename durable. Placed before that sync, it breaks the reverse rule.
const std::string kRenameBackup = R"(
10  rename("/r/11-to-12-cids.txt", "/r/11-to-12-cids.txt.reverted") = 0
)";

// The trace is a sum of the pieces above, and their order in the sum is the order of the calls.
// kRepo comes first, since its directives say what exists before the first call.
struct Case {
  std::string name;
  std::string trace;
  std::string rule;  // the one rule broken, or empty when the order is right
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the struct
// as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A row that breaks a rule has to be right in other respects, or a second rule is named as well.
// DeleteBeforeCopyNameIsDurable, for example, has kSyncFs after kDeleteOld: BB and B.data are
// still pending there, and without the sync version-last would be broken too. The strings joined
// here must be defined further up in this file, because such globals are initialised in the order
// of their definition.
const Case kCases[] = {
    // Right orders.
    {"DirectRenamesThenSyncFs", kRepo + kBackup + kDirectRenames + kSyncFs + kVersion, ""},
    {"DirectRenamesThenDirectorySyncs",
     kRepo + kBackup + kDirectRenames + kCopyNamesDurable + kSyncOldDir + kVersion, ""},
    {"GenericCopySyncedThenDelete",
     kRepo + kBackup + kGenericCopy + kCopyNamesDurable + kDeleteOld + kVersion, ""},
    {"GenericCopyThenSyncFsThenDelete",
     kRepo + kBackup + kGenericCopy + kSyncFs + kDeleteOld + kSyncFs + kVersion, ""},
    {"LevelDbLogSynced", kRepo + kBackup + kLevelDbWrite + kLevelDbSync + kVersion, ""},
    {"ReverseCopiesThenVersionThenRename",
     kRepo + kReverseCopy + kReverseCopyDurable + kVersion + kRenameBackup, ""},
    {"CallsSplitAcrossThreads", kRepo + kBackup + kDirectRenames + R"(
12  syncfs(14</r/blocks> <unfinished ...>
11  write(1<pipe:[7]>, ""..., 20) = 20
12  <... syncfs resumed>) = 0
)" + kVersion,
     ""},
    // A link that ended before the sync started is covered by it, even
    // when the sync's line is split.
    {"LinkEndsBeforeTheSyncStarts", kRepo + kBackup + R"(
11  mkdir("/r/blocks/BB", 0755) = 0
11  link("/r/blocks/AA/A.data", "/r/blocks/BB/B.data" <unfinished ...>
11  <... link resumed>) = 0
12  syncfs(14</r/blocks> <unfinished ...>
11  write(1<pipe:[7]>, ""..., 20) = 20
12  <... syncfs resumed>) = 0
11  unlink("/r/blocks/AA/A.data") = 0
)" + kSyncFs + kVersion,
     ""},
    {"VersionWrittenInPlaceAndSynced", kRepo + kBackup + kDirectRenames + kSyncFs + R"(
10  openat(AT_FDCWD</r>, "/r/version", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0644) = 8</r/version>
10  write(8</r/version>, "12\n", 3) = 3
10  fsync(8</r/version>) = 0
)",
     ""},
    {"NoVersionWrittenAfterAFailure", kRepo + kBackup + kDirectRenames, ""},

    // version last
    {"VersionBeforeRenamesAreDurable", kRepo + kBackup + kDirectRenames + kVersion,
     std::string(kVersionLast)},
    {"NewShardDirectoryEntryNotSynced", kRepo + kBackup + kDirectRenames + R"(
11  fsync(13</r/blocks/BB>) = 0
11  fsync(15</r/blocks/AA>) = 0
)" + kVersion,
     std::string(kVersionLast)},
    {"SyncFileRangeIsNoBarrier", kRepo + kBackup + kGenericCopy + R"(
11  sync_file_range(13</r/blocks/BB>, 0, 0, SYNC_FILE_RANGE_WRITE) = 0
11  fsync(14</r/blocks>) = 0
)" + kVersion,
     std::string(kVersionLast)},
    // Another thread's link that ends while a syncfs runs may reach the disk
    // after it: the old name may not go on the strength of that sync.
    {"LinkEndsAfterTheSyncStarted", kRepo + kBackup + R"(
11  mkdir("/r/blocks/BB", 0755) = 0
11  link("/r/blocks/AA/A.data", "/r/blocks/BB/B.data" <unfinished ...>
12  syncfs(14</r/blocks> <unfinished ...>
11  <... link resumed>) = 0
12  <... syncfs resumed>) = 0
11  unlink("/r/blocks/AA/A.data") = 0
)" + kSyncFs + kVersion,
     std::string(kCopyBeforeDelete)},
    // The same for a file's data and a directory's fsync.
    {"CopyDataEndsAfterItsFsyncStarted", kRepo + kBackup + R"(
11  openat(AT_FDCWD</r>, "/r/blocks/.temp/temp-1", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 12</r/blocks/.temp/temp-1>
11  write(12</r/blocks/.temp/temp-1>, ""..., 300 <unfinished ...>
13  fsync(12</r/blocks/.temp/temp-1> <unfinished ...>
11  <... write resumed>) = 300
13  <... fsync resumed>) = 0
11  mkdir("/r/blocks/BB", 0755) = 0
11  rename("/r/blocks/.temp/temp-1", "/r/blocks/BB/B.data") = 0
)" + kCopyNamesDurable + kDeleteOld + kSyncFs + kVersion,
     std::string(kCopyBeforeDelete)},
    {"FailedSyncDoesNotCount", kRepo + kBackup + kDirectRenames + R"(
10  syncfs(14</r/blocks>) = -1 EIO (Input/output error) (INJECTED)
)" + kVersion,
     std::string(kVersionLast)},
    {"CopyDataNotSynced", kRepo + kBackup + R"(
11  openat(AT_FDCWD</r>, "/r/blocks/.temp/temp-1", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 12</r/blocks/.temp/temp-1>
11  write(12</r/blocks/.temp/temp-1>, ""..., 300) = 300
11  rename("/r/blocks/.temp/temp-1", "/r/blocks/AA/B.data") = 0
11  fsync(15</r/blocks/AA>) = 0
)" + kVersion,
     std::string(kVersionLast)},
    {"AnonymousFileLinkedWithoutSync", kRepo + kBackup + R"(
11  openat(AT_FDCWD</r>, "/r/blocks/AA", O_RDWR|O_TMPFILE|O_CLOEXEC, 0600) = 12</r/blocks/AA/#1234 (deleted)>
11  write(12</r/blocks/AA/#1234 (deleted)>, ""..., 300) = 300
11  linkat(12</r/blocks/AA/#1234 (deleted)>, "", AT_FDCWD</r>, "/r/blocks/AA/B.data", AT_EMPTY_PATH) = 0
11  fsync(15</r/blocks/AA>) = 0
)" + kVersion,
     std::string(kVersionLast)},
    {"LevelDbLogNotSynced", kRepo + kBackup + kLevelDbWrite + kVersion, std::string(kVersionLast)},
    {"VersionTempFileNotSynced", kRepo + kBackup + kDirectRenames + kSyncFs + R"(
10  openat(AT_FDCWD</r>, "/r/.version.tmp", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0644) = 8</r/.version.tmp>
10  write(8</r/.version.tmp>, ""..., 3) = 3
10  rename("/r/.version.tmp", "/r/version") = 0
10  fsync(9</r>) = 0
)",
     std::string(kVersionLast)},
    {"RepositoryDirectoryNotSyncedAfterVersionRename",
     kRepo + kBackup + kDirectRenames + kSyncFs + R"(
10  openat(AT_FDCWD</r>, "/r/.version.tmp", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0644) = 8</r/.version.tmp>
10  write(8</r/.version.tmp>, ""..., 3) = 3
10  fdatasync(8</r/.version.tmp>) = 0
10  rename("/r/.version.tmp", "/r/version") = 0
)",
     std::string(kVersionLast)},

    // copy before delete
    {"DeleteBeforeCopyDataIsDurable", kRepo + kBackup + R"(
11  openat(AT_FDCWD</r>, "/r/blocks/.temp/temp-1", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 12</r/blocks/.temp/temp-1>
11  write(12</r/blocks/.temp/temp-1>, ""..., 300) = 300
11  mkdir("/r/blocks/BB", 0755) = 0
11  rename("/r/blocks/.temp/temp-1", "/r/blocks/BB/B.data") = 0
)" + kCopyNamesDurable + kDeleteOld + kSyncFs + kVersion,
     std::string(kCopyBeforeDelete)},
    {"DeleteBeforeCopyNameIsDurable", kRepo + kBackup + kGenericCopy + kDeleteOld + kSyncFs + kVersion,
     std::string(kCopyBeforeDelete)},
    {"DeleteBeforeNewShardDirectoryIsDurable", kRepo + kBackup + kGenericCopy + R"(
11  openat(AT_FDCWD</r>, "/r/blocks/BB", O_RDONLY|O_DIRECTORY) = 13</r/blocks/BB>
11  fsync(13</r/blocks/BB>) = 0
)" + kDeleteOld + kSyncFs + kVersion,
     std::string(kCopyBeforeDelete)},
    {"DeleteWithoutAnyCopy", kRepo + kBackup + kDeleteOld + kSyncFs + kVersion,
     std::string(kCopyBeforeDelete)},

    // backup first
    {"BlockMovedBeforeBackupDataIsDurable", kRepo + R"(
10  openat(AT_FDCWD</r>, "/r/11-to-12-cids.txt", O_RDWR|O_CREAT|O_APPEND|O_CLOEXEC, 0644) = 8</r/11-to-12-cids.txt>
10  write(8</r/11-to-12-cids.txt>, ""..., 66) = 66
10  openat(AT_FDCWD</r>, "/r", O_RDONLY|O_DIRECTORY) = 9</r>
10  fsync(9</r>) = 0
)" + kDirectRenames + kSyncFs + kVersion,
     std::string(kBackupFirst)},
    {"BlockMovedBeforeBackupNameIsDurable", kRepo + R"(
10  openat(AT_FDCWD</r>, "/r/11-to-12-cids.txt", O_RDWR|O_CREAT|O_APPEND|O_CLOEXEC, 0644) = 8</r/11-to-12-cids.txt>
10  write(8</r/11-to-12-cids.txt>, ""..., 66) = 66
10  fdatasync(8</r/11-to-12-cids.txt>) = 0
)" + kDirectRenames + kSyncFs + kVersion,
     std::string(kBackupFirst)},
    {"SecondWriteToBackupNotSynced", kRepo + kBackup + kDirectRenames + kSyncFs + R"(
10  write(8</r/11-to-12-cids.txt>, ""..., 66) = 66
11  write(6</r/datastore/000003.log>, ""..., 120) = 120
11  fdatasync(6</r/datastore/000003.log>) = 0
)" + kVersion,
     std::string(kBackupFirst)},

    // reverse
    {"ReverseVersionBeforeCopiesAreDurable", kRepo + kReverseCopy + kVersion + kRenameBackup,
     std::string(kReverse)},
    {"ReverseBackupRenamedBeforeVersionIsDurable", kRepo + kReverseCopy + kReverseCopyDurable + R"(
10  openat(AT_FDCWD</r>, "/r/.version.tmp", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0644) = 8</r/.version.tmp>
10  write(8</r/.version.tmp>, ""..., 3) = 3
10  fsync(8</r/.version.tmp>) = 0
10  rename("/r/.version.tmp", "/r/version") = 0
)" + kRenameBackup + R"(
10  fsync(9</r>) = 0
)",
     std::string(kReverse)},
    {"ReverseBackupRenamedBeforeVersionIsWritten",
     kRepo + kReverseCopy + kReverseCopyDurable + kRenameBackup + kVersion, std::string(kReverse)},
};

class DurabilityCheckerTest : public ::testing::TestWithParam<Case> {};

TEST_P(DurabilityCheckerTest, NamesTheBrokenRule) {
  const Case& c = GetParam();
  // The options stay at their defaults, so the repository path, the pairs and the reverse flag
  // come from the directives in the trace.
  const std::vector<Violation> got = CheckTrace(c.trace);
  // A set, because one wrong order can be reported more than once; the test asks which rules are
  // broken, not how often.
  std::set<std::string> rules;
  std::string listing;
  for (const Violation& v : got) {
    rules.insert(v.rule);
    listing += v.rule + " at line " + std::to_string(v.line) + ": " + v.what + "\n";
  }
  // An empty rule needs its own branch: a set built from it would hold one empty string and could
  // not equal the empty set of a trace without violations.
  if (c.rule.empty()) {
    EXPECT_TRUE(rules.empty()) << listing;
  } else {
    // Equality rather than membership, so a row also fails when a further rule is named along with
    // the expected one.
    EXPECT_EQ(rules, std::set<std::string>{c.rule}) << listing;
  }
}

// The row's name becomes part of the test name, so it must be unique in the table and made of
// characters GoogleTest allows there, such as letters and digits, without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Traces, DurabilityCheckerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// One reader serves the whole test, so its line count and its half-finished calls carry over from
// one Feed to the next. Adding or removing a Feed before the resumed fdatasync shifts the line
// numbers expected there.
TEST(StraceEventsTest, ReadsCallsAsStraceWritesThem) {
  StraceReader r;
  auto e = r.Feed(R"(4574  renameat2(AT_FDCWD</tmp/x>, "a/b", 7</r/blocks>, "C.data", RENAME_NOREPLACE) = 0)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::kRename);
  EXPECT_EQ(e->path, "/tmp/x/a/b");
  EXPECT_EQ(e->path2, "/r/blocks/C.data");
  EXPECT_FALSE(e->failed);

  // The other way strace prints a process, with a padded number. The escaped quote must neither
  // end the name nor keep its backslash, and a failed call still yields its path.
  e = r.Feed(R"([pid  12] unlinkat(5</r/d>, "x\"y", 0) = -1 ENOENT (No such file or directory))");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pid, 12);
  EXPECT_EQ(e->kind, Kind::kUnlink);
  EXPECT_EQ(e->path, "/r/d/x\"y");
  EXPECT_TRUE(e->failed);

  // The comma inside the descriptor's path must not split the argument. This half gives no event
  // yet; its text waits under pid 7 until the resumed line, and the signal line of pid 8 in
  // between must not disturb it.
  EXPECT_FALSE(r.Feed("7  fdatasync(3</r/a, b.log> <unfinished ...>"));
  EXPECT_FALSE(r.Feed("8  --- SIGCHLD {si_signo=SIGCHLD} ---"));
  e = r.Feed("7  <... fdatasync resumed>) = 0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::kSync);
  EXPECT_EQ(e->path, "/r/a, b.log");
  // Feed also numbers lines that give no event: the rename is 1, the unlinkat 2, the unfinished
  // half 3, the signal 4 and the resumed half 5. The checker needs both ends to decide what had
  // completed before a sync started.
  EXPECT_EQ(e->line, 5u);
  EXPECT_EQ(e->start_line, 3u);

  // The joined name /w/../r/./v cleans to /r/v, the same path the result shows beside descriptor
  // 4, so both ways of finding it agree.
  e = r.Feed(R"(7  openat(AT_FDCWD</w>, "../r/./v", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 4</r/v>)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::kOpen);
  EXPECT_EQ(e->path, "/r/v");
  EXPECT_TRUE(e->create && e->truncate && !e->exclusive);
}

}  // namespace
}  // namespace nolt::powercut
