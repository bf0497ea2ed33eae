// Linked into the test programs that use the key-value stores (see
// NOLT_STORE_TESTS in CMakeLists.txt).
//
// LevelDB and RocksDB are not built with the thread sanitizer, so the sanitizer cannot
// see the atomics and locks with which the library orders accesses among
// its own threads (its write groups hand one thread's batch to the next
// group leader, whose string appends then look unordered). Reports whose
// stacks pass through the library, or through the string and compression
// routines it calls, are dropped; races between our own threads on our own
// data are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libleveldb.so\n"
         "race:libleveldb.so\n"
         "called_from_lib:librocksdb.so\n"
         "called_from_lib:libsnappy.so\n"
         "called_from_lib:libstdc++.so\n"
         "race:librocksdb.so\n"
         "race:std::__cxx11::basic_string<*>::_M_mutate\n"
         // The sanitizer does not see LevelDB take its own mutex, so the
         // library's unlocks look unpaired; in tail calls from our code
         // (ReleaseSnapshot from Release) our frame is the only one shown.
         "mutex:libleveldb.so\n"
         "mutex:nolt::levelds::TxnOps::Release\n";
}
