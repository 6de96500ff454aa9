// Opening a Filename's file: a seam that windows/ implements by the wide path and the host by
// the UTF-8 path, so that every name opens, also one outside the ANSI code page.
#pragma once

#include <cstdio>

struct Filename;

// The file opened with the fopen mode (ASCII), or null.
std::FILE *filename_fopen(const Filename *fn, const char *mode);

// Whether the name is a file (neither a directory nor a device) holding at least one byte.
bool file_exists_nonempty(const Filename *fn);
