// Storage's platform calls on a host without Win32 (native builds and tests). There is no
// per-user secret protection here: storage_protect reports it unavailable.
#ifndef _WIN32

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/ini.h"
#include "settings/storage_platform.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Writes UTF-8, one wide character at a time: one byte below 0x80, two below 0x800, otherwise
// three. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
std::string narrow(const wchar_t *w)
{
    std::string out;
    for (; *w; w++) {
        unsigned u = static_cast<unsigned>(*w);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | ((u >> 12) & 0x0F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

}  // namespace

// Builds the text once for each code and returns the same pointer from then on.
const char *storage_error_text(unsigned long code)
{
    // Never freed: callers keep the texts.
    static auto &cache = *new std::map<unsigned long, char *>;
    auto it = cache.find(code);
    if (it != cache.end())
        return it->second;
    // The codes are Win32 error numbers. Any code not listed gets the last text, among them the 31
    // that storage_delete uses for its remaining failures.
    const char *msg = code == 2    ? "The system cannot find the file specified."
                      : code == 3  ? "The system cannot find the path specified."
                      : code == 5  ? "Access is denied."
                      : code == 32 ? "The process cannot access the file because it is being used by another process."
                      : code == 80 ? "The file exists."
                      : code == 112 ? "There is not enough space on the disk."
                                    : "A device attached to the system is not functioning.";
    char *text = str_printf("Error %lu: %s", code, msg);
    cache[code] = text;
    return text;
}

// An absolute path is copied as it is; a relative one is put behind the current folder, without
// resolving "." or "..". In /home/u, "a/b" gives "/home/u/a/b". An empty name or an unreadable
// current folder gives null.
char *storage_full_path(const char *name)
{
    if (!*name)
        return nullptr;
    if (name[0] == '/')
        return str_dup(name);
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd)))
        return nullptr;
    return str_concat(cwd, "/", name, nullptr);
}

bool storage_is_file(const char *ansi_path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a file counts and a dangling one does not.
    return stat(ansi_path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool storage_move_replace(const char *from, const char *to, const char **why)
{
    // rename replaces an existing target in one step, so other processes find either the old file
    // or the new one under that name. It fails when the two paths are on different file systems.
    if (std::rename(from, to) == 0)
        return true;
    *why = std::strerror(errno);
    return false;
}

int storage_compare_nocase(const char *a, const char *b)
{
    return strcasecmp(a, b);
}

bool storage_settings_openable_for_write()
{
    const wchar_t *path = ini_path();
    if (!path)
        return false;
    // Without O_CREAT and O_TRUNC the probe neither creates the file nor changes its contents; a
    // missing file therefore gives false.
    int fd = open(narrow(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

char *storage_user_name()
{
    struct passwd *pw = getpwuid(getuid());
    // The name is copied because getpwuid returns storage that a later call may overwrite.
    return pw && pw->pw_name ? str_dup(pw->pw_name) : nullptr;
}

// Leaves *out and *outlen unset, so a caller must look at the result before using them.
bool storage_protect(const void *, size_t, unsigned char **, size_t *)
{
    return false;
}

bool storage_unprotect(const void *, size_t, unsigned char **, size_t *)
{
    return false;
}

// Hands the file to fn in pieces of at most 1024 bytes; a file that cannot be opened means fn is
// not called. The buffer is reused for the next piece, so fn must take what it needs before it
// returns.
void storage_read_blocks(const wchar_t *path, StorageBlockFn fn)
{
    int fd = open(narrow(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[1024];
    ssize_t got;
    while ((got = read(fd, buf, sizeof(buf))) > 0)
        fn(buf, static_cast<int>(got));
    // The buffer held seed data. explicit_bzero is used since the compiler may drop a plain memset
    // of a buffer that is no longer read.
    explicit_bzero(buf, sizeof(buf));
    close(fd);
}

void storage_write_whole(const wchar_t *path, const void *data, int len)
{
    // Mode 0600 keeps a newly created file to its owner; a file that already exists is emptied but
    // keeps its mode.
    int fd = open(narrow(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, data, static_cast<size_t>(len));
    (void)ignored;
    close(fd);
}

// Translates errno to the Win32 numbers that storage_error_text knows: ENOENT becomes 2, which
// equals STORAGE_ERROR_FILE_NOT_FOUND, and a refused access becomes 5. *error is set only on
// failure.
bool storage_delete(const wchar_t *path, unsigned long *error)
{
    if (unlink(narrow(path).c_str()) == 0)
        return true;
    *error = errno == ENOENT ? 2 : errno == EACCES || errno == EPERM ? 5 : 31;
    return false;
}

char *storage_wide_to_ansi(const wchar_t *w)
{
    return str_dup(narrow(w).c_str());
}

#endif
