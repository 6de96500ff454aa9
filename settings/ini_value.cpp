/*
 * Reads or sets one value in an open-and-close cycle of its own. The read copies the text before
 * ini_close frees the document, and the write holds the lock from reading through saving.
 */
#include "settings/ini_value.h"

#include "settings/ini.h"


char *ini_get_value(const char *section, const char *key)
{
    IniDocument *doc = ini_open(false);
    const char *value = ini_get(doc, section, key);
    char *copy = value ? ini_strdup(value) : nullptr;
    ini_close(doc);
    return copy;
}

bool ini_set_value(const char *section, const char *key, const char *value)
{
    IniDocument *doc = ini_open(true);
    ini_set(doc, section, key, value);
    bool ok = ini_save(doc);
    ini_close(doc);
    return ok;
}
