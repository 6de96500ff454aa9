// LocalFs on Win32: wide paths straight to the W functions, times as FILETIME.
#include <windows.h>

#include <string>

#include "sftp-explorer/local_fs.h"
#include "windows/winsys.h"

// The handle behind an open file: win_open allocates it once CreateFileW has succeeded, and
// win_close closes the handle and frees the object.
struct LocalFile {
    HANDLE h;
};

namespace {

const wchar_t *wpath(const std::u16string &path)
{
    return reinterpret_cast<const wchar_t *>(path.c_str());
}

unsigned last_error()
{
    return static_cast<unsigned>(GetLastError());
}

// The high half is widened before the shift; shifting it as 32 bits would lose it. High 1 and low
// 2 give 0x100000002, which filetime_of splits back into the same halves.
uint64_t filetime64(const FILETIME &ft)
{
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME filetime_of(uint64_t v)
{
    return FILETIME{.dwLowDateTime = static_cast<DWORD>(v), .dwHighDateTime = static_cast<DWORD>(v >> 32)};
}

// Describes the path itself without following a link, so for a link the size and times are the
// link's own. On failure *st is left untouched.
unsigned win_stat(LocalFs *, const std::u16string &path, LocalStat *st)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(wpath(path), GetFileExInfoStandard, &a))
        return last_error();
    bool link = (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    *st = LocalStat{.is_folder = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, .is_link = link,
                    .size = (static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow,
                    .atime = filetime64(a.ftLastAccessTime), .mtime = filetime64(a.ftLastWriteTime)};
    return 0;
}

unsigned win_make_folder(LocalFs *, const std::u16string &path)
{
    return CreateDirectoryW(wpath(path), nullptr) ? 0 : last_error();
}

// Returns 0 with a new LocalFile in *file, or the Win32 error code with *file unchanged. The last
// error is read straight after the failed call, before anything can replace it.
unsigned win_open(const std::u16string &path, DWORD access, DWORD share, DWORD disposition,
                  LocalFile **file)
{
    HANDLE h = CreateFileW(wpath(path), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    *file = new LocalFile{h};
    return 0;
}

// CREATE_NEW makes an existing file fail with ERROR_FILE_EXISTS, the code win32_fs gives as
// exists. Share mode 0 keeps others from opening the file while it is written.
unsigned win_create_new(LocalFs *, const std::u16string &path, LocalFile **file)
{
    // FILE_WRITE_ATTRIBUTES for the times set before closing.
    return win_open(path, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, CREATE_NEW, file);
}

unsigned win_open_read(LocalFs *, const std::u16string &path, LocalFile **file)
{
    return win_open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, file);
}

// One call reads at most 0x40000000 bytes because ReadFile takes a 32-bit count, so *got can be
// less than n. Zero bytes with result 0 means the end of the file.
unsigned win_read(LocalFs *, LocalFile *file, void *buffer, size_t n, size_t *got)
{
    DWORD r = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(file->h, buffer, want, &r, nullptr))
        return last_error();
    *got = r;
    return 0;
}

unsigned win_write(LocalFs *, LocalFile *file, const void *data, size_t n)
{
    auto *p = static_cast<const char *>(data);
    // Goes on until all n bytes are written, since a chunk is capped and WriteFile may take less
    // than asked for.
    while (n > 0) {
        DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD w = 0;
        if (!WriteFile(file->h, p, chunk, &w, nullptr))
            return last_error();
        // A write that succeeds with no bytes would repeat this loop forever, so it is reported as
        // a full disk.
        if (w == 0)
            return ERROR_DISK_FULL;
        p += w;
        n -= w;
    }
    return 0;
}

unsigned win_set_times(LocalFs *, LocalFile *file, uint64_t atime, uint64_t mtime)
{
    FILETIME a = filetime_of(atime), m = filetime_of(mtime);
    // The null creation time leaves that time as it is.
    return SetFileTime(file->h, nullptr, &a, &m) ? 0 : last_error();
}

void win_close(LocalFs *, LocalFile *file)
{
    CloseHandle(file->h);
    delete file;
}

unsigned win_remove(LocalFs *, const std::u16string &path)
{
    return DeleteFileW(wpath(path)) ? 0 : last_error();
}

unsigned win_replace(LocalFs *, const std::u16string &from, const std::u16string &to)
{
    // Without the flag that allows copying, a move of a file to another volume fails instead of
    // turning into a copy.
    return MoveFileExW(wpath(from), wpath(to), MOVEFILE_REPLACE_EXISTING) ? 0 : last_error();
}

// Appends to *entries without clearing it. The names come as Windows gives them, so "." and ".."
// are among them where the folder has them.
unsigned win_list(LocalFs *, const std::u16string &folder, std::vector<LocalEntry> *entries)
{
    std::u16string pattern = folder + u"\\*";
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(wpath(pattern), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        unsigned code = last_error();
        return code == ERROR_FILE_NOT_FOUND ? 0 : code;  // an empty folder
    }
    do {
        entries->push_back(LocalEntry{.name = std::u16string(reinterpret_cast<const char16_t *>(fd.cFileName)),
                                      .is_folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                      .is_link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    } while (FindNextFileW(h, &fd));
    // Read before FindClose, which could change it. ERROR_NO_MORE_FILES is the normal end; another
    // code means the listing broke off, and the entries found so far stay in the vector.
    unsigned code = last_error();
    FindClose(h);
    return code == ERROR_NO_MORE_FILES ? 0 : code;
}

std::string win_error_text(LocalFs *, unsigned code)
{
    return windows_error_text(code);
}

// The table of functions handed out by local_fs_win32. Its functions return 0 or a Win32 error
// code, and the last three members let callers recognise particular codes without knowing Windows.
LocalFs win32_fs = {
    .stat = win_stat,
    .make_folder = win_make_folder,
    .create_new = win_create_new,
    .open_read = win_open_read,
    .read = win_read,
    .write = win_write,
    .set_times = win_set_times,
    .close = win_close,
    .remove = win_remove,
    .replace = win_replace,
    .list = win_list,
    .error_text = win_error_text,
    .not_found = ERROR_FILE_NOT_FOUND,
    .exists = ERROR_FILE_EXISTS,
    .bad_name = ERROR_NO_UNICODE_TRANSLATION,
};

}  // namespace

LocalFs *local_fs_win32()
{
    return &win32_fs;
}
