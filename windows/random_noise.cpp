/*
 * Supplies the random pool with Windows entropy and clocks through a table of function pointers.
 * One hook feeds directory listings and the process id to a consumer, one fills 32 bytes from the
 * system's generator, and one stirs in small pieces of changing desktop, memory and timing state.
 * The remaining three read clocks. random_windows_hooks gathers them, and the pool reaches them
 * only through that table.
 */
#include "windows/random_noise.h"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "utils/memory.h"
#include "windows/winsys.h"

namespace {

void noise_system(NoiseConsumer consume)
{
    // The path is at most 259 characters when n < MAX_PATH; with the two of "\*" and the
    // terminator that makes 262, which fits in MAX_PATH + 3 = 263.
    char dir[MAX_PATH + 3];
    UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        std::strcat(dir, "\\*");
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA(dir, &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                // The whole record goes in, so file times and sizes count as well as names.
                consume(&fd, sizeof(fd));
            } while (FindNextFileA(h, &fd));
            FindClose(h);
        }
    }
    DWORD pid = GetCurrentProcessId();
    consume(&pid, sizeof(pid));
}

using AcquireFn = BOOL(WINAPI *)(HCRYPTPROV *, LPCSTR, LPCSTR, DWORD, DWORD);
using GenRandomFn = BOOL(WINAPI *)(HCRYPTPROV, DWORD, BYTE *);
using ReleaseFn = BOOL(WINAPI *)(HCRYPTPROV, DWORD);

// Fills out with 32 bytes and returns true only if the generator reports success; on false the
// caller must not use out. The library handle is kept for later calls.
bool system_random(unsigned char out[32])
{
    static HMODULE advapi;
    if (!advapi)
        advapi = load_system_dll("advapi32.dll");  // tried again next time on failure
    if (!advapi)
        return false;
    auto acquire = reinterpret_cast<AcquireFn>(
        reinterpret_cast<void *>(GetProcAddress(advapi, "CryptAcquireContextA")));
    auto gen = reinterpret_cast<GenRandomFn>(
        reinterpret_cast<void *>(GetProcAddress(advapi, "CryptGenRandom")));
    auto release = reinterpret_cast<ReleaseFn>(
        reinterpret_cast<void *>(GetProcAddress(advapi, "CryptReleaseContext")));
    if (!acquire || !gen || !release)
        return false;
    HCRYPTPROV prov;
    // CRYPT_VERIFYCONTEXT asks for a temporary context without stored keys, so no key container
    // has to exist for the user.
    if (!acquire(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return false;
    bool ok = gen(prov, 32, out);
    release(prov, 0);
    return ok;
}

// Passes the bytes of the value itself, with the size taken from its type. Arrays bind by
// reference and keep their full size: xy gives 8 bytes and times gives 32. A pointer would give
// only the bytes of the address.
template <class T>
void stir(int source, const T &value)
{
    random_stir(source, &value, sizeof(value));
}

void windows_noise_regular()
{
    stir(NOISE_SOURCE_FOREGROUND_WINDOW, GetForegroundWindow());
    stir(NOISE_SOURCE_CAPTURE_WINDOW, GetCapture());
    stir(NOISE_SOURCE_CLIPBOARD_OWNER, GetClipboardOwner());
    DWORD qs = GetQueueStatus(0x1CBF);  // QS_ALLEVENTS | QS_TOUCH | QS_POINTER
    stir(NOISE_SOURCE_QUEUE_STATUS, qs);
    POINT pt{};
    GetCursorPos(&pt);
    int32_t xy[2] = {int32_t(pt.x), int32_t(pt.y)};
    stir(NOISE_SOURCE_CURSOR_POS, xy);
    MEMORYSTATUS mem;
    mem.dwLength = sizeof(mem);
    GlobalMemoryStatus(&mem);
    stir(NOISE_SOURCE_MEMORY_STATUS, mem);
    FILETIME times[4];
    // The array has no initial value, so it is stirred in only after a call that filled it.
    if (GetThreadTimes(GetCurrentThread(), &times[0], &times[1], &times[2], &times[3]))
        stir(NOISE_SOURCE_THREAD_TIMES, times);
    if (GetProcessTimes(GetCurrentProcess(), &times[0], &times[1], &times[2], &times[3]))
        stir(NOISE_SOURCE_PROCESS_TIMES, times);
}

uint32_t tick_count()
{
    return GetTickCount();
}

bool performance_counter(uint64_t *value)
{
    LARGE_INTEGER li;
    if (!QueryPerformanceCounter(&li))
        return false;
    *value = uint64_t(li.QuadPart);
    return true;
}

uint64_t clock_ms()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The two halves form a count of 100-nanosecond units since 1601, and 10000 of them make a
    // millisecond: 25000 units give 2.
    return ((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;
}

}  // namespace

RandomHooks random_windows_hooks()
{
    // Zeroed first, so hooks not set here are null until random_program_hooks or another owner
    // fills them.
    RandomHooks h{};
    h.noise_system = noise_system;
    h.system_random = system_random;
    h.noise_regular = windows_noise_regular;
    h.tick_count = tick_count;
    h.performance_counter = performance_counter;
    h.clock_ms = clock_ms;
    return h;
}
