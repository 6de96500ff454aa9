// The local file operations of the transfer engine: POSIX for the host tests, Win32 in
// win_local_fs.cpp. Paths are wide; a folder and a name are joined with a backslash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LocalFile;

struct LocalStat {
    bool is_folder;
    bool is_link;  // a symbolic link or reparse point
    uint64_t size;
    uint64_t atime, mtime;  // FILETIME units
};

struct LocalEntry {
    std::u16string name;
    bool is_folder, is_link;
};

// Every operation returns 0 or a system error code.
struct LocalFs {
    unsigned (*stat)(LocalFs *fs, const std::u16string &path, LocalStat *st);
    unsigned (*make_folder)(LocalFs *fs, const std::u16string &path);
    // Creates a file that must not exist yet, for writing, shared with nobody.
    unsigned (*create_new)(LocalFs *fs, const std::u16string &path, LocalFile **file);
    unsigned (*open_read)(LocalFs *fs, const std::u16string &path, LocalFile **file);
    unsigned (*read)(LocalFs *fs, LocalFile *file, void *buffer, size_t n, size_t *got);
    unsigned (*write)(LocalFs *fs, LocalFile *file, const void *data, size_t n);
    unsigned (*set_times)(LocalFs *fs, LocalFile *file, uint64_t atime, uint64_t mtime);
    void (*close)(LocalFs *fs, LocalFile *file);
    unsigned (*remove)(LocalFs *fs, const std::u16string &path);
    // Moves a file over another, replacing it.
    unsigned (*replace)(LocalFs *fs, const std::u16string &from, const std::u16string &to);
    unsigned (*list)(LocalFs *fs, const std::u16string &folder, std::vector<LocalEntry> *entries);
    std::string (*error_text)(LocalFs *fs, unsigned code);  // UTF-8
    unsigned not_found;    // the code of a missing file or folder
    unsigned exists;       // the code of create_new on an existing name
    unsigned bad_name;     // the code of a name that cannot be converted
};

LocalFs *local_fs_posix();
LocalFs *local_fs_win32();
