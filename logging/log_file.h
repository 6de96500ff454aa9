// File access of the session log, on the platform's paths.
#pragma once

#include <cstdio>

struct Filename;

// Null on failure.
std::FILE *log_file_open(const Filename *fn, const char *mode);
// True for an existing file that is not empty (not a directory or a device).
bool log_file_exists_nonempty(const Filename *fn);
