// The INI engine's files on a host without Win32 (native builds and tests): the same paths,
// lock, read and atomic save over POSIX calls. The lock is an exclusive flock on the lock file;
// error codes are translated to the platform numbers the Windows build records.
#ifndef _WIN32

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/ini_internal.h"

namespace {

// get_paths fills this from one folder. The wide strings back the pointers that ini_path and
// ini_program_dir hand out; the narrow ones are UTF-8 for the POSIX calls. When ok is false the
// strings are empty and callers get null instead.
struct IniPaths {
    bool computed;
    bool ok;
    std::wstring wdir, wsettings;
    std::string settings, lock, temp;
};

IniPaths paths;
std::wstring dir_override;
bool have_override;
unsigned long last_error;

// Never returns 0, so a result can be stored in save_refused, where 0 means saving is allowed.
// EWOULDBLOCK is what flock reports while another holder has the lock, hence the sharing
// violation.
unsigned long code_of_errno(int e)
{
    switch (e) {
    case ENOENT:
        return INI_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return INI_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return INI_ERROR_ACCESS_DENIED;
    case EWOULDBLOCK:
        return INI_ERROR_SHARING_VIOLATION;
    case EEXIST:
        return 80;
    case ENOSPC:
        return 112;
    default:
        return 31;  // a device does not work
    }
}

// Encodes to UTF-8, taking one wchar_t as one whole code point. For example 0xE9 becomes 0xC3
// (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string narrow(const std::wstring &w)
{
    std::string out;
    for (wchar_t c : w) {
        unsigned u = static_cast<unsigned>(c);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// The reverse of narrow. It does not validate: a stray continuation byte becomes a character of
// its own value, and a sequence cut off by the end of the string yields the bits read so far.
std::wstring widen(const std::string &s)
{
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // n is the number of continuation bytes, and the mask keeps the lead byte's payload: 0xC3
        // has n = 1, mask 0x1F, leaving 3, and a following 0xA9 gives (3 << 6) | 0x29 = 0xE9.
        unsigned u = n == 0 ? c : c & (0x3F >> n);
        size_t j = 1;
        for (; j <= static_cast<size_t>(n) && i + j < s.size(); j++)
            u = (u << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
        out += static_cast<wchar_t>(u);
        i += j;
    }
    return out;
}

// Works the paths out on first use and caches the outcome, failure included, until
// ini_set_program_dir clears it. File names are appended directly, so an override folder must end
// in its separator.
const IniPaths *get_paths()
{
    if (!paths.computed) {
        paths.computed = true;
        std::string dir;
        if (have_override) {
            dir = narrow(dir_override);
        } else {
            char buf[PATH_MAX];
            // readlink writes no terminator, so one byte is held back for it.
            ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
            if (n > 0) {
                buf[n] = 0;
                char *slash = std::strrchr(buf, '/');
                if (slash) {
                    // Cuts after the slash, not at it: /opt/app/prog becomes /opt/app/.
                    slash[1] = 0;
                    dir = buf;
                }
            }
        }
        if (!dir.empty()) {
            paths.ok = true;
            paths.wdir = widen(dir);
            paths.settings = dir + "vantulr.ini";
            paths.wsettings = widen(paths.settings);
            paths.lock = paths.settings + ".lock";
            paths.temp = paths.settings + ".tmp";
        }
    }
    return paths.ok ? &paths : nullptr;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// write may take fewer bytes than asked or be interrupted by a signal, so this continues from
// where it stopped. On false, errno still holds the cause.
bool write_all(int fd, const char *data, size_t len)
{
    while (len) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool create_with_header(const std::string &path)
{
    // O_EXCL makes creation fail if the file has appeared meanwhile, so a file written by another
    // process is not overwritten with a bare header.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        last_error = code_of_errno(errno);
        return false;
    }
    bool ok = write_all(fd, ini_new_file_header, INI_NEW_FILE_HEADER_LEN);
    if (!ok)
        last_error = code_of_errno(errno);
    // close can report a write error late. It counts only if the write succeeded, so the first
    // error is the one recorded.
    if (close(fd) != 0 && ok) {
        last_error = code_of_errno(errno);
        ok = false;
    }
    return ok;
}

// Returns the open descriptor as the lock; closing it releases the flock. O_CLOEXEC keeps a
// program started meanwhile from inheriting the descriptor and holding the lock on.
intptr_t take_lock(const std::string &path, unsigned long *error)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = code_of_errno(errno);
        return INI_NO_LOCK;
    }
    for (int attempt = 1;; attempt++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        *error = code_of_errno(errno);
        // Only a busy lock is worth retrying. 250 attempts with 249 pauses of 20 ms between them
        // wait about five seconds.
        if (errno != EWOULDBLOCK || attempt >= 250) {
            close(fd);
            return INI_NO_LOCK;
        }
        usleep(20000);
    }
}

void read_into(IniDocument *doc, const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file leaves the document empty and still savable. After another failure the
        // contents are unknown, so save_refused stops ini_save from replacing settings that were
        // never read.
        if (errno != ENOENT && errno != ENOTDIR) {
            last_error = code_of_errno(errno);
            doc->save_refused = last_error;
        }
        return;
    }
    IniBuffer text{};
    bool read_failed = false;
    char block[8192];
    for (;;) {
        ssize_t got = read(fd, block, sizeof(block));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            last_error = code_of_errno(errno);
            doc->save_refused = last_error;
            read_failed = true;
            break;
        }
        if (got == 0)
            break;
        ini_buffer_append(&text, block, static_cast<size_t>(got));
    }
    // The settings text may hold private values, so the stack copy is wiped with a call the
    // compiler may not drop as a dead store.
    explicit_bzero(block, sizeof(block));
    close(fd);
    // After a failed read the partial text is discarded, not parsed as if it were the whole file.
    if (text.len && !read_failed)
        ini_parse(doc, text.data, text.len);
    ini_buffer_free(&text);
}

}  // namespace

// Null returns to the running program's own folder. Clearing the cache invalidates pointers
// obtained earlier from ini_path and ini_program_dir.
void ini_set_program_dir(const wchar_t *dir)
{
    have_override = dir != nullptr;
    dir_override = dir ? dir : L"";
    paths = IniPaths{};
}

const wchar_t *ini_path()
{
    const IniPaths *p = get_paths();
    return p ? p->wsettings.c_str() : nullptr;
}

const wchar_t *ini_program_dir()
{
    const IniPaths *p = get_paths();
    return p ? p->wdir.c_str() : nullptr;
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
    if (exists(p->settings))
        return true;
    // Creation also fails when another process made the file after the first check; the second
    // check turns that into success.
    return create_with_header(p->settings) || exists(p->settings);
}

// Returns a document even on failure: problems are recorded in save_refused, so values can still
// be read while ini_save declines. The caller ends with ini_close.
IniDocument *ini_open(bool want_lock)
{
    const IniPaths *p = get_paths();
    IniDocument *doc = ini_new();
    if (!p) {
        last_error = INI_ERROR_PATH_NOT_FOUND;
        doc->save_refused = INI_ERROR_PATH_NOT_FOUND;
        return doc;
    }
    if (!exists(p->settings))
        create_with_header(p->settings);
    // The lock is taken before the read and kept until ini_close, so a change is based on contents
    // that no other lock holder can replace before the save.
    if (want_lock) {
        unsigned long err = 0;
        doc->lock = take_lock(p->lock, &err);
        if (doc->lock == INI_NO_LOCK) {
            last_error = err;
            doc->save_refused = err ? err : INI_ERROR_SHARING_VIOLATION;
        }
    }
    read_into(doc, p->settings);
    return doc;
}

void ini_close(IniDocument *doc)
{
    if (!doc)
        return;
    // Closing the descriptor drops the flock. The lock file itself stays on disk for the next
    // holder.
    if (doc->lock != INI_NO_LOCK)
        close(static_cast<int>(doc->lock));
    ini_document_free(doc);
}

bool ini_save(IniDocument *doc)
{
    // This comes before the save_refused test, so an unchanged document reports success even when
    // it could not have been saved.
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
    // The temp name is fixed, so two savers at once would write into the same file; holding the
    // lock from ini_open keeps them apart.
    int fd = open(p->temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        last_error = code_of_errno(errno);
        return false;
    }
    IniBuffer text{};
    ini_serialise(doc, &text);
    // fsync puts the data on disk before the rename, so a crash cannot leave the settings name
    // pointing at a file whose contents were not written.
    bool ok = write_all(fd, text.data ? text.data : "", text.len) && fsync(fd) == 0;
    ini_buffer_free(&text);
    if (!ok)
        last_error = code_of_errno(errno);
    if (close(fd) != 0 && ok) {
        last_error = code_of_errno(errno);
        ok = false;
    }
    // rename swaps the file in one step, so a reader without the lock sees the old file or the new
    // one, never a mixture.
    if (ok && rename(p->temp.c_str(), p->settings.c_str()) != 0) {
        last_error = code_of_errno(errno);
        ok = false;
    }
    if (!ok) {
        unlink(p->temp.c_str());
        return false;
    }
    // Cleared only after the rename, so a failed save leaves the document dirty and can be tried
    // again.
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
    if (unlink(p->settings.c_str()) == 0 || errno == ENOENT)
        return true;
    last_error = code_of_errno(errno);
    return false;
}

#endif
