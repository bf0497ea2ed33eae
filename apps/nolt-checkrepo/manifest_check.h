// The check of a test repository against the manifest that nolt-mkrepo
// wrote beside it: which keys each value must have in a given state.
#ifndef NOLT_APPS_NOLT_CHECKREPO_MANIFEST_CHECK_H_
#define NOLT_APPS_NOLT_CHECKREPO_MANIFEST_CHECK_H_

#include <string>

namespace checkrepo {

// `state` is 11, 12, reverted or any; the manifest defaults to DIR.manifest.
// Prints one line per problem and a summary; returns the exit status: 0
// when the repository holds, 1 with problems, 2 when the manifest cannot
// be read.
int CheckManifest(const std::string& dir, const std::string& state, std::string manifest_path);

}  // namespace checkrepo

#endif  // NOLT_APPS_NOLT_CHECKREPO_MANIFEST_CHECK_H_
