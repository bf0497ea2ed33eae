/*
 * Reads, compares and replaces the version text of a repository directory. A read passes through
 * the white-space trim, and the comparison builds on that read, so a trailing newline in the file
 * causes no mismatch. A write adds the newline and goes through an atomic replace.
 */
#include "tools/mfsr/mfsr.h"

#include <cstdint>

#include <unistd.h>

#include "base/filepath.h"
#include "base/format.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "tools/report/run_report.h"

namespace nolt::mfsr {

const Error ErrVersionFileNotFound = Error::New("no version file in repo");

Error VersionFileNotFound(std::string_view repo) {
  return Error::Wrap(ErrVersionFileNotFound, Format("no version file in repo at %s", repo));
}

namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t r = 0;
    const size_t n = DecodeRune(s, start, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last rune.
    size_t begin = end - 1;
    // Continuation bytes have the form 10xxxxxx, and a rune has at most four bytes. For U+3000 (E3
    // 80 80) begin moves back two bytes and stops at E3.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      begin--;
    }
    uint32_t r = 0;
    const size_t n = DecodeRune(s, begin, &r);
    // The rune has to fill the range exactly. With a space followed by a stray 0x80, begin lands
    // on the space, which decodes to 1 byte of 2, so nothing is cut.
    if (n != end - begin || !IsSpaceRune(r)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string RepoPath::VersionFile() const { return JoinPath(path_, "version"); }

Error RepoPath::Version(std::string* version) const {
  if (path_.empty()) return Errorf("invalid repo path \"%s\"", path_);
  std::string content;
  Error err = ReadFile(*fs_, VersionFile(), &content);
  if (Is(err, ErrNotExist)) return VersionFileNotFound(path_);
  if (err) return err;
  *version = std::string(TrimSpace(content));
  return Error();
}

Error RepoPath::CheckVersion(std::string_view expected) const {
  std::string actual;
  if (Error err = Version(&actual)) return err;
  if (actual == expected) return Error();
  return Errorf("versions differ (expected: %s, actual:%s)", expected, actual);
}

Error RepoPath::WriteVersion(std::string_view version, VersionStep* failed) const {
  const report::PhaseScope phase(report::Phase::kVersion);
  std::string content(version);
  content.push_back('\n');
  // The process id keeps the temporary files of two processes apart; two writes within one process
  // share the name.
  return ReplaceFile(*fs_, VersionFile(), JoinPath(path_, Format(".version-%d.tmp", ::getpid())),
                     content, failed);
}

}  // namespace nolt::mfsr
