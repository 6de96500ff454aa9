// Arbitrary proxy replies to the HTTP CONNECT negotiator.
#include "proxy/proxy_negotiator.h"
#include "tests/fuzz/fuzz_proxy_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_proxy(&http_proxy_negotiator_vt, data, size);
}
