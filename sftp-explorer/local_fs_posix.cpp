// LocalFs on POSIX, for the host tests: wide paths as UTF-8, backslashes as slashes, times
// converted to FILETIME units.
#ifndef _WIN32

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sftp-explorer/local_fs.h"
#include "sftp-explorer/worker.h"

// An open file: made by posix_open, deleted by posix_close.
struct LocalFile {
    int fd;
};

namespace {

constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;  // 1970 in FILETIME units
// FILETIME counts steps of 100 nanoseconds, so one second is ten million of them.
constexpr uint64_t FILETIME_PER_SECOND = 10000000ULL;

std::string posix_path(const std::u16string &path)
{
    std::string s = wide_to_utf8(path);
    for (char &c : s)
        if (c == '\\')
            c = '/';
    return s;
}

// One second and 500 nanoseconds after 1970 gives the epoch plus 10000005. A negative tv_sec wraps
// as unsigned and the sum wraps back, so dates between 1601 and 1970 also come out right.
uint64_t posix_to_filetime(const timespec &ts)
{
    return FILETIME_UNIX_EPOCH + static_cast<uint64_t>(ts.tv_sec) * FILETIME_PER_SECOND +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// The reverse: the epoch plus 10000005 gives 1 second and 500 nanoseconds. Anything before 1970 is
// clamped to 1970, because the unsigned subtraction would wrap to a date far in the future.
timespec filetime_to_posix(uint64_t ft)
{
    uint64_t since = ft > FILETIME_UNIX_EPOCH ? ft - FILETIME_UNIX_EPOCH : 0;
    return timespec{.tv_sec = static_cast<time_t>(since / FILETIME_PER_SECOND),
                    .tv_nsec = static_cast<long>(since % FILETIME_PER_SECOND) * 100};
}

// A link whose target cannot be read still succeeds, with the link's own size and times, is_folder
// false and is_link true. On failure st is left untouched.
unsigned posix_stat(LocalFs *, const std::u16string &path, LocalStat *st)
{
    struct stat sb, target;
    if (lstat(posix_path(path).c_str(), &sb) != 0)
        return static_cast<unsigned>(errno);
    // Must be read before sb is overwritten with the target, whose mode no longer shows a link.
    bool link = S_ISLNK(sb.st_mode);
    // As a reparse point: a link reports what it points at, and that it is a link.
    if (link && stat(posix_path(path).c_str(), &target) == 0)
        sb = target;
    *st = LocalStat{.is_folder = S_ISDIR(sb.st_mode), .is_link = link,
                    .size = static_cast<uint64_t>(sb.st_size), .atime = posix_to_filetime(sb.st_atim),
                    .mtime = posix_to_filetime(sb.st_mtim)};
    return 0;
}

// The process umask reduces the mode. An existing name gives EEXIST, the table's exists code.
unsigned posix_make_folder(LocalFs *, const std::u16string &path)
{
    return mkdir(posix_path(path).c_str(), 0777) == 0 ? 0 : static_cast<unsigned>(errno);
}

// The mode matters only with O_CREAT. On failure *file is not written, so there is nothing to
// close.
unsigned posix_open(const std::u16string &path, int flags, LocalFile **file)
{
    int fd = open(posix_path(path).c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0)
        return static_cast<unsigned>(errno);
    *file = new LocalFile{fd};
    return 0;
}

// O_EXCL makes the check and the creation one step, so a file that appears in between is never
// overwritten.
unsigned posix_create_new(LocalFs *, const std::u16string &path, LocalFile **file)
{
    return posix_open(path, O_WRONLY | O_CREAT | O_EXCL, file);
}

unsigned posix_open_read(LocalFs *, const std::u16string &path, LocalFile **file)
{
    return posix_open(path, O_RDONLY, file);
}

// May deliver fewer than n bytes; success with *got at 0 for a nonzero n is the end of the file. A
// read interrupted by a signal is repeated.
unsigned posix_read(LocalFs *, LocalFile *file, void *buffer, size_t n, size_t *got)
{
    for (;;) {
        ssize_t r = ::read(file->fd, buffer, n);
        if (r >= 0) {
            *got = static_cast<size_t>(r);
            return 0;
        }
        if (errno != EINTR)
            return static_cast<unsigned>(errno);
    }
}

// Returns 0 only when all n bytes are written, since write may take just a part: p and n move on
// by what was taken.
unsigned posix_write(LocalFs *, LocalFile *file, const void *data, size_t n)
{
    auto *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = ::write(file->fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so it is reported as a full disk; repeating it could
        // loop forever.
        if (w <= 0)
            return w < 0 ? static_cast<unsigned>(errno) : static_cast<unsigned>(ENOSPC);
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

unsigned posix_set_times(LocalFs *, LocalFile *file, uint64_t atime, uint64_t mtime)
{
    // futimens expects the access time first.
    timespec times[2] = {filetime_to_posix(atime), filetime_to_posix(mtime)};
    return futimens(file->fd, times) == 0 ? 0 : static_cast<unsigned>(errno);
}

void posix_close(LocalFs *, LocalFile *file)
{
    ::close(file->fd);
    delete file;
}

// Removes a link itself, not its target, and does not remove folders.
unsigned posix_remove(LocalFs *, const std::u16string &path)
{
    return unlink(posix_path(path).c_str()) == 0 ? 0 : static_cast<unsigned>(errno);
}

// rename swaps the target in one step, but works only within one file system.
unsigned posix_replace(LocalFs *, const std::u16string &from, const std::u16string &to)
{
    return rename(posix_path(from).c_str(), posix_path(to).c_str()) == 0
               ? 0 : static_cast<unsigned>(errno);
}

// Appends to entries without clearing them first.
unsigned posix_list(LocalFs *fs, const std::u16string &folder, std::vector<LocalEntry> *entries)
{
    DIR *d = opendir(posix_path(folder).c_str());
    if (!d)
        return static_cast<unsigned>(errno);
    while (dirent *e = readdir(d)) {
        LocalEntry entry{.name = utf8_to_wide(e->d_name), .is_folder = false, .is_link = false};
        LocalStat st;
        std::u16string child = folder + u"\\" + entry.name;
        // An entry that cannot be examined, for example because it was just deleted, stays in the
        // list with both flags false instead of failing the whole listing.
        if (posix_stat(fs, child, &st) == 0) {
            entry.is_folder = st.is_folder;
            entry.is_link = st.is_link;
        }
        entries->push_back(entry);
    }
    closedir(d);
    return 0;
}

std::string posix_error_text(LocalFs *, unsigned code)
{
    return std::strerror(static_cast<int>(code));
}

// The codes are errno values because the functions above return errno; callers compare with these
// fields and not with constants of one platform.
LocalFs posix_fs = {
    .stat = posix_stat,
    .make_folder = posix_make_folder,
    .create_new = posix_create_new,
    .open_read = posix_open_read,
    .read = posix_read,
    .write = posix_write,
    .set_times = posix_set_times,
    .close = posix_close,
    .remove = posix_remove,
    .replace = posix_replace,
    .list = posix_list,
    .error_text = posix_error_text,
    .not_found = ENOENT,
    .exists = EEXIST,
    .bad_name = EILSEQ,
};

}  // namespace

LocalFs *local_fs_posix()
{
    return &posix_fs;
}

#endif
