// nolt-checkrepo: checks a repository, read-only.
//
//   nolt-checkrepo -dir REPO [-threads N]
//       checks a real repository: every block's bytes against its name, no
//       version-1 name left at version 12, no temporary or stray files (see
//       repo_check.h). Operators run it before and after a migration.
//   nolt-checkrepo -dir DIR -state 11|12|reverted|any [-manifest FILE]
//       checks a repository made by nolt-mkrepo against its manifest.
//
// Exit status 0 when the repository holds, 1 with one line per problem,
// 2 for a usage error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "manifest_check.h"
#include "repo_check.h"

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: nolt-checkrepo -dir REPO [-threads N]\n"
               "       nolt-checkrepo -dir DIR -state 11|12|reverted|any [-manifest FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, state, manifest;
  int threads = 0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") Usage();
    if (i + 1 >= argc) Usage();
    if (a == "-dir") {
      dir = argv[++i];
    } else if (a == "-state") {
      state = argv[++i];
    } else if (a == "-manifest") {
      manifest = argv[++i];
    } else if (a == "-threads") {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 256) Usage();
      threads = static_cast<int>(n);
    } else {
      Usage();
    }
  }
  if (dir.empty()) Usage();
  if (state.empty() && manifest.empty()) {
    checkrepo::RepoCheckOptions opts;
    opts.dir = dir;
    opts.threads = threads;
    opts.progress = ::isatty(STDERR_FILENO) == 1;
    return checkrepo::CheckRepo(opts, stdout) == 0 ? 0 : 1;
  }
  if (state != "11" && state != "12" && state != "reverted" && state != "any") Usage();
  return checkrepo::CheckManifest(dir, state, manifest);
}
