// The layer rule holds for every spelling of an include that points up a
// layer: configuring refuses it, and with that scan turned off the mirror
// each layer is compiled against still finds nothing. The tests work on a
// copy of the source tree with one probe file added to src/base.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testutil/files.h"
#include "testutil/program.h"
#include "testutil/temp_dir.h"

namespace nolt {
namespace {

namespace fs = std::filesystem;
using testutil::RunProgram;

class LayerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = tmp_.Path("tree");
    fs::create_directories(tree_);
    fs::copy(fs::path(NOLT_SOURCE_DIR) / "CMakeLists.txt", tree_ + "/CMakeLists.txt");
    fs::copy(fs::path(NOLT_SOURCE_DIR) / "src", tree_ + "/src", fs::copy_options::recursive);
    fs::copy(fs::path(NOLT_SOURCE_DIR) / "doc", tree_ + "/doc", fs::copy_options::recursive);
    for (const char* d : {"apps", "tests", "bench", "fuzz"}) fs::create_directories(tree_ + "/" + d);
  }

  void Probe(const std::string& include_line) { ProbeIn("base", include_line); }
  // The probe in src/`dir` instead (the one probe of the tree).
  void ProbeIn(const std::string& dir, const std::string& include_line) {
    if (!probe_.empty()) fs::remove(probe_);
    probe_ = tree_ + "/src/" + dir + "/layer_probe.cc";
    testutil::WriteFileOrDie(probe_, include_line + "\nint nolt_layer_probe = 0;\n");
  }

  testutil::Outcome Configure(const std::string& build, bool scan) {
    return RunProgram({"/usr/bin/cmake", "-S", tree_, "-B", tmp_.Path(build),
                       std::string("-DNOLT_LAYER_SCAN=") + (scan ? "ON" : "OFF")});
  }

  testutil::Outcome BuildBase(const std::string& build) {
    return RunProgram({"/usr/bin/cmake", "--build", tmp_.Path(build), "--target", "nolt_base",
                       "-j", "4"});
  }

  testutil::TempDir tmp_;
  std::string tree_;
  std::string probe_;
};

// Each spelling that could reach src/migration from src/base.
const char* const kUpward[] = {
    "#include \"migration/run/migration.h\"",
    "#  include \"migration/run/migration.h\"",
    "#include <migration/run/migration.h>",
    "#include \"./migration/run/migration.h\"",
    "#include \"../migration/backup/line_reader.h\"",
    "#include \"./../migration/backup/line_reader.h\"",
    "#include <../migration/backup/line_reader.h>",
    "#include \"../../src/migration/run/migration.h\"",
    "#include \"" NOLT_SOURCE_DIR "/src/migration/run/migration.h\"",
};

TEST_F(LayerCheck, ConfiguringRefusesEveryUpwardSpelling) {
  Probe("#include \"base/error.h\"");
  testutil::Outcome ok = Configure("b-ok", /*scan=*/true);
  ASSERT_EQ(ok.status, 0) << ok.err;
  int n = 0;
  for (const char* line : kUpward) {
    SCOPED_TRACE(line);
    Probe(line);
    testutil::Outcome o = Configure("b-" + std::to_string(n++), /*scan=*/true);
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("layering: src/base/layer_probe.cc"), std::string::npos) << o.err;
  }
}

// The spellings that the scan alone could miss (a name built by a macro)
// or that stay inside the tree are refused by the compiler: the layer's
// sources and headers are seen through its mirror only.
TEST_F(LayerCheck, TheMirrorAloneRefusesUpwardIncludes) {
  Probe("#include \"base/error.h\"");
  testutil::Outcome conf = Configure("b", /*scan=*/false);
  ASSERT_EQ(conf.status, 0) << conf.err;
  testutil::Outcome ok = BuildBase("b");
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  const char* const kCompiled[] = {
      "#include \"migration/run/migration.h\"",
      "#include <migration/run/migration.h>",
      "#include \"../migration/backup/line_reader.h\"",
      "#include \"./../migration/backup/line_reader.h\"",
      "#define NOLT_PROBE_HEADER \"migration/run/migration.h\"\n#include NOLT_PROBE_HEADER",
      // A project header is never found with angle brackets, even one of
      // the layer's own.
      "#include <base/error.h>",
  };
  for (const char* line : kCompiled) {
    SCOPED_TRACE(line);
    Probe(line);
    testutil::Outcome o = BuildBase("b");
    EXPECT_NE(o.status, 0);
    const std::string said = o.out + o.err;
    EXPECT_NE(said.find("layer_probe.cc:"), std::string::npos) << said;
    EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
  }
}

// The migration's parts are layers in the order the data flows (the backup
// file, the scan, the moves, the sweep, the run): each may include the
// parts before it and none after it.
TEST_F(LayerCheck, MigrationPartsIncludeOnlyEarlierParts) {
  struct Case {
    const char* dir;
    const char* header;
    bool refused;
  } cases[] = {
      {"migration/backup", "migration/scan/scan.h", true},
      {"migration/common", "migration/move/replay.h", true},
      {"migration/scan", "migration/move/replay.h", true},
      {"migration/scan", "migration/run/tuning.h", true},
      {"migration/move", "migration/sweep/sweep.h", true},
      {"migration/sweep", "migration/run/migration.h", true},
      {"migration/sweep", "migration/move/replay.h", false},
      {"migration/plan", "migration/run/space_check.h", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " includes " + c.header);
    ProbeIn(c.dir, std::string("#include \"") + c.header + "\"");
    testutil::Outcome o = Configure("m-" + std::to_string(n++), /*scan=*/true);
    EXPECT_EQ(o.status != 0, c.refused) << o.err;
    if (c.refused) {
      EXPECT_NE(o.err.find(std::string("layering: src/") + c.dir + "/layer_probe.cc"),
                std::string::npos)
          << o.err;
    }
  }
}

}  // namespace
}  // namespace nolt
