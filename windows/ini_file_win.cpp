// The INI engine's files on Windows: paths beside the program, the lock file, reading and the
// atomic save.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "settings/ini_internal.h"

namespace {

// The paths are worked out once, on first use, and kept until ini_set_program_dir drops them. The
// struct owns its strings. A failed lookup is kept too: computed is then true while settings stays
// null, which is what get_paths tests.
struct IniPaths {
    bool computed;
    wchar_t *dir;  // ends in a backslash
    wchar_t *settings;
    wchar_t *lock;
    wchar_t *temp;
};

IniPaths paths;
// An owned copy of the directory that replaces the program's own; free_paths leaves it alone.
wchar_t *dir_override;
// Written on failure only, so a later success leaves the old value in place.
unsigned long last_error;

// The caller frees the result with std::free. Running out of memory aborts, so callers need no
// null check.
wchar_t *wide_concat(const wchar_t *a, const wchar_t *b)
{
    size_t la = std::wcslen(a), lb = std::wcslen(b);
    wchar_t *s = static_cast<wchar_t *>(std::malloc((la + lb + 1) * sizeof(wchar_t)));
    if (!s)
        std::abort();
    std::memcpy(s, a, la * sizeof(wchar_t));
    // Copying lb + 1 characters brings the terminator along.
    std::memcpy(s + la, b, (lb + 1) * sizeof(wchar_t));
    return s;
}

void free_paths()
{
    std::free(paths.dir);
    std::free(paths.settings);
    std::free(paths.lock);
    std::free(paths.temp);
    // Clearing computed makes the next get_paths work the paths out again.
    paths = IniPaths{};
}

// GetModuleFileNameW cuts a path that does not fit and returns the buffer size, so only n < size
// proves the path complete. Otherwise the buffer doubles, from 260 to 520 and so on; 1064960
// characters is the last size tried before giving up with null.
wchar_t *module_dir()
{
    DWORD size = 260;
    for (;;) {
        wchar_t *buf = static_cast<wchar_t *>(std::malloc(size * sizeof(wchar_t)));
        if (!buf)
            std::abort();
        DWORD n = GetModuleFileNameW(nullptr, buf, size);
        if (n == 0) {
            std::free(buf);
            return nullptr;
        }
        if (n < size) {
            wchar_t *slash = std::wcsrchr(buf, L'\\');
            if (!slash) {
                std::free(buf);
                return nullptr;
            }
            // Ends the string just after the last backslash, so file names can be appended
            // directly.
            slash[1] = 0;
            return buf;
        }
        std::free(buf);
        if (size > 0x100000)
            return nullptr;
        size *= 2;
    }
}

const IniPaths *get_paths()
{
    if (!paths.computed) {
        paths.computed = true;
        // The override is copied, so free_paths can free dir whichever source it came from. No
        // backslash is added: an override must already end in one.
        paths.dir = dir_override ? wide_concat(dir_override, L"") : module_dir();
        if (paths.dir) {
            paths.settings = wide_concat(paths.dir, L"vantulr.ini");
            paths.lock = wide_concat(paths.settings, L".lock");
            // The temporary file sits in the same directory as the settings, so ini_save can
            // replace them by a rename within one volume.
            paths.temp = wide_concat(paths.settings, L".tmp");
        }
    }
    return paths.settings ? &paths : nullptr;
}

// Writes the header into a file that must not exist yet. The error is recorded on failure.
bool create_with_header(const wchar_t *path)
{
    // CREATE_NEW fails when the file exists, so settings written by another process in the
    // meantime are not overwritten.
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        last_error = GetLastError();
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(h, ini_new_file_header, INI_NEW_FILE_HEADER_LEN, &written, nullptr) &&
              written == INI_NEW_FILE_HEADER_LEN;
    // The error is taken before CloseHandle, which could replace it.
    if (!ok)
        last_error = GetLastError();
    if (!CloseHandle(h) && ok) {
        last_error = GetLastError();
        ok = false;
    }
    return ok;
}

// The open handle is the lock: share mode 0 keeps every other open out, and closing it deletes the
// file. A sharing violation is retried for up to 250 attempts, 249 waits of 20 ms or about 5
// seconds. Access denied, which a file still being deleted can give, is retried only after the
// first five attempts, about 100 ms.
intptr_t take_lock(const wchar_t *path, unsigned long *error)
{
    for (int attempt = 1;; attempt++) {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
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

// Reads the whole file into doc. A missing file reads as empty; any other failure sets
// doc->save_refused.
void read_into(IniDocument *doc, const wchar_t *path)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 1;; attempt++) {
        // Sharing read, write and delete keeps this reader from blocking another process that
        // replaces the file.
        h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            break;
        DWORD err = GetLastError();
        // At most 20 attempts, so about 190 ms of waiting.
        if (err == ERROR_SHARING_VIOLATION && attempt < 20) {
            Sleep(10);
            continue;
        }
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
            last_error = err;
            // Refusing the save protects settings that exist but could not be read: otherwise an
            // empty document could replace them.
            doc->save_refused = err;
        }
        return;
    }
    IniBuffer text{};
    bool read_failed = false;
    char block[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, block, sizeof(block), &got, nullptr)) {
            last_error = GetLastError();
            // Zero means that saving is allowed, so a failure without an error code still needs a
            // nonzero value.
            doc->save_refused = last_error ? last_error : ERROR_READ_FAULT;
            read_failed = true;
            break;
        }
        if (got == 0)
            break;
        ini_buffer_append(&text, block, got);
    }
    // SecureZeroMemory is not optimised away, so the file's text does not linger on the stack.
    SecureZeroMemory(block, sizeof(block));
    CloseHandle(h);
    // A partly read file is not parsed; the document stays as it was.
    if (text.len && !read_failed)
        ini_parse(doc, text.data, text.len);
    ini_buffer_free(&text);
}

}  // namespace

void ini_set_program_dir(const wchar_t *dir)
{
    std::free(dir_override);
    dir_override = dir ? wide_concat(dir, L"") : nullptr;
    // Pointers handed out earlier by ini_path and ini_program_dir are invalid after this.
    free_paths();
}

const wchar_t *ini_path()
{
    const IniPaths *p = get_paths();
    return p ? p->settings : nullptr;
}

const wchar_t *ini_program_dir()
{
    const IniPaths *p = get_paths();
    return p ? p->dir : nullptr;
}

unsigned long ini_last_error()
{
    return last_error;
}

bool ini_ensure_file()
{
    const IniPaths *p = get_paths();
    if (!p) {
        last_error = INI_ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (GetFileAttributesW(p->settings) != INVALID_FILE_ATTRIBUTES)
        return true;
    if (create_with_header(p->settings))
        return true;
    // Another process may have created the file between the check and the attempt, which counts as
    // success.
    return GetFileAttributesW(p->settings) != INVALID_FILE_ATTRIBUTES;
}

// The result is a document even on failure; problems show in save_refused and ini_last_error.
// Release it with ini_close.
IniDocument *ini_open(bool want_lock)
{
    const IniPaths *p = get_paths();
    if (!p) {
        last_error = INI_ERROR_PATH_NOT_FOUND;
        IniDocument *doc = ini_new();
        doc->save_refused = INI_ERROR_PATH_NOT_FOUND;
        return doc;
    }
    if (GetFileAttributesW(p->settings) == INVALID_FILE_ATTRIBUTES)
        create_with_header(p->settings);
    IniDocument *doc = ini_new();
    // The lock is taken before reading and held until ini_close, so no other lock holder can
    // change the settings between this read and the save. Without the lock the settings are still
    // read, but saving is refused.
    if (want_lock) {
        unsigned long err = 0;
        doc->lock = take_lock(p->lock, &err);
        if (doc->lock == INI_NO_LOCK) {
            last_error = err;
            doc->save_refused = err ? err : ERROR_SHARING_VIOLATION;
        }
    }
    read_into(doc, p->settings);
    return doc;
}

void ini_close(IniDocument *doc)
{
    if (!doc)
        return;
    // Closing the handle releases the lock and deletes the lock file, so any save must come before
    // this.
    if (doc->lock != INI_NO_LOCK)
        CloseHandle(reinterpret_cast<HANDLE>(doc->lock));
    ini_document_free(doc);
}

// The text goes to the temporary file first and then replaces the settings in one move, so a
// failed write leaves the old settings intact. An unchanged document succeeds without touching the
// disk, even when saving is refused.
bool ini_save(IniDocument *doc)
{
    if (!doc->dirty)
        return true;
    if (doc->save_refused) {
        last_error = doc->save_refused;
        return false;
    }
    const IniPaths *p = get_paths();
    if (!p) {
        last_error = INI_ERROR_PATH_NOT_FOUND;
        return false;
    }
    HANDLE h = CreateFileW(p->temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        last_error = GetLastError();
        return false;
    }
    IniBuffer text{};
    ini_serialise(doc, &text);
    DWORD written = 0;
    // An empty document may have no buffer, so a valid pointer is passed for the zero-length
    // write.
    bool ok = WriteFile(h, text.data ? text.data : "", static_cast<DWORD>(text.len), &written,
                        nullptr) &&
              written == text.len;
    ini_buffer_free(&text);
    if (!ok)
        last_error = GetLastError();
    // The handle must be closed before the move, since its share mode 0 would block the rename. A
    // failed close counts as a failed write.
    if (!CloseHandle(h) && ok) {
        last_error = GetLastError();
        ok = false;
    }
    if (!ok) {
        DeleteFileW(p->temp);
        return false;
    }
    for (int attempt = 1;; attempt++) {
        if (MoveFileExW(p->temp, p->settings, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            break;
        DWORD err = GetLastError();
        // Another process may hold the settings open briefly: up to 50 attempts are made, about
        // one second in all. Other errors end the loop at once.
        if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || attempt >= 50) {
            last_error = err;
            DeleteFileW(p->temp);
            return false;
        }
        Sleep(20);
    }
    // Cleared only after the move, so a failed save can be tried again.
    doc->dirty = false;
    return true;
}

bool ini_delete_file()
{
    const IniPaths *p = get_paths();
    if (!p) {
        last_error = INI_ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (DeleteFileW(p->settings))
        return true;
    DWORD err = GetLastError();
    // A file that is already gone counts as deleted.
    if (err == ERROR_FILE_NOT_FOUND)
        return true;
    last_error = err;
    return false;
}
