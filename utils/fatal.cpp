/*
 * Funnels failed allocations and failed checks into one replaceable handler, and aborts should
 * that handler return.
 */
#include "utils/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

void default_handler(FatalKind kind, const char *message)
{
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    if (kind == FatalKind::OutOfMemory)
        std::exit(1);
    std::abort();
}

FatalHandler current_handler = default_handler;

// operator new follows the same policy as mem_alloc: it never returns null and never throws.
struct NewHandlerInstaller {
    // The static object below runs this during start-up, so a failing operator new ends in the
    // same report.
    NewHandlerInstaller() { std::set_new_handler([] { out_of_memory(); }); }
} new_handler_installer;

}  // namespace

void fatal_set_handler(FatalHandler handler)
{
    current_handler = handler ? handler : default_handler;
}

void fatal_report(FatalKind kind, const char *message)
{
    static bool reporting = false;
    // An error raised while the handler runs, such as a failed allocation for its message, aborts
    // at once instead of recursing.
    if (!reporting) {
        reporting = true;
        current_handler(kind, message);
    }
    std::abort();
}

void out_of_memory()
{
    fatal_report(FatalKind::OutOfMemory, "Out of memory");
}

void consistency_stop(const char *message)
{
    fatal_report(FatalKind::Internal, message);
}
