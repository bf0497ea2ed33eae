// A LevelDB environment that reads the database from the disk and keeps
// everything the library writes in memory: new files, renames, removals and
// the LOCK file never reach the disk. Opening a database through it leaves
// the directory exactly as it was, which a read-only check needs (LevelDB
// writes a new log and manifest at every open).
//
// Memory use is what the library writes during the open and the reads: the
// replay of the last log and any compaction it starts. Safe for concurrent
// use, as LevelDB requires of an Env.
#ifndef NOLT_APPS_NOLT_CHECKREPO_OVERLAY_ENV_H_
#define NOLT_APPS_NOLT_CHECKREPO_OVERLAY_ENV_H_

#include <leveldb/env.h>

#include <memory>

namespace checkrepo {

// The overlay over the default environment. The caller owns it and keeps it
// until every database opened through it is closed.
std::unique_ptr<leveldb::Env> NewOverlayEnv();

}  // namespace checkrepo

#endif  // NOLT_APPS_NOLT_CHECKREPO_OVERLAY_ENV_H_
