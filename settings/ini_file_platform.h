// The INI engine's file layer: the calls each platform implements for ini_file.cpp. Paths are
// wide; an error is the platform number that ini_last_error reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/ini.h"

// The folder of the running program, ending in its separator; empty when unknown.
std::wstring ini_file_program_dir();

bool ini_file_exists(const std::wstring &path);

// Creates a file that must not exist yet, holding the bytes.
bool ini_file_create(const std::wstring &path, const char *data, size_t len,
                     unsigned long *error);

// Takes the exclusive lock on the lock file, waiting a while; INI_NO_LOCK on failure.
intptr_t ini_file_lock(const std::wstring &path, unsigned long *error);
void ini_file_unlock(intptr_t lock);

enum class IniReadResult {
    Read,
    Missing,  // no such file or folder: reads as empty
    Failed,   // *error is set and never 0
};

// Appends the whole file to out.
IniReadResult ini_file_read(const std::wstring &path, IniBuffer *out, unsigned long *error);

// Writes the bytes to temp and moves it over target; on failure temp is gone.
bool ini_file_replace(const std::wstring &temp, const std::wstring &target, const char *data,
                      size_t len, unsigned long *error);

// Deletes the file; true when it is gone (also when it never was).
bool ini_file_delete(const std::wstring &path, unsigned long *error);
