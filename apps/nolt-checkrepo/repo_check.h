// The check of a real repository, read-only: the stores named by the
// config's datastore description are read as the node would find them.
//
// - every block file (and every block value of a LevelDB store) hashes to the
//   multihash that its key encodes; values of hash functions the tool does
//   not know are counted as unchecked;
// - at version 12 no key below /blocks or /filestore is left in the
//   version-1 CID form (at version 11 both forms are legitimate: a reverse
//   run keeps the multihash names);
// - no temporary or stray file lies in the flat-file tree, no temporary file
//   of the tool and no lock file in the repository directory, and the backup
//   file is not left at version 11;
// - block files lie in the shard directory their name belongs in.
//
// Nothing is written: LevelDB is opened through an environment that keeps
// the library's own writes in memory.
#ifndef NOLT_APPS_NOLT_CHECKREPO_REPO_CHECK_H_
#define NOLT_APPS_NOLT_CHECKREPO_REPO_CHECK_H_

#include <cstdio>
#include <string>
#include <vector>

namespace checkrepo {

// What a check found, for its JSON report.
struct RepoCheckResult {
  std::string version;  // the version file's text; empty when unread
  long block_files = 0, block_values = 0, matched = 0, unchecked = 0;
  long v1_names = 0, mh_names = 0, filestore_keys = 0, problems = 0;
  // The problem lines in the order printed: the first kMaxProblemLines,
  // then only counted in problems_omitted.
  std::vector<std::string> problem_lines;
  long problems_omitted = 0;
};
inline constexpr size_t kMaxProblemLines = 1000;

struct RepoCheckOptions {
  std::string dir;
  int threads = 0;        // 0: one per core, at most 8
  bool progress = false;  // redraw a status line on standard error
  RepoCheckResult* result = nullptr;  // filled in when set
};

// Prints one line per problem and the counts on `out`; returns the number
// of problems.
long CheckRepo(const RepoCheckOptions& opts, std::FILE* out);

}  // namespace checkrepo

#endif  // NOLT_APPS_NOLT_CHECKREPO_REPO_CHECK_H_
