// Conf: the configuration store. Typed values keyed by setting key number and, for list-valued
// settings, a subkey; the key table conf_key_info fixes each key's types, default and storage.
// Every getter returns the store's own value, valid until that entry is replaced or the store
// is freed. A getter or setter used on a key of another type is a consistency stop.
#pragma once

#include <cstdint>
#include <memory>

#include "utils/conf_keys.h"
#include "utils/marshal.h"

// Value and subkey types; the numbers are those of the key table.
enum : int {
    CONF_TYPE_NONE = 0,      // no value; as a subkey type: the key takes no subkey
    CONF_TYPE_BOOL = 1,
    CONF_TYPE_INT = 2,       // 32-bit signed
    CONF_TYPE_STR = 3,       // ANSI code page
    CONF_TYPE_UTF8 = 4,
    CONF_TYPE_STR_AMBI = 5,  // ANSI or UTF-8; the entry records which
    CONF_TYPE_FILENAME = 6,
    CONF_TYPE_FONT = 7,
};

// Storage flags of a key.
enum : uint8_t {
    CONF_SAVE_CUSTOM = 1,  // saved by custom code; the table-driven saver skips it
    CONF_LOAD_CUSTOM = 2,  // loaded by custom code; the table-driven loader skips it
    CONF_NOT_STORED = 4,   // never stored: the loader sets the default, the saver skips it
};

// Values of the LogType setting.
enum LogType : int {
    LGTYP_NONE = 0,
    LGTYP_ASCII = 1,    // printable output
    LGTYP_RAW = 2,      // all session output
    LGTYP_PACKETS = 3,  // SSH packets
    LGTYP_SSHRAW = 4,   // SSH packets and raw data
};

struct ConfEnumRow {
    int setting;
    int stored;
    bool alias;  // read-only: used when converting from the stored value only
};

struct ConfEnumMap {
    int count;
    const ConfEnumRow *rows;
};

struct ConfKeyInfo {
    int subkey_type;
    int value_type;
    int default_int;          // BOOL (0 or 1) and INT keys
    const char *default_str;  // string keys; null: the row holds no string
    uint8_t flags;
    const char *save_keyword; // null for keys with CONF_SAVE_CUSTOM or CONF_NOT_STORED
    const ConfEnumMap *enum_map;
    int subkey_count;         // INT subkeys: the subkeys are 0 to subkey_count - 1
};

extern const ConfKeyInfo conf_key_info[CONF_N_KEYS];

// The first non-alias row with this setting value gives the stored value.
bool conf_enum_to_stored(const ConfEnumMap *map, int setting, int *stored);
// The first row, alias or not, with this stored value gives the setting value.
bool conf_enum_from_stored(const ConfEnumMap *map, int stored, int *setting);

// One path in three forms, always all present: wide (UTF-16 on Windows), ANSI code page, UTF-8.
// Comparison and emptiness use the wide form.
struct Filename {
    wchar_t *wpath;
    char *cpath;
    char *utf8path;
};

Filename *filename_from_str(const char *ansi);
// Characters the ANSI code page cannot hold become "?" in the ANSI form.
Filename *filename_from_wstr(const wchar_t *wide);
// Wide form from UTF-8, ANSI form from the wide form.
Filename *filename_from_utf8(const char *utf8);
Filename *filename_copy(const Filename *fn);
void filename_free(Filename *fn);
bool filename_equal(const Filename *a, const Filename *b);
bool filename_is_null(const Filename *fn);
const wchar_t *filename_to_wstr(const Filename *fn);

struct FontSetting {
    char *name;
    bool bold;
    int height;
    int charset;  // a Windows character-set number
};

FontSetting *font_new(const char *name, bool bold, int height, int charset);
FontSetting *font_new_empty();
FontSetting *font_copy(const FontSetting *font);
void font_free(FontSetting *font);

struct Conf;

Conf *conf_new();
void conf_destroy(Conf *conf);
Conf *conf_copy(const Conf *conf);
// Empties dest, then copies every entry of src into it.
void conf_copy_into(Conf *dest, const Conf *src);

bool conf_get_bool(const Conf *conf, int primary);
int conf_get_int(const Conf *conf, int primary);
int conf_get_int_int(const Conf *conf, int primary, int secondary);
const char *conf_get_str(const Conf *conf, int primary);
// STR, UTF8 and STR_AMBI keys; *utf8 (when not null) receives whether the text is UTF-8.
const char *conf_get_str_ambi(const Conf *conf, int primary, bool *utf8);
const Filename *conf_get_filename(const Conf *conf, int primary);
const FontSetting *conf_get_font(const Conf *conf, int primary);
// The entry must exist.
const char *conf_get_str_str(const Conf *conf, int primary, const char *secondary);
// Null when there is no such entry.
const char *conf_get_str_str_opt(const Conf *conf, int primary, const char *secondary);
// The subkey of the key's n-th entry in subkey order, or null when it has n entries or fewer.
const char *conf_get_str_nth_subkey(const Conf *conf, int primary, int n);
// With prev null, the key's first entry; otherwise the entry with the smallest subkey greater
// than prev (which need not be present). Returns its value and stores its subkey in *subkey;
// null when there is none.
const char *conf_get_str_next_subkey(const Conf *conf, int primary, const char *prev,
                                     const char **subkey);

void conf_set_bool(Conf *conf, int primary, bool value);
void conf_set_int(Conf *conf, int primary, int value);
void conf_set_int_int(Conf *conf, int primary, int secondary, int value);
// Marked not UTF-8: STR and STR_AMBI keys.
void conf_set_str(Conf *conf, int primary, const char *value);
// Marked UTF-8: UTF8 and STR_AMBI keys.
void conf_set_utf8(Conf *conf, int primary, const char *value);
// As conf_set_utf8, but a STR key is left alone and false returned.
bool conf_try_set_utf8(Conf *conf, int primary, const char *value);
void conf_set_str_str(Conf *conf, int primary, const char *secondary, const char *value);
void conf_del_str_str(Conf *conf, int primary, const char *secondary);
void conf_set_filename(Conf *conf, int primary, const Filename *value);
void conf_set_font(Conf *conf, int primary, const FontSetting *value);

// The hand-over form: every entry in store order, then 0xFFFFFFFF.
void conf_serialise(ByteSink *bs, const Conf *conf);
template <HasByteSink T>
inline void conf_serialise(T *obj, const Conf *conf)
{
    conf_serialise(sink_of(obj), conf);
}
// Reads the hand-over form into the store, replacing entries with the same key and subkey.
// On failure (false) the entries read before the faulty one stay in the store.
bool conf_deserialise(Conf *conf, ByteSource *src);

// SerialLine for a serial session, otherwise HostName.
const char *conf_destination(const Conf *conf);
bool conf_has_destination(const Conf *conf);
// Moves a user name given as user@host into UserName, drops a single unbracketed ":port" and
// removes blanks and tabs from HostName.
void conf_canonicalise_host(Conf *conf);

// Defaults for keys that storage does not hold, by save keyword. The results are new.
bool settings_default_bool(const char *keyword, bool def);
int settings_default_int(const char *keyword, int def);
// "COM1" for SerialLine; null for every other keyword (the table default applies).
char *settings_default_str(const char *keyword);
Filename *settings_default_filename(const char *keyword);
FontSetting *settings_default_font(const char *keyword);

// Owning pointers for C++ callers.
struct ConfDeleter {
    void operator()(Conf *c) const { conf_destroy(c); }
};
using ConfPtr = std::unique_ptr<Conf, ConfDeleter>;
struct FilenameDeleter {
    void operator()(Filename *f) const { filename_free(f); }
};
using FilenamePtr = std::unique_ptr<Filename, FilenameDeleter>;
struct FontSettingDeleter {
    void operator()(FontSetting *f) const { font_free(f); }
};
using FontSettingPtr = std::unique_ptr<FontSetting, FontSettingDeleter>;
