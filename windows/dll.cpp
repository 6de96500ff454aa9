/*
 * Gathers small system services: limiting where DLLs are searched for, loading a DLL by its full
 * path in the system directory, and reading the Windows version and the local time. Functions that
 * may be absent are looked up at run time. The directory and the version are each fetched once and
 * kept.
 */
#include "windows/winsys.h"

#include "utils/memory.h"
#include "utils/str.h"

// These values stand until os_version_probe succeeds, and remain if it fails; -1 means unknown.
int os_major = -1, os_minor = -1, os_platform = 2;

void dll_search_path_harden()
{
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI *)(DWORD);
    auto fn = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void *>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
    if (fn)
        fn(0xC00);  // LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS
}

const char *system_directory_get()
{
    static char *sysdir;
    if (!sysdir) {
        UINT size = MAX_PATH;
        for (;;) {
            char *buf = mem_new_array<char>(size);
            UINT len = GetSystemDirectoryA(buf, size);
            // On success the length excludes the terminator, so it is below size. If the buffer is
            // too small, the result is the size needed, and the loop tries again with more.
            if (len < size) {
                sysdir = buf;
                break;
            }
            mem_free(buf);
            size = len + 1;
        }
    }
    return sysdir;
}

HMODULE load_system_dll(const char *name)
{
    char *path = str_concat(system_directory_get(), "\\", name, nullptr);
    HMODULE h = LoadLibraryA(path);
    mem_free(path);
    return h;
}

void os_version_probe()
{
    static bool done;
    if (done)
        return;
    // Set before the attempt, so a failed probe isn't repeated.
    done = true;
    HMODULE kernel32 = load_system_dll("kernel32.dll");
    using GetVersionExAFn = BOOL(WINAPI *)(OSVERSIONINFOA *);
    auto fn = kernel32 ? reinterpret_cast<GetVersionExAFn>(
                             reinterpret_cast<void *>(GetProcAddress(kernel32, "GetVersionExA")))
                       : nullptr;
    OSVERSIONINFOA vi = {};
    vi.dwOSVersionInfoSize = sizeof vi;
    if (fn && fn(&vi)) {
        os_major = static_cast<int>(vi.dwMajorVersion);
        os_minor = static_cast<int>(vi.dwMinorVersion);
        os_platform = static_cast<int>(vi.dwPlatformId);
    }
}

void local_time_get(struct tm *out)
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    *out = tm{};
    out->tm_sec = st.wSecond;
    out->tm_min = st.wMinute;
    out->tm_hour = st.wHour;
    out->tm_mday = st.wDay;
    // struct tm counts months from 0 and years from 1900, so March 2024 becomes 2 and 124.
    out->tm_mon = st.wMonth - 1;
    out->tm_year = st.wYear < 1900 ? 0 : st.wYear - 1900;
    out->tm_wday = st.wDayOfWeek;
    // The day of the year isn't worked out; -1 marks that.
    out->tm_yday = -1;
    out->tm_isdst = 0;
}
