// Repository configs for tests that open a datastore stack through the
// plug-ins, built from the mounts of the usual layout.
#ifndef NOLT_TESTS_TESTUTIL_REPO_CONFIG_H_
#define NOLT_TESTS_TESTUTIL_REPO_CONFIG_H_

#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace nolt::testutil {

// The "/blocks" mount of the usual layout: the measuring wrapper over a
// flat-file store in "blocks" with the next-to-last/2 shard function.
std::string FlatfsBlocksMount(bool sync);
// A "/" mount: the measuring wrapper over LevelDB in "datastore" (no
// compression), or over a memory store.
std::string LeveldbRootMount();
std::string MemRootMount();
// A log-structured store mounted at `mountpoint`, kept in `path`.
std::string BadgerMount(const std::string& mountpoint, const std::string& path);

// A whole config whose datastore is a mount of `mounts`.
std::string MountConfig(const std::vector<std::string>& mounts);

// The JSON text as a config value, as the config parser reads it; a text
// that does not parse fails the test and gives null.
config::Value ConfigValue(std::string_view json);

// Writes `config` as `dir`/config; throws std::runtime_error on failure.
void WriteRepoConfig(const std::string& dir, const std::string& config);

// Loads and injects the built-in plug-ins once per process (the registries
// refuse a second injection), as the tool does at start.
void InjectBuiltinPlugins(const std::string& repo);

}  // namespace nolt::testutil

#endif  // NOLT_TESTS_TESTUTIL_REPO_CONFIG_H_
