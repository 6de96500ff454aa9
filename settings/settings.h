// Reading and writing one saved session: a session profile file (*.vantu) or the section
// "Default Settings" of vantulr.ini. Profile texts are in the ANSI code page; vantulr.ini holds
// UTF-8 and is converted on the way in and out.
#pragma once

#include <cstddef>

#include "utils/conf.h"
#include "utils/ptrlen.h"

struct strbuf;
struct tree234;

inline constexpr const char SESSION_PROFILE_EXT[] = ".vantu";
inline constexpr const char DEFAULT_SETTINGS_NAME[] = "Default Settings";

// Every stored key of one saved session, looked up case-sensitively. Null is an empty session.
struct SettingsReader {
    tree234 *pairs;  // of SettingsPair, ordered by byte comparison of the keys
};

struct SettingsPair {
    char *key;
    char *value;
};

struct SettingsWriter;

// The 104 bytes that start every profile file.
extern const char profile_file_header[];
inline constexpr size_t PROFILE_FILE_HEADER_LEN = 104;

SettingsReader *open_settings_r(const char *name);
void close_settings_r(SettingsReader *reader);
// A new tree of SettingsPair ordered by key, and its release (values wiped).
tree234 *settings_tree_new();
// Adds or replaces; takes ownership of key and value.
void settings_tree_put(tree234 *tree, char *key, char *value);
void settings_tree_free(tree234 *tree);

char *read_setting_s(SettingsReader *reader, const char *key);
int read_setting_i(SettingsReader *reader, const char *key, int defvalue);
Filename *read_setting_filename(SettingsReader *reader, const char *key);
FontSetting *read_setting_font(SettingsReader *reader, const char *key);

// Null with a new error text in *error when the name cannot be written.
SettingsWriter *open_settings_w(const char *name, char **error);
void write_setting_s(SettingsWriter *writer, const char *key, const char *value);
void write_setting_i(SettingsWriter *writer, const char *key, int value);
void write_setting_filename(SettingsWriter *writer, const char *key, const Filename *value);
void write_setting_fontspec(SettingsWriter *writer, const char *key, const FontSetting *font);
// Commits and frees the writer. Null on success, otherwise a new error text; the saved file
// then keeps its previous content.
char *close_settings_w(SettingsWriter *writer);

bool is_session_profile_path(const char *name);
bool is_default_settings_name(const char *name);
bool settings_file_writable();
char *full_path_name(const char *name);

// Appends the value with backslash, LF and CR written as two-character escapes.
void escape_setting_value(strbuf *out, const char *value);
// A new text with those escapes undone; a backslash before anything else, or at the end, stays.
char *unescape_setting_value(ptrlen text);
// A new secret strbuf with the whole file read in binary, or null when it cannot be opened.
strbuf *read_file_into_strbuf(const char *path);
// Whether the counted name equals name, ASCII case-insensitively.
bool section_name_matches(ptrlen counted, const char *name);

// Walks the lines of a settings text (split at LF, a CR before the LF dropped). For each line:
// the line itself (leading blanks included), the section it belongs to (the name between "["
// and the first "]" of the last header; an empty span with a null pointer before any header),
// and whether it is a header.
using ProfileLineFn = void (*)(void *ctx, ptrlen line, ptrlen section, bool is_header);
void profile_scan_lines(ptrlen text, ProfileLineFn fn, void *ctx);

// UTF-8 <-> ANSI code page, new strings; characters the ANSI code page lacks become "?".
char *settings_utf8_to_ansi(const char *utf8);
char *settings_ansi_to_utf8(const char *ansi);
