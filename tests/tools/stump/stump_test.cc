#include "tools/stump/stump.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/stump/time.h"

namespace nolt::stump {
namespace {

// Collects what is written, one entry per Write call.
class RecordingWriter : public Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    writes.emplace_back(line);
  }
  std::vector<std::string> writes;

 private:
  std::mutex mu_;
};

// A value with a text form of its own, like a key or a CID.
struct FakeKey {
  std::string text;
  std::string String() const { return text; }
};

class StumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogOut = &out_;
    ErrOut = &err_;
    ErrorPrefix = "ERROR: ";
    Verbose = false;
  }
  void TearDown() override {
    LogOut = Stdout();
    ErrOut = Stdout();
    Verbose = false;
  }
  RecordingWriter out_, err_;
};

TEST_F(StumpTest, FormatRules) {
  const Error notfound = Error::New("datastore: key not found");
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {internal::Line(""), "\n"},
      {internal::Line("ERROR: "), "ERROR: \n"},
      {internal::Line("", "plain"), "plain\n"},
      {internal::Line("", "MFS Root: %s\n", "bafy"), "MFS Root: bafy\n"},
      {internal::Line("", "%s->%s", "a", "b"), "a->b\n"},
      // More values than placeholders: the extra ones after a space each.
      {internal::Line("", "could not swap %s->%s. Skipping.", "a", "b", notfound),
       "could not swap a->b. Skipping. datastore: key not found\n"},
      {internal::Line("", "x", 1, 2), "x %!s(int=1) %!s(int=2)\n"},
      // Every "%" counts, "%%" as two.
      {internal::Line("", "100%% of %d", 5u, "y"), "100% of 5\n%!(EXTRA string=y)"},
      // An error first: one "%s " per value, the space stays.
      {internal::Line("ERROR: ", notfound), "ERROR: datastore: key not found \n"},
      {internal::Line("", notfound, "more"), "datastore: key not found more \n"},
      // A number first takes the same rule.
      {internal::Line("", 7u), "%!s(uint=7) \n"},
      // A value with its own text is the format.
      {internal::Line("", FakeKey{"/blocks/%s"}, "AB"), "/blocks/AB\n"},
      {internal::Line("", FakeKey{"/blocks/X"}, "AB"), "/blocks/X AB\n"},
      {internal::Line("", std::string("%q"), std::string("a\"b")), "\"a\\\"b\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(StumpTest, EntryPoints) {
  Print("one %d", 1u);
  PrintVerbose("hidden %s", "x");
  PrintError(Error::New("boom"));
  ASSERT_EQ(out_.writes, (std::vector<std::string>{"one 1\n"}));
  ASSERT_EQ(err_.writes, (std::vector<std::string>{"ERROR: boom \n"}));
  Verbose = true;
  PrintVerbose("shown %s", "x");
  EXPECT_EQ(out_.writes.back(), "shown x\n");
  ErrorPrefix = "E! ";
  PrintError();
  EXPECT_EQ(err_.writes.back(), "E! \n");
}

TEST_F(StumpTest, VerboseDoesNotFormat) {
  struct Counting {
    int* calls;
    std::string String() const {
      ++*calls;
      return "k";
    }
  };
  int calls = 0;
  PrintVerbose(Counting{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(out_.writes.empty());
}

// Lines of concurrent writers arrive whole through the real descriptor.
TEST(StumpFdTest, OneWritePerLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  {
    std::vector<std::thread> ws;
    for (int t = 0; t < 4; t++) {
      ws.emplace_back([&, t] {
        const std::string line = std::string(100, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < 200; i++) w.Write(line);
      });
    }
    for (auto& th : ws) th.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(got.size(), 4u * 200u * 101u);
  for (size_t i = 0; i < got.size(); i += 101) {
    EXPECT_EQ(got.substr(i, 100), std::string(100, got[i]));
    EXPECT_EQ(got[i + 100], '\n');
  }
}

TEST(StumpTimeTest, DefaultForm) {
  using namespace std::chrono;
  const auto wall = sys_days{year{2026} / 12 / 22} + hours{1} + minutes{2} + seconds{3} +
                    nanoseconds{120000000};
  Time t(wall, nanoseconds{4512345});
  const std::string s = t.String();
  // Date, time with the fraction's zeros dropped, offset, zone, monotonic:
  // "2026-12-22 01:02:03.12 +0000 UTC m=+0.004512345" in UTC.
  ASSERT_GE(s.size(), 30u) << s;
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], ' ');
  EXPECT_EQ(s.substr(16, 7), ":03.12 ") << s;
  EXPECT_TRUE(s[23] == '+' || s[23] == '-') << s;
  EXPECT_EQ(s[28], ' ') << s;
  EXPECT_EQ(s.substr(s.size() - 14), "m=+0.004512345") << s;
  Time whole(sys_days{year{2026} / 1 / 1}, nanoseconds{-1500000000});
  EXPECT_NE(whole.String().find(":00 "), std::string::npos) << whole.String();
  EXPECT_NE(whole.String().find(" m=-1.500000000"), std::string::npos) << whole.String();
  EXPECT_NE(Now().String().find(" m=+"), std::string::npos);
}

}  // namespace
}  // namespace nolt::stump
