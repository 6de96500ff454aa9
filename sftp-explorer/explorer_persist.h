// The explorer's saved state: one section of a session profile file, read and rewritten in
// place, and the main window's placement as stored in vantulr.ini.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char EXPLORER_SECTION[] = "SFTP Explorer";
inline constexpr const char EXPLORER_KEY_PLACEMENT[] = "WindowPlacement";
inline constexpr const char EXPLORER_KEY_LOCAL_FOLDER[] = "LocalFolder";
inline constexpr const char EXPLORER_KEY_REMOTE_FOLDER[] = "RemoteFolder";

// The value of key in the named section (the last pair wins), as a new text (mem_free); null
// when the file cannot be read or has no such pair.
char *profile_read_value(const char *path, const char *section, const char *key);

// Replaces the given keys of the section (a null value removes the key), keeping every other
// line. Nothing is written when the text would not change; otherwise it goes to path + ".tmp"
// and is moved over the file. False when the file cannot be read or the new text not put in
// place; the file then keeps its bytes and no temporary file remains.
bool profile_write_section(const char *path, const char *section, const char *const *keys,
                           const char *const *values, int count);

// The window placement record: eleven 32-bit fields, stored little-endian in this order.
struct ExplorerPlacement {
    uint32_t length;
    uint32_t flags;
    uint32_t show_command;
    int32_t min_x, min_y;
    int32_t max_x, max_y;
    int32_t left, top, right, bottom;
};
inline constexpr size_t EXPLORER_PLACEMENT_BYTES = 44;
inline constexpr size_t EXPLORER_PLACEMENT_TEXT_LEN = 2 * EXPLORER_PLACEMENT_BYTES;

// Show commands the placement rules name.
enum ExplorerShow : uint32_t {
    EXPLORER_SHOW_NORMAL = 1,
    EXPLORER_SHOW_MINIMIZED = 2,
    EXPLORER_SHOW_DEFAULT = 10,
};

// The 88 upper-case hexadecimal digits of the record's bytes.
std::string explorer_placement_text(const ExplorerPlacement &placement);
// True only for exactly 88 hexadecimal digits whose record has the length field 44.
bool explorer_placement_parse(const char *text, ExplorerPlacement *out);
// The show command a restored record is applied with, given the process's show command.
uint32_t explorer_placement_show(uint32_t stored, uint32_t process_show);
