// The tunnel manager's platform calls over POSIX, for the native build and its tests. Paths are
// UTF-8; error codes are translated to the Win32 numbers the messages show.
#ifndef _WIN32

#include "tunnel-manager/tunnel_platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tunnel-manager/tunnel_text.h"
#include "utils/cmdline_split.h"

namespace {

// Several causes share one number: a directory, a read-only file system and a missing permission
// all give 5. A value without a case of its own, such as EIO, gives 31.
unsigned long code_of_errno(int e)
{
    switch (e) {
    case ENOENT:
        return 2;
    case ENOTDIR:
        return 3;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return 5;
    case EEXIST:
        return 80;
    case ENOSPC:
        return 112;
    default:
        return 31;
    }
}

std::string native(const char16_t *path)
{
    return wide_to_utf8(path ? path : u"");
}

std::u16string from_native(const std::string &s)
{
    return utf8_to_wide(s.data(), s.size());
}

// A single write may take fewer bytes than asked, so the loop goes on from where the last one
// stopped. An interrupted call is repeated; a result of zero counts as failure, which keeps the
// loop from spinning.
bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The size is taken once, after opening, and exactly that many bytes are expected. The error
// number is set only together with OpenFailed.
TfileStatus tfile_read(const char16_t *path, size_t limit, std::string *bytes,
                       unsigned long *error)
{
    bytes->clear();
    int fd = open(native(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = code_of_errno(errno);
        return TfileStatus::OpenFailed;
    }
    struct stat st;
    // POSIX lets a directory be opened for reading, so it has to be turned away here; it is
    // reported as an open failure.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? 5 : code_of_errno(errno);
        close(fd);
        return TfileStatus::OpenFailed;
    }
    // Checked before the buffer is sized, so an oversized file costs no memory. A file of exactly
    // limit bytes is still read.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        close(fd);
        return TfileStatus::TooLarge;
    }
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes->size()) {
        ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    // Fewer bytes than expected means a read error or a file that shrank meanwhile. The part
    // already read is zeroed first, because clear() only resets the length.
    if (done != bytes->size()) {
        std::memset(bytes->data(), 0, bytes->size());
        bytes->clear();
        return TfileStatus::ReadFailed;
    }
    return TfileStatus::Ok;
}

TfileStatus tfile_replace(const char16_t *path, const std::string &bytes, unsigned long *error)
{
    std::string target = native(path);
    std::string temp = target + ".tmp";
    // A temporary left by an interrupted run would make the O_EXCL open below fail with EEXIST.
    unlink(temp.c_str());
    // The rename keeps this file's mode, so the replaced file ends up readable and writable by its
    // owner only, whatever mode the old one had.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = code_of_errno(errno);
        return TfileStatus::CreateFailed;
    }
    // The data is flushed before the rename, so that the target's name does not move to content
    // still waiting to be written.
    bool ok = write_all(fd, bytes) && fsync(fd) == 0;
    int e = errno;
    // close stands on the left of && so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        *error = code_of_errno(e);
        unlink(temp.c_str());
        return TfileStatus::WriteFailed;
    }
    return TfileStatus::Ok;
}

bool tfile_exists(const char16_t *path)
{
    struct stat st;
    return stat(native(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

TfileStatus tfile_create_temp(const char16_t *path, const std::string &bytes,
                              unsigned long *error)
{
    std::string p = native(path);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = code_of_errno(errno);
        return TfileStatus::CreateFailed;
    }
    bool ok = write_all(fd, bytes);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(p.c_str());
        return TfileStatus::WriteFailed;
    }
    return TfileStatus::Ok;
}

// Opened without O_TRUNC, so the zeros go over the existing bytes. A file of limit bytes or more
// is deleted without being overwritten, and deletion is tried even when the open fails.
void tfile_wipe_delete(const char16_t *path, size_t limit)
{
    std::string p = native(path);
    int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) < limit)
            write_all(fd, std::string(static_cast<size_t>(st.st_size), '\0'));
        close(fd);
    }
    unlink(p.c_str());
}

std::u16string module_dir()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    std::string s(buf, static_cast<size_t>(n));
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? std::u16string() : from_native(s.substr(0, slash + 1));
}

std::u16string tunnel_temp_dir()
{
    const char *t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which also keeps back() below from being called on an empty
    // string.
    std::string dir = t && *t ? t : "/tmp";
    if (dir.back() != '/')
        dir += '/';
    return from_native(dir);
}

unsigned long tunnel_process_id()
{
    return static_cast<unsigned long>(getpid());
}

// The monotonic clock does not follow changes of the system time; only differences between two
// readings have a meaning.
unsigned long long tunnel_tick_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000 +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000000;
}

std::u16string tunnel_system_dir()
{
    return {};
}

std::u16string tunnel_windows_dir()
{
    return {};
}

std::u16string tunnel_path_variable()
{
    const char *p = std::getenv("PATH");
    return p ? from_native(p) : std::u16string();
}

// Each UTF-16 unit is widened on its own and narrowed again afterwards, so a surrogate pair passes
// through as two elements. The words are copied out before the list is freed.
std::vector<std::u16string> tunnel_split_command_line(const char16_t *line)
{
    std::wstring wide;
    for (const char16_t *c = line; *c; c++)
        wide += static_cast<wchar_t>(*c);
    CmdlineWords *w = cmdline_split(wide.c_str(), true);
    std::vector<std::u16string> out;
    for (size_t i = 0; i < w->nwords; i++) {
        std::u16string word;
        for (const wchar_t *c = w->words[i]; *c; c++)
            word += static_cast<char16_t>(*c);
        out.push_back(word);
    }
    cmdline_words_free(w);
    return out;
}

#endif
