// Storage's Win32 calls.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>

#include "settings/ini.h"
#include "settings/storage_platform.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/winsys.h"

const char *storage_error_text(unsigned long code)
{
    return windows_error_text(code);
}

// Asks twice: the first call, given no buffer, returns the size needed with its terminator, and
// the second fills the buffer. The result is a new string for the caller to free with mem_free, or
// null on failure.
char *storage_full_path(const char *name)
{
    DWORD n = GetFullPathNameA(name, 0, nullptr, nullptr);
    if (n == 0)
        return nullptr;
    char *buf = mem_new_array<char>(n + 1);
    DWORD m = GetFullPathNameA(name, n + 1, buf, nullptr);
    // A successful call returns the length without the terminator, so m stays below n. A larger m
    // means the path outgrew the buffer between the calls, for instance after a change of current
    // directory.
    if (m == 0 || m > n) {
        mem_free(buf);
        return nullptr;
    }
    return buf;
}

// A missing or unreadable path gives INVALID_FILE_ATTRIBUTES and counts as no file, as a directory
// does.
bool storage_is_file(const char *ansi_path)
{
    DWORD a = GetFileAttributesA(ansi_path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool storage_move_replace(const char *from, const char *to, const char **why)
{
    // Write-through makes the call return only once the move has reached the disk. Without
    // MOVEFILE_COPY_ALLOWED, a move to another volume fails.
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *why = storage_error_text(GetLastError());
    return false;
}

int storage_compare_nocase(const char *a, const char *b)
{
    // CompareStringA answers 1, 2 or 3; taking off CSTR_EQUAL, which is 2, gives the -1, 0 or 1
    // that strcmp-style callers expect.
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, -1, b, -1) - CSTR_EQUAL;
}

bool storage_settings_openable_for_write()
{
    const wchar_t *path = ini_path();
    if (!path)
        return false;
    // OPEN_EXISTING keeps this probe from creating or emptying the file, and the wide share mode
    // keeps it from clashing with other open handles.
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

char *storage_user_name()
{
    return user_name_get();
}

bool storage_protect(const void *data, size_t len, unsigned char **out, size_t *outlen)
{
    DATA_BLOB in{static_cast<DWORD>(len), static_cast<BYTE *>(const_cast<void *>(data))};
    DATA_BLOB res{};
    // DPAPI ties the result to the current Windows user. With CRYPTPROTECT_UI_FORBIDDEN the call
    // fails where it would otherwise have to prompt.
    if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &res))
        return false;
    *out = mem_new_array<unsigned char>(res.cbData);
    std::memcpy(*out, res.pbData, res.cbData);
    *outlen = res.cbData;
    LocalFree(res.pbData);
    return true;
}

bool storage_unprotect(const void *data, size_t len, unsigned char **out, size_t *outlen)
{
    DATA_BLOB in{static_cast<DWORD>(len), static_cast<BYTE *>(const_cast<void *>(data))};
    DATA_BLOB res{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &res))
        return false;
    *out = mem_new_array<unsigned char>(res.cbData);
    std::memcpy(*out, res.pbData, res.cbData);
    *outlen = res.cbData;
    // The system's buffer holds the plain data, so it is wiped before it is released; the caller
    // owns the remaining copy in *out.
    SecureZeroMemory(res.pbData, res.cbData);
    LocalFree(res.pbData);
    return true;
}

void storage_read_blocks(const wchar_t *path, StorageBlockFn fn)
{
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    char buf[1024];
    DWORD got;
    // Blocks hold 1 to 1024 bytes, cut wherever the buffer ends, so fn must cope with a line split
    // over two calls.
    while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0)
        fn(buf, static_cast<int>(got));
    SecureZeroMemory(buf, sizeof(buf));
    CloseHandle(h);
}

void storage_write_whole(const wchar_t *path, const void *data, int len)
{
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD written;
    WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr);
    CloseHandle(h);
}

bool storage_delete(const wchar_t *path, unsigned long *error)
{
    if (DeleteFileW(path))
        return true;
    *error = GetLastError();
    return false;
}

char *storage_wide_to_ansi(const wchar_t *w)
{
    // The length -1 includes the terminator in n, so the second call also terminates the string.
    // Characters outside the ANSI code page become "?".
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, "?", nullptr);
    if (n <= 0)
        return str_dup("");
    char *s = mem_new_array<char>(static_cast<size_t>(n));
    WideCharToMultiByte(CP_ACP, 0, w, -1, s, n, "?", nullptr);
    return s;
}
