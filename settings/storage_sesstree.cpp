// The section "Session Tree" as a whole: read as pairs, rewritten as a whole.
#include <cstring>

#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/storage.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

// Returns key, NUL, value, NUL for each pair in file order and one more NUL at the end; the caller
// frees it. A missing section and an empty one give the same text, which is why *exists is
// reported separately.
char *session_tree_section_read(bool *exists)
{
    IniDocument *doc = ini_open(false);
    *exists = ini_has_section(doc, SESSION_TREE_SECTION);
    strbuf *out = strbuf_new();
    const char *key, *value;
    for (int i = 0; ini_enum_key(doc, SESSION_TREE_SECTION, i, &key, &value); i++) {
        char *k = settings_utf8_to_ansi(key);
        char *v = settings_utf8_to_ansi(value);
        put_data(out, k, std::strlen(k) + 1);
        put_data(out, v, std::strlen(v) + 1);
        mem_free(k);
        mem_free(v);
    }
    ini_close(doc);
    put_byte(out, 0);
    return strbuf_release_text(out);
}

// Takes the form that session_tree_section_read returns. Returns null on success, otherwise an
// error text; an unwritable file is turned down before anything is opened or cleared.
char *session_tree_section_write(const char *pairs)
{
    if (!settings_file_writable())
        return settings_file_error_text();
    IniDocument *doc = ini_open(true);
    ini_clear_section(doc, SESSION_TREE_SECTION, true);
    // Only an empty key ends the list; an empty value is stepped over by its length. A list
    // without pairs leaves the section cleared.
    for (const char *p = pairs; *p;) {
        const char *key = p;
        const char *value = key + std::strlen(key) + 1;
        p = value + std::strlen(value) + 1;
        char *k = settings_ansi_to_utf8(key);
        char *v = settings_ansi_to_utf8(value);
        ini_set(doc, SESSION_TREE_SECTION, k, v);
        mem_free(k);
        mem_free(v);
    }
    char *err = ini_save(doc) ? nullptr : settings_file_error_text();
    ini_close(doc);
    return err;
}
