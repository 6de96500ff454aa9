/*
 * Opens the log file and tests whether it already has content, through wide-path helpers on
 * Windows and through stdio and stat on the UTF-8 path elsewhere.
 */
#include "logging/log_file.h"

#include "utils/conf.h"

#ifdef _WIN32

// The Windows services open by the wide path (windows/file_helpers.cpp).
std::FILE *filename_fopen(const Filename *fn, const char *mode);
bool file_exists_nonempty(const Filename *fn);

std::FILE *log_file_open(const Filename *fn, const char *mode)
{
    return filename_fopen(fn, mode);
}

bool log_file_exists_nonempty(const Filename *fn)
{
    return file_exists_nonempty(fn);
}

#else

#include <sys/stat.h>

std::FILE *log_file_open(const Filename *fn, const char *mode)
{
    return std::fopen(fn->utf8path, mode);
}

bool log_file_exists_nonempty(const Filename *fn)
{
    struct stat st;
    // Whatever makes stat fail, the answer is the same as for a missing file.
    if (stat(fn->utf8path, &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

#endif
