// The INI engine behind vantulr.ini: an in-memory document that keeps every line it does not
// change, the lock file that serialises writers, and the atomic save. It depends only on the
// standard library and the platform's file calls (the tunnel manager links it alone); texts are
// the file's bytes, with no character-set conversion. Allocation failure aborts.
#pragma once

#include <cstddef>
#include <cstdint>

struct IniPair {
    char *key;    // null for a verbatim line (blank, comment, no "=", empty key)
    char *value;  // the value, or the whole verbatim line without its line end
};

struct IniSection {
    char *name;  // null for the lines before the first header
    IniPair *pairs;
    int count;
    int capacity;
};

struct IniDocument {
    IniSection *sections;
    int count;
    int capacity;
    bool dirty;
    intptr_t lock;  // INI_NO_LOCK when the document holds no lock
    // Non-zero when this document must not be saved: the settings file could not be read, or a
    // lock was asked for and not obtained. Holds the error code that ini_save then reports.
    unsigned long save_refused;
};

inline constexpr intptr_t INI_NO_LOCK = -1;

// The 346 bytes of a new settings file.
extern const char ini_new_file_header[];
inline constexpr size_t INI_NEW_FILE_HEADER_LEN = 346;

// Growable byte buffer for ini_serialise; wiped when it grows and when freed.
struct IniBuffer {
    char *data;
    size_t len;
    size_t capacity;
};
void ini_buffer_append(IniBuffer *buf, const void *data, size_t len);
void ini_buffer_free(IniBuffer *buf);

char *ini_strdup(const char *text);
// ASCII case-insensitive comparison (only A to Z fold).
bool ini_name_equal(const char *a, const char *b);

// An empty document without a lock and without a file behind it.
IniDocument *ini_new();
// Creates the settings file with the header if it is missing, takes the lock if asked, reads
// and parses the file. Never null; empty when the file cannot be read.
IniDocument *ini_open(bool take_lock);
// Wipes every value, frees the document and releases its lock. Null is allowed.
void ini_close(IniDocument *doc);
// True when the document is not dirty, or was written and moved into place. False with
// ini_last_error set otherwise, and always for a document whose read failed or whose lock was
// not obtained.
bool ini_save(IniDocument *doc);

const char *ini_get(IniDocument *doc, const char *section, const char *key);
// A null value deletes the key.
void ini_set(IniDocument *doc, const char *section, const char *key, const char *value);
void ini_clear_section(IniDocument *doc, const char *section, bool keep);
bool ini_enum_key(IniDocument *doc, const char *section, int n, const char **key,
                  const char **value);
bool ini_has_section(IniDocument *doc, const char *section);
const char *ini_section_name_at(IniDocument *doc, int n);

bool ini_delete_file();
bool ini_ensure_file();
// The settings path and the program folder (ending in a separator), or null when unknown.
const wchar_t *ini_path();
const wchar_t *ini_program_dir();
unsigned long ini_last_error();

// Puts the settings file (and its lock and temporary files) in another folder, which must end
// in a separator; null returns to the running program's folder. For tests and embedders; call
// it before any other operation of the engine uses the paths.
void ini_set_program_dir(const wchar_t *dir);

void ini_parse(IniDocument *doc, const char *text, size_t len);
void ini_serialise(IniDocument *doc, IniBuffer *out);

// Error codes the engine records (the platform's numbers).
inline constexpr unsigned long INI_ERROR_FILE_NOT_FOUND = 2;
inline constexpr unsigned long INI_ERROR_PATH_NOT_FOUND = 3;
inline constexpr unsigned long INI_ERROR_ACCESS_DENIED = 5;
inline constexpr unsigned long INI_ERROR_SHARING_VIOLATION = 32;
