// The platform calls that storage needs beyond the INI engine: the Win32 calls in the Windows
// build (storage_platform_win.cpp), POSIX elsewhere (storage_platform_posix.cpp).
#pragma once

#include <cstddef>

// The system's text for an error code of the INI engine: "Error %d: %s". Cached; not freed.
const char *storage_error_text(unsigned long code);
// A new full path name, or null.
char *storage_full_path(const char *name);
// Whether the path names an existing file that is not a folder.
bool storage_is_file(const char *ansi_path);
// Moves from over to, replacing it and waiting until the move is on disk. On failure *why gets
// the system's text for the error (not to be freed).
bool storage_move_replace(const char *from, const char *to, const char **why);
// The platform's locale-aware case-insensitive comparison.
int storage_compare_nocase(const char *a, const char *b);
// Whether the settings file can be opened for writing (sharing read, write, delete).
bool storage_settings_openable_for_write();
// The user's name (new), or null.
char *storage_user_name();
// A secret protected for the current user, as a new text of bytes, or null when protection is
// not available; and the reverse (null when the bytes are not a protected secret of this user).
bool storage_protect(const void *data, size_t len, unsigned char **out, size_t *outlen);
bool storage_unprotect(const void *data, size_t len, unsigned char **out, size_t *outlen);
// The seed file, by wide path.
using StorageBlockFn = void (*)(const void *data, int len);
void storage_read_blocks(const wchar_t *path, StorageBlockFn fn);
void storage_write_whole(const wchar_t *path, const void *data, int len);
// Deletes a file; false with the error code when it fails.
bool storage_delete(const wchar_t *path, unsigned long *error);
// The ANSI form of a wide path ("?" for characters the code page lacks); new.
char *storage_wide_to_ansi(const wchar_t *w);
// Error code of "file not found".
inline constexpr unsigned long STORAGE_ERROR_FILE_NOT_FOUND = 2;
