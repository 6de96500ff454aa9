// The tunnel manager's platform calls over Win32.
#include "tunnel-manager/tunnel_platform.h"

#include <windows.h>
#include <shellapi.h>

#include <cstring>

namespace {

// Reads, replaces and wipes whole files, finds folders and splits command lines for callers that
// use char16_t text, which has the same 16-bit units as wchar_t on Windows. File functions report
// a TfileStatus and close their handle on every path. Folder functions return text that ends in a
// separator, or empty text on failure, so a file name can be appended directly.
const wchar_t *w(const char16_t *s)
{
    return reinterpret_cast<const wchar_t *>(s);
}

std::u16string u(const wchar_t *s, size_t n)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s), n);
}

// WriteFile takes a 32-bit count, so large data goes out in pieces of at most 256 MiB: 600 MiB
// becomes 256, 256 and 88. Empty input succeeds without a write.
bool write_all(HANDLE h, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = bytes.size() - done > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size() - done);
        DWORD written = 0;
        // A successful write of zero bytes counts as failure too, or the loop would never end.
        if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

// A folder text with a trailing backslash, or empty.
std::u16string with_separator(const wchar_t *dir, UINT n)
{
    if (n == 0)
        return {};
    std::u16string s = u(dir, n);
    // back() needs at least one character, which the test for zero ensures. "C:\Windows" gains a
    // backslash, while "C:\" already has one.
    if (s.back() != u'\\' && s.back() != u'/')
        s += u'\\';
    return s;
}

}  // namespace

// On any failure bytes is left empty. error is written only for OpenFailed, so callers must not
// read it after another status.
TfileStatus tfile_read(const char16_t *path, size_t limit, std::string *bytes,
                       unsigned long *error)
{
    bytes->clear();
    HANDLE h = CreateFileW(w(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return TfileStatus::OpenFailed;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        CloseHandle(h);
        return TfileStatus::ReadFailed;
    }
    // The limit is inclusive: a file of exactly limit bytes is still read.
    if (static_cast<unsigned long long>(size.QuadPart) > limit) {
        CloseHandle(h);
        return TfileStatus::TooLarge;
    }
    bytes->resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < bytes->size()) {
        DWORD got = 0;
        // Zero bytes read means the file ended early; the loop stops and the length comparison
        // below turns that into ReadFailed.
        if (!ReadFile(h, bytes->data() + done, static_cast<DWORD>(bytes->size() - done), &got,
                      nullptr) ||
            got == 0)
            break;
        done += got;
    }
    CloseHandle(h);
    if (done != bytes->size()) {
        // clear() only resets the length, so the part already read is overwritten in the buffer
        // first.
        std::memset(bytes->data(), 0, bytes->size());
        bytes->clear();
        return TfileStatus::ReadFailed;
    }
    return TfileStatus::Ok;
}

TfileStatus tfile_replace(const char16_t *path, const std::string &bytes, unsigned long *error)
{
    // The new content goes to a file beside the target and is then renamed over it, so the old
    // file stays whole until the new one is complete. Being in the same folder keeps the move on
    // one volume.
    std::u16string temp = std::u16string(path) + u".tmp";
    HANDLE h = CreateFileW(w(temp.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return TfileStatus::CreateFailed;
    }
    // Flushed before the rename, so the data is on disk by the time the real name refers to it.
    bool ok = write_all(h, bytes) && FlushFileBuffers(h);
    // Saved before CloseHandle, which may change the last error. The value matters only when ok is
    // false.
    DWORD e = GetLastError();
    // The file was opened without sharing, so it has to be closed before it can be moved.
    CloseHandle(h);
    if (ok && !MoveFileExW(w(temp.c_str()), w(path),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        e = GetLastError();
    }
    if (!ok) {
        *error = e;
        DeleteFileW(w(temp.c_str()));
        return TfileStatus::WriteFailed;
    }
    return TfileStatus::Ok;
}

bool tfile_exists(const char16_t *path)
{
    DWORD a = GetFileAttributesW(w(path));
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

TfileStatus tfile_create_temp(const char16_t *path, const std::string &bytes,
                              unsigned long *error)
{
    // CREATE_NEW fails when the path exists, so a file that is already there is never overwritten.
    HANDLE h = CreateFileW(w(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return TfileStatus::CreateFailed;
    }
    bool ok = write_all(h, bytes);
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(w(path));
        return TfileStatus::WriteFailed;
    }
    return TfileStatus::Ok;
}

// The zeros cover the file's present length, which OPEN_EXISTING keeps. With a limit of 4096, a
// file of 4095 bytes is overwritten and then deleted, one of 4096 is only deleted, as is one that
// cannot be opened for writing.
void tfile_wipe_delete(const char16_t *path, size_t limit)
{
    HANDLE h = CreateFileW(w(path), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER size;
        if (GetFileSizeEx(h, &size) && static_cast<unsigned long long>(size.QuadPart) < limit)
            write_all(h, std::string(static_cast<size_t>(size.QuadPart), '\0'));
        CloseHandle(h);
    }
    DeleteFileW(w(path));
}

std::u16string module_dir()
{
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    // A result equal to the buffer size means the path was cut off.
    if (n == 0 || n >= MAX_PATH * 4)
        return {};
    std::u16string s = u(buf, n);
    size_t sep = s.find_last_of(u"\\/");
    // The separator stays: "C:\Tools\a.exe" gives "C:\Tools\".
    return sep == std::u16string::npos ? std::u16string() : s.substr(0, sep + 1);
}

std::u16string tunnel_temp_dir()
{
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    // When the buffer is too small the call returns the size it needs, so a length above MAX_PATH
    // + 1 is not a path. The system and Windows folder functions test for the same thing.
    return n == 0 || n > MAX_PATH + 1 ? std::u16string() : with_separator(buf, n);
}

unsigned long tunnel_process_id()
{
    return GetCurrentProcessId();
}

unsigned long long tunnel_tick_ms()
{
    return GetTickCount64();
}

std::u16string tunnel_system_dir()
{
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return n < MAX_PATH ? with_separator(buf, n) : std::u16string();
}

std::u16string tunnel_windows_dir()
{
    wchar_t buf[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
    return n < MAX_PATH ? with_separator(buf, n) : std::u16string();
}

std::u16string tunnel_path_variable()
{
    // The first call counts the terminating null and the second does not: "C:\Bin" gives 7, then
    // 6, and only the 6 are returned.
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0)
        return {};
    std::wstring buf(n, L'\0');
    n = GetEnvironmentVariableW(L"PATH", buf.data(), n);
    return u(buf.data(), n);
}

std::vector<std::u16string> tunnel_split_command_line(const char16_t *line)
{
    std::vector<std::u16string> out;
    int count = 0;
    LPWSTR *args = CommandLineToArgvW(w(line), &count);
    if (!args)
        return out;
    for (int i = 0; i < count; i++)
        out.push_back(u(args[i], wcslen(args[i])));
    LocalFree(args);
    return out;
}
