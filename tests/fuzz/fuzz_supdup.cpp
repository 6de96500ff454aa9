// The SUPDUP back end's greeting and display-code machine fed arbitrary server bytes (the
// driver of fuzz_telnet with the SUPDUP back end).
#define VT_FUZZ_BACKEND supdup_backend
#include "tests/fuzz/fuzz_telnet.cpp"
