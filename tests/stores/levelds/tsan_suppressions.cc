// LevelDB is not built with the thread sanitizer, so it cannot see the
// atomics and locks with which the library orders accesses among threads:
// its memtable is a skip list that readers walk without a lock, and its
// write groups append other threads' batches to the group leader's. Reports
// whose stacks pass through the library (its copies and comparisons, and
// the string code it calls) are dropped; races between our own threads on
// our own data are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libleveldb.so.1d\n"
         "race:libleveldb.so.1d\n";
}
