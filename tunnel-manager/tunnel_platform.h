// The few platform calls of the tunnel manager: whole-file reads, replacing a file through a
// temporary, the temporary profile's file, and the folders the tool is looked up in. Win32 in
// win_platform.cpp, POSIX in tunnel_platform_posix.cpp (native tests). Error codes are the
// Win32 numbers on both.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum class TfileStatus {
    Ok,
    OpenFailed,
    TooLarge,
    ReadFailed,
    CreateFailed,
    WriteFailed,
};

// Opens for reading (others may read) and reads all; TooLarge above limit bytes.
TfileStatus tfile_read(const char16_t *path, size_t limit, std::string *bytes,
                       unsigned long *error);
// Writes path + ".tmp" (created anew, not shared), flushes, and moves it over path with
// write-through. CreateFailed when the temporary cannot be made, WriteFailed when writing or
// moving fails; the temporary is then deleted.
TfileStatus tfile_replace(const char16_t *path, const std::string &bytes, unsigned long *error);
bool tfile_exists(const char16_t *path);
// Creates path anew, not shared, as a temporary file, and writes all bytes. CreateFailed, or
// WriteFailed after which the file is deleted.
TfileStatus tfile_create_temp(const char16_t *path, const std::string &bytes,
                              unsigned long *error);
// Overwrites the file with zero bytes when it is below limit bytes, then deletes it.
void tfile_wipe_delete(const char16_t *path, size_t limit);

// The running program's folder with a trailing separator, or empty.
std::u16string module_dir();
// The temporary folder with a trailing separator, or empty.
std::u16string tunnel_temp_dir();
unsigned long tunnel_process_id();
unsigned long long tunnel_tick_ms();
// The system folder, the Windows folder and the PATH variable (each may be empty).
std::u16string tunnel_system_dir();
std::u16string tunnel_windows_dir();
std::u16string tunnel_path_variable();

// The words of a command line by the system's rules.
std::vector<std::u16string> tunnel_split_command_line(const char16_t *line);
