/*
 * Helpers that use a file name in its wide form: making one from a command-line argument, opening
 * it as a C stream, and testing that it names a file with content.
 */
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "utils/conf.h"
#include "utils/conf_codepage.h"
#include "utils/memory.h"
#include "windows/winsys.h"

Filename *cmdarg_filename(CmdlineArg *arg)
{
    return arg ? filename_from_wstr(arg->wide) : nullptr;
}

FILE *filename_fopen(const Filename *fn, const char *mode)
{
    // _wfopen wants the mode as wide text too; this temporary copy is freed after the call.
    wchar_t *wmode = conf_cp_ansi_to_wide(mode);
    FILE *fp = _wfopen(filename_to_wstr(fn), wmode);
    mem_free(wmode);
    return fp;
}

bool file_exists_nonempty(const Filename *fn)
{
    const wchar_t *path = filename_to_wstr(fn);
    using GetAttrsEx = BOOL(WINAPI *)(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID);
    // Looked up once; if the function is missing, a directory search for the path supplies the
    // same three values.
    static GetAttrsEx get_attrs = reinterpret_cast<GetAttrsEx>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFileAttributesExW")));
    DWORD attrs, size_high, size_low;
    if (get_attrs) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!get_attrs(path, GetFileExInfoStandard, &data))
            return false;
        attrs = data.dwFileAttributes;
        size_high = data.nFileSizeHigh;
        size_low = data.nFileSizeLow;
    } else {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(path, &data);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        FindClose(h);
        attrs = data.dwFileAttributes;
        size_high = data.nFileSizeHigh;
        size_low = data.nFileSizeLow;
    }
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        return false;
    // Both halves count: a file of exactly 4 GiB has low part 0 and high part 1.
    return size_high != 0 || size_low != 0;
}
