// The thread sanitizer's suppressions for a program that links LevelDB.
// Include it in exactly one source file of a program (its main); it
// defines the sanitizer's hook there, and nothing outside a thread-sanitizer
// build.
//
// LevelDB is not built with the sanitizer, so the sanitizer cannot see the
// atomics and locks by which the library orders its own threads' accesses
// (its memtable publishes an entry to concurrent readers; a write-group
// leader appends the batches of waiting writers). Accesses made inside the
// library and reports whose stacks pass through it are dropped; races
// between our own threads on our own data are still reported.
#ifndef NOLT_STORES_LEVELDS_TSAN_SUPPRESSIONS_H_
#define NOLT_STORES_LEVELDS_TSAN_SUPPRESSIONS_H_

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libleveldb.so\n"
         "race:libleveldb.so\n"
         "mutex:libleveldb.so\n"
         "mutex:nolt::levelds::TxnOps::Release\n";
}
#endif

#endif  // NOLT_STORES_LEVELDS_TSAN_SUPPRESSIONS_H_
