// The INI engine's file layer on Windows: the program's folder, the lock file, reading and the
// replacing move.
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "settings/ini_file_platform.h"

std::wstring ini_file_program_dir()
{
    DWORD size = 260;
    for (;;) {
        std::wstring buf(size, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
        if (n == 0)
            return {};
        if (n < size) {
            buf.resize(n);
            size_t slash = buf.rfind(L'\\');
            if (slash == std::wstring::npos)
                return {};
            buf.resize(slash + 1);
            return buf;
        }
        if (size > 0x100000)
            return {};
        size *= 2;
    }
}

bool ini_file_exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool ini_file_create(const std::wstring &path, const char *data, size_t len,
                     unsigned long *error)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr) && written == len;
    if (!ok)
        *error = GetLastError();
    if (!CloseHandle(h) && ok) {
        *error = GetLastError();
        ok = false;
    }
    return ok;
}

intptr_t ini_file_lock(const std::wstring &path, unsigned long *error)
{
    for (int attempt = 1;; attempt++) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return reinterpret_cast<intptr_t>(h);
        DWORD err = GetLastError();
        *error = err;
        bool retry = err == ERROR_SHARING_VIOLATION || (err == ERROR_ACCESS_DENIED && attempt <= 5);
        if (!retry || attempt >= 250)
            return INI_NO_LOCK;
        Sleep(20);
    }
}

void ini_file_unlock(intptr_t lock)
{
    CloseHandle(reinterpret_cast<HANDLE>(lock));
}

IniReadResult ini_file_read(const std::wstring &path, IniBuffer *out, unsigned long *error)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 1;; attempt++) {
        h = CreateFileW(path.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            break;
        DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION && attempt < 20) {
            Sleep(10);
            continue;
        }
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return IniReadResult::Missing;
        *error = err;
        return IniReadResult::Failed;
    }
    IniReadResult result = IniReadResult::Read;
    char block[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, block, sizeof(block), &got, nullptr)) {
            DWORD err = GetLastError();
            *error = err ? err : ERROR_READ_FAULT;
            result = IniReadResult::Failed;
            break;
        }
        if (got == 0)
            break;
        ini_buffer_append(out, block, got);
    }
    SecureZeroMemory(block, sizeof(block));
    CloseHandle(h);
    return result;
}

bool ini_file_replace(const std::wstring &temp, const std::wstring &target, const char *data,
                      size_t len, unsigned long *error)
{
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr) && written == len;
    if (!ok)
        *error = GetLastError();
    if (!CloseHandle(h) && ok) {
        *error = GetLastError();
        ok = false;
    }
    if (!ok) {
        DeleteFileW(temp.c_str());
        return false;
    }
    for (int attempt = 1;; attempt++) {
        if (MoveFileExW(temp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD err = GetLastError();
        if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || attempt >= 50) {
            *error = err;
            DeleteFileW(temp.c_str());
            return false;
        }
        Sleep(20);
    }
}

bool ini_file_delete(const std::wstring &path, unsigned long *error)
{
    if (DeleteFileW(path.c_str()))
        return true;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND)
        return true;
    *error = err;
    return false;
}
