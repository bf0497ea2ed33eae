/*
 * Reads and writes real temporary files through LineReader and BufferedWriter, since both work on
 * an Fd. A test fills a TempFile, opens it again, and compares what comes out with what went in.
 * The flags given to Open also serve to force errors: a descriptor opened for the wrong direction
 * makes the first read or write fail.
 */
#include "migration/backup/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "migration/backup/buffered_writer.h"

namespace nolt::migration {
namespace {

class TempFile {
 public:
  TempFile() {
    // mkstemp replaces the X's in place, so the template has to be a writable array, and path_ is
    // copied from it only afterwards.
    char tmpl[] = "/tmp/nolt-lines-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  Fd Open(int flags) const { return Fd(::open(path_.c_str(), flags), path_); }
  void Write(const std::string& data) const {
    Fd f = Open(O_WRONLY | O_TRUNC);
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_FALSE(f.WriteAll(data));
  }
  std::string Read() const {
    Fd f = Open(O_RDONLY);
    std::string out;
    char buf[4096];
    size_t got = 0;
    while (!f.Read(buf, sizeof buf, &got) && got > 0) out.append(buf, got);
    return out;
  }

 private:
  std::string path_;
};

// Next returns false at the end of the file and on an error alike, so err is what tells them
// apart. Lines read before an error are still returned.
std::vector<std::string> ReadAll(const TempFile& t, Error* err) {
  Fd f = t.Open(O_RDONLY);
  LineReader r(&f);
  std::vector<std::string> lines;
  std::string line;
  while (r.Next(&line)) lines.push_back(line);
  *err = r.err();
  return lines;
}

TEST(LineReaderTest, Lines) {
  // One "\r" before a line end or the end of the file is dropped, while one inside a line stays. A
  // line of 65535 bytes is the longest that must pass.
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"last-without-end", {"last-without-end"}},
      {"cr-at-end\r", {"cr-at-end"}},
      {"a\rb\n", {"a\rb"}},
      {std::string(65535, 'x') + "\n" + "y", {std::string(65535, 'x'), "y"}},
      {std::string(65535, 'x'), {std::string(65535, 'x')}},
      {std::string(70000, '\n'), std::vector<std::string>(70000, "")},
  };
  for (const Case& c : cases) {
    TempFile t;
    t.Write(c.content);
    Error err;
    EXPECT_EQ(ReadAll(t, &err), c.lines);
    EXPECT_FALSE(err) << err.message();
  }
}

TEST(LineReaderTest, TooLongLineStopsAfterEarlierLines) {
  // 65536 bytes is one too many, with or without a line end, and "after" must not be returned.
  for (const std::string& tail : {std::string(65536, 'x') + "\nafter\n", std::string(65536, 'x'),
                                  std::string(200000, 'x') + "\n"}) {
    TempFile t;
    t.Write("one\ntwo\n" + tail);
    Error err;
    EXPECT_EQ(ReadAll(t, &err), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(Is(err, ErrLineTooLong));
  }
}

TEST(LineReaderTest, ReadFailureIsReported) {
  TempFile t;
  Fd f = t.Open(O_WRONLY);  // reading a write-only descriptor fails
  LineReader r(&f);
  std::string line;
  EXPECT_FALSE(r.Next(&line));
  ASSERT_TRUE(r.err());
  EXPECT_FALSE(Is(r.err(), ErrLineTooLong));
}

TEST(BufferedWriterTest, BuffersUntilFullOrFlush) {
  TempFile t;
  Fd f = t.Open(O_WRONLY | O_APPEND);
  BufferedWriter w(&f, 8);
  ASSERT_FALSE(w.Write("abc"));
  EXPECT_EQ(t.Read(), "");
  ASSERT_FALSE(w.Write("defghij"));  // fills 8, writes them, keeps "ij"
  EXPECT_EQ(t.Read(), "abcdefgh");
  ASSERT_FALSE(w.Write("0123456789"));  // buffer not empty: goes through it
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(t.Read(), "abcdefghij0123456789");
  ASSERT_FALSE(w.Write(std::string(20, 'z')));  // empty buffer: written at once
  EXPECT_EQ(t.Read().size(), 40u);
}

TEST(BufferedWriterTest, FirstFailureSticks) {
  TempFile t;
  Fd f = t.Open(O_RDONLY);  // writes fail
  BufferedWriter w(&f, 4);
  EXPECT_FALSE(w.Write("ab"));  // only buffered so far
  // 2 buffered bytes plus 4 exceed the buffer of 4, so this call has to reach the descriptor.
  Error err = w.Write("cdef");
  ASSERT_TRUE(err);
  // "x" alone would fit the buffer, yet the first error comes back.
  EXPECT_EQ(w.Write("x"), err);
  EXPECT_EQ(w.Flush(), err);
}

}  // namespace
}  // namespace nolt::migration
