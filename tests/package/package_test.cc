// The Debian package made by CPack from this build: it holds the tool, the
// two helper programs and the manual page, and they run from where the
// package is unpacked.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const std::string kBuild = NOLT_BUILD_DIR;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"cpack", "dpkg-deb", "dpkg", "man"}) {
      if (!Have(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
    }
    char tmpl[] = "/tmp/nolt-package-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  Outcome Run(const std::string& command, const std::string& env = "") {
    const std::string out = tmp_ + "/stdout", err = tmp_ + "/stderr";
    const std::string line =
        env + " " + command + " >" + out + " 2>" + err + " </dev/null";
    const int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
  }

  std::string tmp_;
};

TEST_F(PackageTest, BuildsUnpacksAndRuns) {
  Outcome o = Run("cpack -G DEB --config " + kBuild + "/CPackConfig.cmake -B " + tmp_ + "/out");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(tmp_ + "/out")) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  ASSERT_FALSE(deb.empty()) << o.out;
  EXPECT_EQ(deb.filename().string().rfind("nolt-11-to-12_", 0), 0u) << deb;

  o = Run("dpkg-deb -f " + deb.string() + " Package Depends");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Package: nolt-11-to-12\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("libleveldb"), std::string::npos) << "dependencies missing: " << o.out;

  const std::string root = tmp_ + "/root";
  ASSERT_EQ(Run("dpkg -x " + deb.string() + " " + root).status, 0);
  const std::string bin = root + "/usr/bin/";
  for (const char* p : {"nolt-11-to-12", "nolt-mkrepo", "nolt-checkrepo"}) {
    EXPECT_TRUE(fs::exists(bin + p)) << p;
  }

  // The tool answers -h with its usage text, status 0.
  o = Run(bin + "nolt-11-to-12 -h");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.rfind("Usage of " + bin + "nolt-11-to-12:\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("  -path string\n"), std::string::npos) << o.err;

  // The helpers work together from the unpacked tree, and so does a run.
  const std::string repo = tmp_ + "/repo";
  ASSERT_EQ(Run(bin + "nolt-mkrepo -dir " + repo + " -blocks 30").status, 0);
  o = Run(bin + "nolt-11-to-12 -path " + repo);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  o = Run(bin + "nolt-checkrepo -dir " + repo);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("version 12: "), std::string::npos) << o.out;

  // The manual page renders, with every section an operator looks for and
  // without a complaint from the formatter.
  const std::string page = root + "/usr/share/man/man1/nolt-11-to-12.1.gz";
  ASSERT_TRUE(fs::exists(page));
  o = Run("man --warnings -l " + page, "MANPAGER=cat MANWIDTH=80 LC_ALL=C.UTF-8");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  for (const char* s : {"NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "FILES",
                        "EXAMPLES", "NOLT_FS_MIGRATION_11_TO_12_NWORKERS", "-revert",
                        "repo.lock", "nolt-checkrepo"}) {
    EXPECT_NE(o.out.find(s), std::string::npos) << s << "\n" << o.out;
  }
}

}  // namespace
