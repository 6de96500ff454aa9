// Bytes held in allocated heap blocks, for tests that check an operation gives back everything
// it took: the address sanitizer's count where it runs, else the C library's. Windows gives no
// dependable count (its heap walk misses blocks), so there heap_use_counted() is false.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VT_HEAP_USE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_HEAP_USE_ASAN 1
#endif
#endif

#if defined(VT_HEAP_USE_ASAN)
// The sanitizer's run-time library has it; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) || defined(__linux__)
#include <malloc.h>
#endif

inline bool heap_use_counted()
{
#if defined(VT_HEAP_USE_ASAN) || defined(__GLIBC__)
    return true;
#else
    return false;
#endif
}

inline size_t heap_in_use()
{
#if defined(VT_HEAP_USE_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#else
    return 0;
#endif
}
