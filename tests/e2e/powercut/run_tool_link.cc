#include "e2e/run_tool.cc"  // the shared runner of the end-to-end programs
