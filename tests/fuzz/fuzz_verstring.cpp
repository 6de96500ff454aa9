// The version exchange, and what follows it, fed arbitrary server bytes in pieces whose size and
// the protocol choice come from the first byte: a server never stops the program.
#include "tests/fuzz/fuzz_ssh_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t setup = data[0];
    SshHarness h;
    conf_set_int(h.conf, CONF_SshProt, (setup & 1) ? 0 : 3);
    conf_set_int(h.conf, CONF_BugDropStart, (setup & 2) ? 0 : 2);
    h.start();
    size_t chunks[] = {1, 7, 1024, 1025, 1 << 20};
    fuzz_ssh::feed(h, data + 1, size - 1, chunks[(setup >> 2) % 5]);
    return 0;
}
