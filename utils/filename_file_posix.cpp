// The host's side of the Filename file seam: the UTF-8 path is the native one.
#ifndef _WIN32

#include <sys/stat.h>

#include "utils/conf.h"
#include "utils/filename_file.h"

std::FILE *filename_fopen(const Filename *fn, const char *mode)
{
    return std::fopen(fn->utf8path, mode);
}

bool file_exists_nonempty(const Filename *fn)
{
    struct stat st;
    if (stat(fn->utf8path, &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

#endif
