#include "logging/log_file.h"

#include "utils/filename_file.h"

std::FILE *log_file_open(const Filename *fn, const char *mode)
{
    return filename_fopen(fn, mode);
}

bool log_file_exists_nonempty(const Filename *fn)
{
    return file_exists_nonempty(fn);
}
