/*
 * Exercises the Fd wrapper and the POSIX file system on real files in a temporary directory, then
 * the fault-injecting wrapper and the helpers built on the interface. An Error converts to true
 * when it holds a failure, so ASSERT_FALSE around a call means the call must succeed.
 * FaultyFileSystem matches calls by operation and path text, fails the chosen ones with a given
 * errno, and passes the rest to the disk while recording them. The tests use that record to check
 * the order of steps, and the untouched fs_ to prepare files and inspect the outcome.
 */
#include "base/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/faulty_filesystem.h"
#include "base/fd.h"
#include "base/os_error.h"
#include "temp_dir.h"

namespace nolt {
namespace {

class FdTest : public TempDirTest {};

TEST_F(FdTest, WriteReadRoundTripAndCloseOnce) {
  FileSystem& fs = PosixFileSystem();
  Fd f;
  ASSERT_FALSE(fs.CreateExclusive(Path("a"), 0600, &f));
  EXPECT_EQ(f.path(), Path("a"));
  // Long enough that a reader with a small fixed buffer needs several reads, so a loop that stops
  // after the first one shows up.
  const std::string big(200000, 'z');
  ASSERT_FALSE(f.WriteAll("head "));
  ASSERT_FALSE(f.WriteAll(big));
  ASSERT_FALSE(f.Sync());
  ASSERT_FALSE(f.Close());
  EXPECT_FALSE(f.is_open());
  EXPECT_FALSE(f.Close()) << "closing nothing succeeds";

  // The old text must be replaced, not appended to.
  std::string got = "stale";
  ASSERT_FALSE(ReadFile(fs, Path("a"), &got));
  EXPECT_EQ(got, "head " + big);

  Fd r;
  ASSERT_FALSE(fs.Open(Path("a"), O_RDONLY, 0, &r));
  char buf[5];
  size_t n = 99;
  ASSERT_FALSE(r.Read(buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "head ");
  // The five bytes read above moved the offset past "head ", so only the big part is left. got
  // still holds the whole file here and must be overwritten.
  ASSERT_FALSE(r.ReadAll(&got));
  EXPECT_EQ(got, big) << "ReadAll reads from the offset";
  ASSERT_FALSE(r.Read(buf, sizeof buf, &n));
  EXPECT_EQ(n, 0u) << "end of file";
}

TEST_F(FdTest, FailuresNameThePathAndLeaveOutParamsEmpty) {
  Fd w;
  // Reading a write-only descriptor fails with EBADF although it is open, which gives a real read
  // failure without any injection. The read-only descriptor below does the same for writing.
  ASSERT_FALSE(PosixFileSystem().Open(Path("w"), O_WRONLY | O_CREAT, 0600, &w));
  ASSERT_FALSE(w.WriteAll("data"));
  std::string out = "stale";
  Error err = w.ReadAll(&out);
  EXPECT_EQ(err.message(), "read " + Path("w") + ": bad file descriptor");
  EXPECT_EQ(out, "");
  char buf[4];
  size_t n = 7;
  EXPECT_TRUE(w.Read(buf, sizeof buf, &n));
  // The count is reset on failure, so a caller that looks at n does not take old buffer contents
  // for data.
  EXPECT_EQ(n, 0u);

  Fd r;
  ASSERT_FALSE(PosixFileSystem().Open(Path("w"), O_RDONLY, 0, &r));
  EXPECT_EQ(r.WriteAll("x").message(), "write " + Path("w") + ": bad file descriptor");
}

TEST_F(FdTest, MoveAndReleaseTransferOwnership) {
  Fd a;
  ASSERT_FALSE(PosixFileSystem().CreateExclusive(Path("m"), 0600, &a));
  const int raw = a.get();
  // The move must leave the source closed; if both held the number, it could be closed twice, the
  // second time perhaps after another file had been given it.
  Fd b(std::move(a));
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b.path(), Path("m"));
  Fd c;
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  // Release hands back the number without closing it, so from here on the test has to close it
  // itself.
  EXPECT_EQ(c.Release(), raw);
  EXPECT_FALSE(c.is_open());
  // Still open after the release: the caller owns it now.
  EXPECT_EQ(::write(raw, "x", 1), 1);
  EXPECT_EQ(::close(raw), 0);
}

TEST_F(FdTest, CloseReportsAFailedClose) {
  // A descriptor number that is not open: close fails with EBADF.
  Fd f(1000, "/nowhere");
  EXPECT_EQ(f.Close().message(), "close /nowhere: bad file descriptor");
  // The number is given up even though close failed, so a later Close does not try it again.
  EXPECT_FALSE(f.is_open());
}

class PosixFileSystemTest : public TempDirTest {
 protected:
  FileSystem& fs_ = PosixFileSystem();
  // Creates a file through the real file system, so in the derived fixtures this neither uses up a
  // failure rule nor appears among the recorded calls. The name must be new, since the creation is
  // exclusive. A failed ASSERT here leaves only this helper; the calling test goes on.
  void Touch(const std::string& rel, const std::string& data = "") {
    Fd f;
    ASSERT_FALSE(fs_.CreateExclusive(Path(rel), 0644, &f));
    ASSERT_FALSE(fs_.Write(f, data));
    ASSERT_FALSE(f.Close());
  }
};

TEST_F(PosixFileSystemTest, MissingIsNotExistAndOnlyThat) {
  Fd f;
  FileInfo info;
  Fd dir;
  ASSERT_FALSE(fs_.Open(Path(""), O_RDONLY | O_DIRECTORY, 0, &dir));
  // The calls are made while the table is being built, in the order written, so the loop below
  // only looks at finished errors.
  struct Case {
    const char* name;
    Error err;
    const Error* cls;
  } cases[] = {
      {"open missing", fs_.Open(Path("none"), O_RDONLY, 0, &f), &ErrNotExist},
      {"stat missing", fs_.Stat(Path("none"), &info), &ErrNotExist},
      {"lstat in an open directory, missing", fs_.LstatAt(dir, "none", &info), &ErrNotExist},
      {"remove missing", fs_.Remove(Path("none")), &ErrNotExist},
      {"rename missing", fs_.Rename(Path("none"), Path("other")), &ErrNotExist},
      {"link missing", fs_.Link(Path("none"), Path("other")), &ErrNotExist},
      {"syncdir missing", fs_.SyncDir(Path("none")), &ErrNotExist},
      {"readdir missing", fs_.ReadDir(Path("none"), [](const DirEntry&) { return true; }),
       &ErrNotExist},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Is(c.err, *c.cls)) << c.name << ": " << c.err.message();
    // LstatAt was given just a descriptor and an entry name, yet its message must show the full
    // path like the others.
    EXPECT_NE(c.err.message().find(Path("none")), std::string::npos) << c.name;
  }
}

// An entry looked up through its open directory is the entry Lstat sees:
// a symbolic link itself, not what it points to.
TEST_F(PosixFileSystemTest, LstatAtIsLstatOfTheEntry) {
  Touch("f", "three");
  ASSERT_EQ(::symlink("f", Path("l").c_str()), 0);
  Fd dir;
  ASSERT_FALSE(fs_.Open(Path(""), O_RDONLY | O_DIRECTORY, 0, &dir));
  for (const char* name : {"f", "l"}) {
    FileInfo at, by_path;
    ASSERT_FALSE(fs_.LstatAt(dir, name, &at)) << name;
    ASSERT_FALSE(fs_.Lstat(Path(name), &by_path)) << name;
    // Following the link would show here: "l" would give the inode of "f", a regular file's mode,
    // and size 5 for "three" instead of 1, the length of the link text "f".
    EXPECT_EQ(at.ino, by_path.ino) << name;
    EXPECT_EQ(at.mode, by_path.mode) << name;
    EXPECT_EQ(at.size, by_path.size) << name;
  }
}

TEST_F(PosixFileSystemTest, CreateMkdirLinkRefuseWhatExists) {
  Touch("f", "one");
  ASSERT_FALSE(fs_.Mkdir(Path("d"), 0755));
  Fd f;
  EXPECT_TRUE(Is(fs_.CreateExclusive(Path("f"), 0644, &f), ErrExist));
  EXPECT_TRUE(Is(fs_.Mkdir(Path("d"), 0755), ErrExist));
  EXPECT_TRUE(Is(fs_.Mkdir(Path("f"), 0755), ErrExist));
  // Linking a file onto its own name is refused as well, since the new name is taken.
  EXPECT_TRUE(Is(fs_.Link(Path("f"), Path("f")), ErrExist));
  FileInfo info;
  // A regular file in the middle of a path gives ErrNotDir, not ErrNotExist, so callers that
  // accept a missing file do not accept this.
  EXPECT_TRUE(Is(fs_.Stat(Path("f/x"), &info), ErrNotDir));
  Touch("g");
  EXPECT_TRUE(Is(fs_.Mkdir(Path("g/sub"), 0755), ErrNotDir));
}

TEST_F(PosixFileSystemTest, StatRenameLinkRemove) {
  Touch("f", "12345");
  FileInfo info;
  ASSERT_FALSE(fs_.Stat(Path("f"), &info));
  EXPECT_EQ(info.size, 5);
  EXPECT_TRUE(info.is_regular());
  EXPECT_FALSE(info.is_dir());
  EXPECT_EQ(info.nlink, 1u);

  ASSERT_FALSE(fs_.Link(Path("f"), Path("g")));
  FileInfo linked;
  ASSERT_FALSE(fs_.Stat(Path("g"), &linked));
  // Both names lead to the same inode, whose link count rises from 1 to 2.
  EXPECT_EQ(linked.ino, info.ino);
  EXPECT_EQ(linked.nlink, 2u);

  // h has to be a separate file: POSIX rename does nothing, and keeps both names, when they are
  // already links to the same file. As it is, g disappears and h becomes the second name of f's
  // inode.
  Touch("h", "replaced");
  ASSERT_FALSE(fs_.Rename(Path("g"), Path("h")));  // replaces h
  std::string got;
  ASSERT_FALSE(ReadFile(fs_, Path("h"), &got));
  EXPECT_EQ(got, "12345");
  EXPECT_TRUE(Is(fs_.Stat(Path("g"), &info), ErrNotExist));

  ASSERT_FALSE(fs_.Remove(Path("h")));
  ASSERT_FALSE(fs_.Mkdir(Path("d"), 0755));
  ASSERT_FALSE(fs_.Remove(Path("d"))) << "an empty directory";
  ASSERT_FALSE(fs_.Mkdir(Path("d"), 0755));
  Touch("d/x");
  // The system reports a directory with entries as ENOTEMPTY or EEXIST, and callers see ErrExist.
  EXPECT_TRUE(Is(fs_.Remove(Path("d")), ErrExist)) << "a directory that is not empty";
}

TEST_F(PosixFileSystemTest, ReadDirListsEntriesAndStopsWhenAsked) {
  ASSERT_FALSE(fs_.Mkdir(Path("sub"), 0755));
  Touch("a");
  Touch("b");
  std::set<std::string> files, dirs;
  ASSERT_FALSE(fs_.ReadDir(dir_, [&](const DirEntry& e) {
    (e.is_dir ? dirs : files).insert(std::string(e.name));
    return true;
  }));
  // The sets must match exactly, so "." and ".." may not be reported either.
  EXPECT_EQ(files, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(dirs, (std::set<std::string>{"sub"}));

  int seen = 0;
  // The callback returns true for the first entry and false for the second, which ends the listing
  // with one of the three entries unseen. Stopping early is not an error.
  ASSERT_FALSE(fs_.ReadDir(dir_, [&](const DirEntry&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);

  EXPECT_TRUE(Is(fs_.ReadDir(Path("a"), [](const DirEntry&) { return true; }), ErrNotDir));
}

TEST_F(PosixFileSystemTest, SyncsSucceedOnAnOrdinaryFileSystem) {
  Touch("f", "x");
  Fd f;
  ASSERT_FALSE(fs_.Open(Path("f"), O_WRONLY | O_APPEND, 0, &f));
  ASSERT_FALSE(fs_.Write(f, "y"));
  EXPECT_FALSE(fs_.Sync(f));
  Error dir_err = fs_.SyncDir(dir_);
  // Whether a directory can be synced depends on the file system holding the temporary directory,
  // so a refusal of that kind is accepted, but no other failure.
  EXPECT_TRUE(!dir_err || Is(dir_err, ErrDirSyncUnsupported)) << dir_err.message();
  EXPECT_FALSE(fs_.SyncFs(dir_));
  // A file's path serves as well as a directory's to name the file system to sync.
  EXPECT_FALSE(fs_.SyncFs(Path("f")));
  EXPECT_TRUE(Is(fs_.SyncFs(Path("none")), ErrNotExist));
}

// The calls on an open file and the free-room look-up: what they report on
// the disk, and the same calls failed through the wrapper with the texts
// of the real failures.
TEST_F(PosixFileSystemTest, OpenFileCallsAndFreeRoom) {
  Touch("f", "0123456789");
  Fd f;
  ASSERT_FALSE(fs_.Open(Path("f"), O_RDWR, 0, &f));
  FileInfo info;
  ASSERT_FALSE(fs_.Fstat(f, &info));
  EXPECT_EQ(info.size, 10);
  EXPECT_TRUE(info.is_regular());
  char buf[16];
  size_t got = 0;
  // Four bytes from offset 3 of "0123456789" are "3456". The next read asks for 16 bytes at offset
  // 8, where only two remain.
  ASSERT_FALSE(fs_.Pread(f, buf, 4, 3, &got));
  EXPECT_EQ(std::string(buf, got), "3456");
  // Short only at the end of the file.
  ASSERT_FALSE(fs_.Pread(f, buf, sizeof buf, 8, &got));
  EXPECT_EQ(std::string(buf, got), "89");
  ASSERT_FALSE(fs_.Ftruncate(f, 5));
  ASSERT_FALSE(fs_.Fstat(f, &info));
  EXPECT_EQ(info.size, 5);
  FsSpace space;
  ASSERT_FALSE(fs_.Statvfs(dir_, &space));
  EXPECT_GT(space.block_size, 0u);
  EXPECT_TRUE(Is(fs_.Statvfs(Path("none"), &space), ErrNotExist));

  FaultyFileSystem faulty;
  struct Case {
    FsOp op;
    const char* text;
  } cases[] = {{FsOp::kStat, "stat "}, {FsOp::kRead, "read "}, {FsOp::kTruncate, "truncate "},
               {FsOp::kStatvfs, "statvfs "}};
  // An empty pattern matches any path, and without further arguments a rule fails just the first
  // matching call. One rule per operation therefore fails each of the four calls below once.
  for (const Case& c : cases) faulty.FailOn(c.op, "", EIO);
  const std::string where = Path("f");
  EXPECT_EQ(faulty.Fstat(f, &info).message(), "stat " + where + ": input/output error");
  EXPECT_EQ(faulty.Pread(f, buf, 4, 0, &got).message(), "read " + where + ": input/output error");
  // got was 2 from the last read; an injected failure must clear it as a real one does.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(faulty.Ftruncate(f, 0).message(), "truncate " + where + ": input/output error");
  EXPECT_EQ(faulty.Statvfs(dir_, &space).message(), "statvfs " + dir_ + ": input/output error");
  for (const Case& c : cases) EXPECT_EQ(faulty.Injected(c.op), 1) << c.text;
  // A failed call did nothing.
  ASSERT_FALSE(fs_.Fstat(f, &info));
  EXPECT_EQ(info.size, 5);
  // Once the rules are spent the calls reach the disk.
  ASSERT_FALSE(faulty.Pread(f, buf, 2, 0, &got));
  EXPECT_EQ(std::string(buf, got), "01");
}

class FaultyFileSystemTest : public PosixFileSystemTest {
 protected:
  FaultyFileSystem faulty_;
};

TEST_F(FaultyFileSystemTest, FailsTheNthMatchingCallForTimes) {
  Touch("blocks-a");
  Touch("other");
  struct Case {
    const char* name;
    // The failures start at the nth matching call and last for times calls, or without end when
    // times is -1. With 2 and 2, call 1 passes, calls 2 and 3 fail, and calls 4 to 6 pass.
    int nth, times;
    std::string pattern;  // outcome of each of 6 calls on "blocks-a": F failed, . passed
  } cases[] = {
      {"first once", 1, 1, "F....."},
      {"third once", 3, 1, "..F..."},
      {"second twice", 2, 2, ".FF..."},
      {"from the fourth on", 4, -1, "...FFF"},
      {"never reached", 7, 1, "......"},
  };
  for (const Case& c : cases) {
    // A new wrapper for each case, so that match counts and rules do not carry over.
    FaultyFileSystem fs;
    fs.FailOn(FsOp::kStat, "blocks-", EIO, c.nth, c.times);
    std::string got;
    for (int i = 0; i < 6; i++) {
      FileInfo info;
      // Calls on other paths, and other ops, are not counted.
      EXPECT_FALSE(fs.Stat(Path("other"), &info)) << c.name;
      Fd f;
      // The path matches the rule but the operation does not, so this must leave the count for
      // kStat alone.
      EXPECT_FALSE(fs.Open(Path("blocks-a"), O_RDONLY, 0, &f)) << c.name;
      Error err = fs.Stat(Path("blocks-a"), &info);
      got += err ? 'F' : '.';
      if (err) {
        EXPECT_EQ(err.message(), "stat " + Path("blocks-a") + ": input/output error") << c.name;
        EXPECT_FALSE(Is(err, ErrNotExist)) << c.name;
      }
    }
    EXPECT_EQ(got, c.pattern) << c.name;
    // Injected counts the failures handed out, not the calls that matched.
    EXPECT_EQ(fs.Injected(FsOp::kStat), static_cast<int>(std::count(got.begin(), got.end(), 'F')));
  }
}

TEST_F(FaultyFileSystemTest, InjectedErrorsAreClassifiedLikeRealOnes) {
  Touch("f");
  // Each rule fails one call, which is why the second Open below succeeds and provides the
  // descriptor for the Write and Read checks.
  faulty_.FailOn(FsOp::kOpen, "", ENOENT);
  faulty_.FailOn(FsOp::kWrite, "f", ENOSPC);
  faulty_.FailOn(FsOp::kRename, "/to", EXDEV);  // matched on the second path
  faulty_.FailOn(FsOp::kLink, "", EPERM);
  // EINVAL from syncing a directory is classed as "not supported" rather than as a plain failure;
  // SyncDirIfSupported relies on that distinction.
  faulty_.FailOn(FsOp::kSyncDir, "", EINVAL);
  faulty_.FailOn(FsOp::kMkdir, "", EROFS);
  faulty_.FailOn(FsOp::kReadDir, "", EACCES);
  faulty_.FailOn(FsOp::kRead, "", EIO);
  Fd f;
  EXPECT_TRUE(Is(faulty_.Open(Path("f"), O_RDWR, 0, &f), ErrNotExist));
  EXPECT_FALSE(f.is_open()) << "a failed call does nothing";
  ASSERT_FALSE(faulty_.Open(Path("f"), O_RDWR, 0, &f));
  EXPECT_TRUE(Is(faulty_.Write(f, "x"), ErrNoSpace));
  std::string out = "stale";
  EXPECT_EQ(faulty_.Read(f, &out).message(), "read " + Path("f") + ": input/output error");
  EXPECT_EQ(out, "");
  Error err = faulty_.Rename(Path("f"), Path("to"));
  EXPECT_TRUE(Is(err, ErrCrossDevice));
  // Rename has two paths and its message names both, old one first.
  EXPECT_EQ(err.message(), "rename " + Path("f") + " " + Path("to") + ": invalid cross-device link");
  FileInfo info;
  EXPECT_FALSE(faulty_.Stat(Path("f"), &info)) << "not renamed";
  EXPECT_TRUE(Is(faulty_.Link(Path("f"), Path("g")), ErrLinksRefused));
  EXPECT_TRUE(Is(faulty_.SyncDir(dir_), ErrDirSyncUnsupported));
  EXPECT_TRUE(Is(faulty_.Mkdir(Path("d"), 0755), ErrReadOnly));
  EXPECT_TRUE(Is(faulty_.ReadDir(dir_, [](const DirEntry&) { return true; }), ErrPermission));
}

TEST_F(FaultyFileSystemTest, RecordsCallsAndClearsRules) {
  ASSERT_FALSE(faulty_.Mkdir(Path("d"), 0755));
  Error dir_err = faulty_.SyncDir(Path("d"));
  EXPECT_TRUE(!dir_err || Is(dir_err, ErrDirSyncUnsupported));
  // With times at -1 this rule would go on failing each Remove, so the second Remove can succeed
  // only because ClearFailures dropped it.
  faulty_.FailOn(FsOp::kRemove, "", EIO, 1, -1);
  EXPECT_TRUE(faulty_.Remove(Path("d")));
  faulty_.ClearFailures();
  EXPECT_FALSE(faulty_.Remove(Path("d")));
  EXPECT_TRUE(Is(faulty_.Rename(Path("d"), Path("e")), ErrNotExist));  // recorded all the same
  // Both Remove calls are listed, the injected failure and the one that reached the disk. The
  // second path is empty except for Rename, and clearing the rules did not clear the record.
  EXPECT_EQ(faulty_.Calls(), (std::vector<FsCall>{{FsOp::kMkdir, Path("d"), ""},
                                                  {FsOp::kSyncDir, Path("d"), ""},
                                                  {FsOp::kRemove, Path("d"), ""},
                                                  {FsOp::kRemove, Path("d"), ""},
                                                  {FsOp::kRename, Path("d"), Path("e")}}));
  EXPECT_EQ(faulty_.Paths(FsOp::kSyncDir), std::vector<std::string>{Path("d")});
  faulty_.ClearCalls();
  EXPECT_TRUE(faulty_.Calls().empty());
}

TEST_F(FaultyFileSystemTest, ConcurrentCallersShareTheCount) {
  Touch("f");
  // The eight threads make 8 * 50 = 400 matching calls. Calls 10 to 34 fail, 25 in all, whichever
  // threads make them; a count kept without synchronization could give another total.
  faulty_.FailOn(FsOp::kStat, "f", EIO, 10, 25);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        FileInfo info;
        if (faulty_.Stat(Path("f"), &info)) failed++;
      }
    });
  }
  // All threads must have finished before the totals are compared.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 25);
  EXPECT_EQ(faulty_.Paths(FsOp::kStat).size(), 400u);
}

// A directory sync refused by the file system's kind is no failure; every
// other failure is, with SyncDir's own error.
TEST_F(FaultyFileSystemTest, SyncDirIfSupportedAcceptsOnlyAnUnsupportedSync) {
  struct Case {
    int errnum;  // 0: not failed
    // EINVAL, EOPNOTSUPP and EBADF are taken to mean that this kind of file system cannot sync
    // directories, and become success. EIO and ENOSPC mean the sync was tried and failed, so they
    // are passed on.
    bool fails;
  } cases[] = {{0, false}, {EINVAL, false}, {EOPNOTSUPP, false}, {EBADF, false},
               {EIO, true},  {ENOSPC, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    FaultyFileSystem fs;
    // In the case with 0 the real sync runs; it passes even where the temporary directory's file
    // system refuses directory syncs.
    if (c.errnum != 0) fs.FailOn(FsOp::kSyncDir, "", c.errnum);
    Error err = SyncDirIfSupported(fs, dir_);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    if (c.fails) {
      EXPECT_EQ(err.message(), SyncDirError(dir_, c.errnum).message());
    }
    // The sync was attempted once, with no retry, whatever the outcome.
    EXPECT_EQ(fs.Paths(FsOp::kSyncDir), std::vector<std::string>{dir_});
  }
  Error missing = SyncDirIfSupported(fs_, Path("missing"));
  EXPECT_TRUE(Is(missing, ErrNotExist)) << missing.message();
}

// The contents are durable before they get the name, the name before the
// call returns; the temporary file goes once renamed.
TEST_F(FaultyFileSystemTest, ReplaceFileWritesSyncsRenamesThenSyncsTheDirectory) {
  Touch("target", "old");
  ASSERT_FALSE(ReplaceFile(faulty_, Path("target"), Path(".target.tmp"), "new contents"));
  std::string got;
  ASSERT_FALSE(ReadFile(fs_, Path("target"), &got));
  EXPECT_EQ(got, "new contents");
  // The record holds exactly these calls in this order. Renaming before the sync could, after a
  // crash, leave the target's name on incomplete contents.
  EXPECT_EQ(faulty_.Calls(), (std::vector<FsCall>{{FsOp::kOpen, Path(".target.tmp"), ""},
                                                  {FsOp::kWrite, Path(".target.tmp"), ""},
                                                  {FsOp::kSync, Path(".target.tmp"), ""},
                                                  {FsOp::kRename, Path(".target.tmp"), Path("target")},
                                                  {FsOp::kSyncDir, dir_, ""}}));
  FileInfo info;
  ASSERT_FALSE(fs_.Stat(Path("target"), &info));
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the expected mode is 0644, with 077 it is 0600.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(info.mode & 0777, 0644u & ~umask);
  EXPECT_TRUE(Is(fs_.Stat(Path(".target.tmp"), &info), ErrNotExist));
}

// Each step failing once: the caller learns which, the target holds what
// that step implies, and no temporary file stays behind.
TEST_F(FaultyFileSystemTest, ReplaceFileSaysWhichStepFailed) {
  struct Case {
    FsOp op;
    int errnum;
    bool fails;
    ReplaceStep step;
    // The rename is the turning point: a failure up to and including it leaves "old", while a
    // failed directory sync comes after it and leaves "new". An error alone therefore does not
    // tell a caller that the old contents are still there.
    const char* after;  // the target's contents afterwards
  } cases[] = {
      {FsOp::kOpen, EACCES, true, ReplaceStep::kTemporary, "old"},
      {FsOp::kWrite, ENOSPC, true, ReplaceStep::kTemporary, "old"},
      {FsOp::kSync, EIO, true, ReplaceStep::kTemporary, "old"},
      {FsOp::kRename, EXDEV, true, ReplaceStep::kRename, "old"},
      {FsOp::kSyncDir, EIO, true, ReplaceStep::kSyncDir, "new"},
      {FsOp::kSyncDir, EINVAL, false, ReplaceStep::kSyncDir, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FsOpName(c.op)) + " " + std::to_string(c.errnum));
    // Written through the real file system, so each case starts from "old" whatever the previous
    // one left, and the rule set below is not used up.
    ASSERT_FALSE(ReplaceFile(fs_, Path("target"), Path("seed.tmp"), "old"));
    FaultyFileSystem fs;
    fs.FailOn(c.op, "", c.errnum);
    ReplaceStep step = ReplaceStep::kRename;
    Error err = ReplaceFile(fs, Path("target"), Path(".target.tmp"), "new", &step);
    EXPECT_EQ(fs.Injected(c.op), 1);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    // When the directory sync is merely unsupported, ReplaceFile succeeds, and the step is not
    // looked at.
    if (c.fails) {
      EXPECT_EQ(step, c.step);
    }
    std::string got;
    ASSERT_FALSE(ReadFile(fs_, Path("target"), &got));
    EXPECT_EQ(got, c.after);
    std::vector<std::string> names;
    ASSERT_FALSE(fs_.ReadDir(dir_, [&](const DirEntry& e) {
      names.emplace_back(e.name);
      return true;
    }));
    // The target must be the only entry left, which rules out a leftover under the temporary name
    // or any other.
    EXPECT_EQ(names, std::vector<std::string>{"target"});
  }
}

}  // namespace
}  // namespace nolt
