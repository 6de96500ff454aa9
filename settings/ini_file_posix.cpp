// The INI engine's file layer on a host without Win32 (native builds and tests): POSIX calls on
// the UTF-8 form of the paths. The lock is an exclusive flock on the lock file; error codes are
// translated to the platform numbers the Windows build records.
#ifndef _WIN32

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/ini_file_platform.h"

namespace {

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

std::wstring widen(const std::string &s)
{
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        unsigned u = n == 0 ? c : c & (0x3F >> n);
        size_t j = 1;
        for (; j <= static_cast<size_t>(n) && i + j < s.size(); j++)
            u = (u << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
        out += static_cast<wchar_t>(u);
        i += j;
    }
    return out;
}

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

}  // namespace

std::wstring ini_file_program_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    buf[n] = 0;
    char *slash = std::strrchr(buf, '/');
    if (!slash)
        return {};
    slash[1] = 0;
    return widen(buf);
}

bool ini_file_exists(const std::wstring &path)
{
    struct stat st;
    return stat(narrow(path).c_str(), &st) == 0;
}

bool ini_file_create(const std::wstring &path, const char *data, size_t len,
                     unsigned long *error)
{
    int fd = open(narrow(path).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        *error = code_of_errno(errno);
        return false;
    }
    bool ok = write_all(fd, data, len);
    if (!ok)
        *error = code_of_errno(errno);
    if (close(fd) != 0 && ok) {
        *error = code_of_errno(errno);
        ok = false;
    }
    return ok;
}

intptr_t ini_file_lock(const std::wstring &path, unsigned long *error)
{
    int fd = open(narrow(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = code_of_errno(errno);
        return INI_NO_LOCK;
    }
    for (int attempt = 1;; attempt++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        *error = code_of_errno(errno);
        if (errno != EWOULDBLOCK || attempt >= 250) {
            close(fd);
            return INI_NO_LOCK;
        }
        usleep(20000);
    }
}

void ini_file_unlock(intptr_t lock)
{
    close(static_cast<int>(lock));
}

IniReadResult ini_file_read(const std::wstring &path, IniBuffer *out, unsigned long *error)
{
    int fd = open(narrow(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return IniReadResult::Missing;
        *error = code_of_errno(errno);
        return IniReadResult::Failed;
    }
    IniReadResult result = IniReadResult::Read;
    char block[8192];
    for (;;) {
        ssize_t got = read(fd, block, sizeof(block));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *error = code_of_errno(errno);
            result = IniReadResult::Failed;
            break;
        }
        if (got == 0)
            break;
        ini_buffer_append(out, block, static_cast<size_t>(got));
    }
    explicit_bzero(block, sizeof(block));
    close(fd);
    return result;
}

bool ini_file_replace(const std::wstring &temp, const std::wstring &target, const char *data,
                      size_t len, unsigned long *error)
{
    std::string ntemp = narrow(temp);
    int fd = open(ntemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = code_of_errno(errno);
        return false;
    }
    bool ok = write_all(fd, data, len) && fsync(fd) == 0;
    if (!ok)
        *error = code_of_errno(errno);
    if (close(fd) != 0 && ok) {
        *error = code_of_errno(errno);
        ok = false;
    }
    if (ok && rename(ntemp.c_str(), narrow(target).c_str()) != 0) {
        *error = code_of_errno(errno);
        ok = false;
    }
    if (!ok)
        unlink(ntemp.c_str());
    return ok;
}

bool ini_file_delete(const std::wstring &path, unsigned long *error)
{
    if (unlink(narrow(path).c_str()) == 0 || errno == ENOENT)
        return true;
    *error = code_of_errno(errno);
    return false;
}

#endif
