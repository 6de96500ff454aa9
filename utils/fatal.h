// Program-wide fatal errors: out of memory and internal-consistency stops.
#pragma once

enum class FatalKind {
    OutOfMemory,   // allocation failure or size overflow
    Internal,      // a consistency check failed
};

// Each program installs its own routine (a message box in the GUI programs). It must not return;
// if it does, the program aborts.
using FatalHandler = void (*)(FatalKind kind, const char *message);
void fatal_set_handler(FatalHandler handler);

[[noreturn]] void fatal_report(FatalKind kind, const char *message);

// Reports "Out of memory" and ends the program.
[[noreturn]] void out_of_memory();

// Stops the program with a message naming the violated condition.
[[noreturn]] void consistency_stop(const char *message);

#define VT_ASSERT(cond) ((cond) ? (void)0 : consistency_stop(#cond))

#if defined(__clang__)
#define VT_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#define VT_SENTINEL __attribute__((sentinel))
#elif defined(__GNUC__)
#define VT_PRINTF_LIKE(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#define VT_SENTINEL __attribute__((sentinel))
#else
#define VT_PRINTF_LIKE(fmt, args)
#define VT_SENTINEL
#endif
