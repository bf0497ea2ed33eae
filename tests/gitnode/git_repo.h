// A scratch git repository made with the real git command, for tests that
// decode objects git itself wrote. Commands run with a private HOME and
// GNUPGHOME below a temporary directory, which is removed at the end.
#ifndef NOLT_TESTS_GITNODE_GIT_REPO_H_
#define NOLT_TESTS_GITNODE_GIT_REPO_H_

#include <string>
#include <vector>

#include "blockkeys/cid.h"

namespace nolt::gitnode::testing {

class GitRepo {
 public:
  GitRepo();
  ~GitRepo();
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  const std::string& dir() const { return dir_; }

  // Runs a shell command inside the repository; returns its standard output
  // and stores its exit status in `*status` (or fails the test when it is
  // not 0 and `status` is null).
  std::string Sh(const std::string& cmd, int* status = nullptr) const;
  // Sh("git " + args) with the trailing line break removed.
  std::string Git(const std::string& args) const;

  // Writes a file below the work tree (directories created).
  void WriteFile(const std::string& path, const std::string& data) const;

  // Makes a signing key; false when gpg cannot.
  bool MakeSigningKey();
  bool can_sign() const { return can_sign_; }

  // The loose-object bytes ("type size\0body") of an object, read back
  // through git cat-file.
  std::string RawObject(const std::string& hex) const;
  // The compressed loose-object file of an object, as git stored it.
  std::string LooseFile(const std::string& hex) const;

 private:
  std::string root_;  // temporary directory
  std::string dir_;   // the repository's work tree
  bool can_sign_ = false;
};

// The git CID of a hexadecimal object name.
Cid CidOfHex(const std::string& hex);

}  // namespace nolt::gitnode::testing

#endif  // NOLT_TESTS_GITNODE_GIT_REPO_H_
