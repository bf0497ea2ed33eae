// The shared runner of the end-to-end programs and the trace reader of the
// power-cut check, compiled into this test program too.
#include "e2e/powercut/strace_events.cc"
#include "e2e/run_tool.cc"
