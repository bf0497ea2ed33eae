// LevelDB and RocksDB are not built with the thread sanitizer, so it cannot
// see the atomics and locks with which they order accesses among threads:
// LevelDB's memtable is a skip list that readers walk without a lock, its
// write groups append other threads' batches to the leader's, and
// RocksDB's write groups hand one thread's batch to the next group leader,
// whose string appends then look unordered. Reports whose stacks pass
// through the libraries, or through the string and compression routines
// they call, are dropped; races between our own threads on our own data
// are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libleveldb.so.1d\n"
         "race:libleveldb.so.1d\n"
         "called_from_lib:librocksdb.so\n"
         "called_from_lib:libsnappy.so\n"
         "called_from_lib:libstdc++.so\n"
         "race:librocksdb.so\n"
         "race:std::__cxx11::basic_string<*>::_M_mutate\n";
}
