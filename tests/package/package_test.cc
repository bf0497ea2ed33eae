// The Debian package made by CPack from this build: it holds the tool, the
// two helper programs, a manual page for each, the copyright file and the
// changelog; Debian's package checker accepts it, and the programs run from
// where the package is unpacked.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testutil/files.h"

namespace {

namespace fs = std::filesystem;
using nolt::testutil::ReadFileOrEmpty;

const std::string kBuild = NOLT_BUILD_DIR;

struct Outcome {
  int status = -1;
  std::string out, err;
};

bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"cpack", "dpkg-deb", "dpkg", "man", "lintian", "groff"}) {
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
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFileOrEmpty(out), ReadFileOrEmpty(err)};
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
                        "repo.lock", "nolt-checkrepo", "RUN REPORT",
                        "NOLT_FS_MIGRATION_11_TO_12_REPORT", "peak_rss_bytes"}) {
    EXPECT_NE(o.out.find(s), std::string::npos) << s << "\n" << o.out;
  }

  // Every installed program has its page, and each renders without a
  // warning from man or from groff's own checks.
  for (const std::string p : {"nolt-11-to-12", "nolt-checkrepo", "nolt-mkrepo"}) {
    const std::string page = root + "/usr/share/man/man1/" + p + ".1.gz";
    ASSERT_TRUE(fs::exists(page)) << p;
    o = Run("man --warnings -E UTF-8 -l -Tutf8 " + page,
            "LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80");
    EXPECT_EQ(o.status, 0) << p << o.err;
    EXPECT_EQ(o.err, "") << p;
    EXPECT_NE(o.out.find(p), std::string::npos) << p;
    o = Run("zcat " + page + " | groff -man -ww -z");
    EXPECT_EQ(o.status, 0) << p << o.err;
    EXPECT_EQ(o.err, "") << p;
  }
  const std::string doc = root + "/usr/share/doc/nolt-11-to-12/";
  EXPECT_EQ(ReadFileOrEmpty(doc + "copyright")
                .rfind("Format: https://www.debian.org/doc/packaging-manuals/"
                       "copyright-format/1.0/\n",
                       0),
            0u);
  o = Run("zcat " + doc + "changelog.gz");
  EXPECT_EQ(o.out.rfind("nolt-11-to-12 (", 0), 0u) << o.out << o.err;

  // Debian's checker: no error and no warning (information is fine).
  o = Run("lintian --allow-root " + deb.string());
  std::istringstream lines(o.out + o.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
  }
  EXPECT_TRUE(o.status == 0) << "lintian: status " << o.status << "\n" << o.out << o.err;
}

// The changelog's newest entry names the version the package is built with
// (a version raised in one place only would ship a stale changelog).
TEST(PackageVersionTest, ChangelogNamesThePackageVersion) {
  const std::string config = ReadFileOrEmpty(kBuild + "/CPackConfig.cmake");
  const std::string key = "set(CPACK_PACKAGE_VERSION \"";
  const size_t at = config.find(key);
  ASSERT_NE(at, std::string::npos) << config;
  const size_t from = at + key.size();
  const std::string version = config.substr(from, config.find('"', from) - from);
  const std::string changelog =
      ReadFileOrEmpty(std::string(NOLT_SOURCE_DIR) + "/packaging/changelog");
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')),
            "nolt-11-to-12 (" + version + ") unstable; urgency=medium");
}

}  // namespace
