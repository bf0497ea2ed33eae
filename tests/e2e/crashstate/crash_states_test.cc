// The crash-state model on a small trace: what of a file's data and name
// persists for a chosen subset of its unsynced changes, a write cut short,
// and the space calls that do and do not change what a reader sees.
#include "crash_states.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/run_tool.h"

namespace nolt::crashstate {
namespace {

TEST(CrashStatesTest, SubsetsOfUnsyncedChangesAndTornWrites) {
  e2e::TempDir tmp;
  const std::string r = tmp.path();
  const std::string f = r + "/f";
  // Data synced, then appended, grown and punched without a sync; the
  // directory is never synced, so the name is pending throughout.
  const std::string trace =
      "7 openat(AT_FDCWD<" + r + ">, \"" + f + "\", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 3<" + f + ">\n" +
      "7 write(3<" + f + ">, \"abcd\", 4) = 4\n" +
      "7 fallocate(3<" + f + ">, FALLOC_FL_KEEP_SIZE, 0, 4096) = 0\n" +
      "7 fsync(3<" + f + ">) = 0\n" +
      "7 write(3<" + f + ">, \"efgh\", 4) = 4\n" +
      "7 fallocate(3<" + f + ">, 0, 0, 10) = 0\n" +
      "7 fallocate(3<" + f + ">, FALLOC_FL_KEEP_SIZE|FALLOC_FL_PUNCH_HOLE, 1, 2) = 0\n";
  Trace t;
  std::string why;
  ASSERT_TRUE(t.Load(r, trace, &why)) << why;
  const std::vector<size_t> pending = t.PendingChanges(t.last_line());
  // The name, the append, the growth and the hole.
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_TRUE(t.changes()[pending[1]].append);

  struct Case {
    const char* name;
    std::vector<bool> take;
    bool tear_append;
    std::optional<std::string> data;  // nullopt: no such name
  };
  const Case cases[] = {
      {"nothing unsynced", {false, false, false, false}, false, std::nullopt},
      {"the name alone keeps the synced data", {true, false, false, false}, false, "abcd"},
      {"the append cut short", {true, true, false, false}, true, std::string("abcdef")},
      {"growth without the append reads zeros", {true, false, true, false}, false,
       std::string("abcd\0\0\0\0\0\0", 10)},
      {"everything", {true, true, true, true}, false, std::string("a\0\0defgh\0\0", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree = t.StateWith(t.last_line(), c.take, c.tear_append ? pending[1] : Trace::kNone);
    auto it = tree.names.find(f);
    if (!c.data) {
      EXPECT_EQ(it, tree.names.end());
      continue;
    }
    ASSERT_NE(it, tree.names.end());
    EXPECT_EQ(tree.data[it->second], *c.data);
  }
  EXPECT_NE(Fingerprint(t.StateWith(t.last_line(), cases[1].take)),
            Fingerprint(t.StateWith(t.last_line(), cases[4].take)));
  EXPECT_EQ(Fingerprint(t.StateWith(t.last_line(), cases[4].take)),
            Fingerprint(t.StateWith(t.last_line(), cases[4].take)));
}

}  // namespace
}  // namespace nolt::crashstate
