// Any text must parse or give an error inside the text; evaluation must never stop.
#include <cstddef>
#include <cstdint>

#include "utils/cert_expr.h"
#include "utils/fatal.h"
#include "utils/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ptrlen expr = ptrlen_make(data, size);
    char *msg = nullptr;
    ptrlen loc{};
    bool ok = cert_expr_check(expr, &msg, &loc);
    if (ok) {
        VT_ASSERT(!msg);
    } else {
        VT_ASSERT(msg);
        VT_ASSERT(ptrlen_bytes(loc) >= data && ptrlen_bytes(loc) + loc.len <= data + size);
    }
    mem_free(msg);
    bool m = cert_expr_matches(expr, "Web01.example.lab", 22);
    VT_ASSERT(ok || !m);
    return 0;
}
