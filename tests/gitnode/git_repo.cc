/*
 * Drives the real git and gpg programs through a shell to build a scratch repository, then hands
 * back object names and raw bytes for tests to compare with. The commands all pass through Sh,
 * which enters the work tree, so the constructor makes the directories before its first git call.
 * Sh also pins the author and committer dates, which lets tests expect exact times. A failing
 * command is recorded as a test failure unless the caller asks for its status.
 */
#include "git_repo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "blockkeys/radix.h"
#include "gitnode/objects.h"
#include "testutil/files.h"

namespace nolt::gitnode::testing {

namespace {

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and reopens it: a'b becomes 'a'\''b'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

GitRepo::GitRepo() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nolt-git-XXXXXX").string();
  const char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // root_ stays empty here, which tells the destructor that there is nothing to remove.
    return;
  }
  root_ = made;
  dir_ = root_ + "/repo";
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(root_ + "/gnupg");
  std::filesystem::permissions(root_ + "/gnupg", std::filesystem::perms::owner_all);
  Git("init -q");
  Git("config user.name 'Test User'");
  Git("config user.email test@example.org");
  Git("config commit.gpgsign false");
}

GitRepo::~GitRepo() {
  if (root_.empty()) return;
  int status = 0;
  // Stop the agent that key generation may have started.
  Sh("gpgconf --kill gpg-agent >/dev/null 2>&1", &status);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string GitRepo::Sh(const std::string& cmd, int* status) const {
  // The shell applies these assignments to the first command of `cmd` only; later stages of a
  // pipeline keep the inherited environment.
  const std::string full = "cd " + Quoted(dir_) + " && HOME=" + Quoted(root_) +
                           " GNUPGHOME=" + Quoted(root_ + "/gnupg") +
                           " GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_DATE='1700000000 +0100'"
                           " GIT_COMMITTER_DATE='1700000000 +0100' " + cmd;
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed: " << cmd;
    return "";
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1, which no normal exit can
  // give.
  const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (status != nullptr) {
    *status = code;
  } else if (code != 0) {
    ADD_FAILURE() << "command failed (" << code << "): " << cmd;
  }
  return out;
}

std::string GitRepo::Git(const std::string& args) const {
  std::string out = Sh("git " + args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void GitRepo::WriteFile(const std::string& path, const std::string& data) const {
  // A path may climb out with "../", which places the file beside the work tree.
  const std::filesystem::path p = std::filesystem::path(dir_) / path;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

bool GitRepo::MakeSigningKey() {
  int status = 0;
  Sh("gpg --batch --passphrase '' --quick-gen-key 'Test User <test@example.org>' "
     "default default never >/dev/null 2>&1",
     &status);
  if (status != 0) return false;
  // The pipeline's status is awk's, so a gpg failure here shows up as an empty fingerprint.
  std::string fpr = Sh("gpg --list-secret-keys --with-colons 2>/dev/null | "
                       "awk -F: '/^fpr/ {print $10; exit}'",
                       &status);
  while (!fpr.empty() && fpr.back() == '\n') fpr.pop_back();
  if (status != 0 || fpr.empty()) return false;
  Git("config user.signingkey " + fpr);
  can_sign_ = true;
  return true;
}

std::string GitRepo::RawObject(const std::string& hex) const {
  const std::string type = Git("cat-file -t " + hex);
  // Read with Sh, not Git, because trailing newlines belong to the body and count in its size.
  const std::string body = Sh("git cat-file " + type + " " + hex);
  return type + " " + std::to_string(body.size()) + std::string(1, '\0') + body;
}

std::string GitRepo::LooseFile(const std::string& hex) const {
  return testutil::ReadFileOrEmpty(dir_ + "/.git/objects/" + hex.substr(0, 2) + "/" +
                                   hex.substr(2));
}

Cid CidOfHex(const std::string& hex) {
  std::string sha;
  EXPECT_TRUE(Base16Decode(hex, &sha).ok()) << hex;
  return HashToCid(sha);
}

}  // namespace nolt::gitnode::testing
