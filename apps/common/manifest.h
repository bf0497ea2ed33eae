// The manifest nolt-mkrepo writes beside a test repository, and its check:
// which keys each value must have in a given state. Shared by nolt-checkrepo
// and the crash-state tests, which read the stores in their own ways and
// hand over what they found.
//
// A manifest line: store, 11 key, 12 key, SHA-256 hex of the value,
// CID version, whether the value is stored only under its 12 key (0/1),
// whether it is reachable from the pins or the file-tree root (0/1).
#ifndef NOLT_APPS_COMMON_MANIFEST_H_
#define NOLT_APPS_COMMON_MANIFEST_H_

#include <functional>
#include <istream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sample {

struct ManifestEntry {
  std::string store, v11, v12, sha;
  int version = 1;
  bool v12only = false, reachable = false;
};

// Every line of `in` as an entry, in order.
inline std::vector<ManifestEntry> ReadManifest(std::istream& in) {
  std::vector<ManifestEntry> entries;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    ManifestEntry e;
    int v12only = 0, reachable = 0;
    ls >> e.store >> e.v11 >> e.v12 >> e.sha >> e.version >> v12only >> reachable;
    e.v12only = v12only != 0;
    e.reachable = reachable != 0;
    entries.push_back(e);
  }
  return entries;
}

// The keys a value must have in a settled state: "11", "12" or "reverted".
inline std::set<std::string> ExpectedKeys(const ManifestEntry& e, const std::string& state) {
  if (e.v11 == e.v12) return {e.v11};
  if (state == "11") return {e.v12only ? e.v12 : e.v11};
  if (state == "12") return {e.v12};
  // reverted
  if (e.v12only && !e.reachable) return {e.v12};
  return {e.v11, e.v12};
}

struct ManifestOutcome {
  long problems = 0;
  long lost = 0;  // values under none of their keys
};

// Compares `present` (every /blocks and /filestore key found, with the
// SHA-256 hex of its value) with `entries` for `state` (a settled state, or
// "any": every value under at least one of its keys). For 11, 12 and
// reverted every value must be under exactly the keys that state requires;
// in every state each present copy must be intact and no key may be
// unknown. Calls `problem` with one line of text (no newline) per problem.
inline ManifestOutcome CheckAgainstManifest(const std::vector<ManifestEntry>& entries,
                                            const std::map<std::string, std::string>& present,
                                            const std::string& state,
                                            const std::function<void(const std::string&)>& problem) {
  ManifestOutcome out;
  auto report = [&](const std::string& text) {
    problem(text);
    out.problems++;
  };
  std::set<std::string> known;
  for (const ManifestEntry& e : entries) {
    known.insert(e.v11);
    known.insert(e.v12);
    bool any_copy = false;
    for (const std::string& k : {e.v11, e.v12}) {
      auto it = present.find(k);
      if (it == present.end()) continue;
      if (it->second != e.sha) {
        report("corrupt value under " + k);
      } else {
        any_copy = true;
      }
    }
    if (!any_copy) {
      report("lost: " + e.v11 + " (" + e.v12 + ")");
      out.lost++;
      continue;
    }
    if (state == "any") continue;
    const std::set<std::string> want = ExpectedKeys(e, state);
    for (const std::string& k : {e.v11, e.v12}) {
      const bool has = present.count(k) != 0;
      const bool should = want.count(k) != 0;
      if (has && !should) {
        report("unexpected key " + k);
      } else if (!has && should) {
        report("missing key " + k);
      }
    }
  }
  for (const auto& [k, sha] : present) {
    if (!known.count(k)) report("unknown key " + k);
  }
  return out;
}

}  // namespace sample

#endif  // NOLT_APPS_COMMON_MANIFEST_H_
