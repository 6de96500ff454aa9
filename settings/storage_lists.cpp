// List sections (Recent Profiles, Jump List): the values of the keyed pairs in file order.
#include <cstring>

#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/storage.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

// Returns a new buffer of names, each followed by its NUL. len includes the last NUL, so a reader
// steps by strlen + 1 until it reaches len.
strbuf *ini_read_list(IniDocument *doc, const char *section)
{
    strbuf *out = strbuf_new();
    const char *key, *value;
    for (int i = 0; ini_enum_key(doc, section, i, &key, &value); i++) {
        // An empty name would look like the end of the list to readers that stop at a double NUL.
        if (!*value)
            continue;
        char *ansi = settings_utf8_to_ansi(value);
        put_data(out, ansi, std::strlen(ansi) + 1);
        mem_free(ansi);
    }
    return out;
}

void ini_write_list(IniDocument *doc, const char *section, const char *word, const strbuf *names)
{
    // Clearing first removes the surplus keys of a longer old list. Names a and b with the word
    // "Profile" then become Profile1=a and Profile2=b.
    ini_clear_section(doc, section, true);
    int n = 1;
    for (size_t pos = 0; pos < names->len; n++) {
        const char *name = names->s + pos;
        pos += std::strlen(name) + 1;
        char *key = str_printf("%s%d", word, n);
        char *utf8 = settings_ansi_to_utf8(name);
        ini_set(doc, section, key, utf8);
        mem_free(utf8);
        mem_free(key);
    }
}
