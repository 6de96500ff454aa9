// The sessions of the taskbar jump list, kept in the section "Jump List".
#include <cstring>

#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/storage.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

// A profile path counts when its file can be opened for reading; of the other names only the empty
// one and DEFAULT_SETTINGS_NAME do.
bool still_loadable(const char *name)
{
    if (is_session_profile_path(name)) {
        SettingsReader *r = open_settings_r(name);
        if (!r)
            return false;
        close_settings_r(r);
        return true;
    }
    return !*name || !std::strcmp(name, DEFAULT_SETTINGS_NAME);
}

}  // namespace

// With both names null this only reads; otherwise it rewrites the section, with add in front and
// without remove or entries that no longer load. Returns 0, or 4 when saving failed, in which case
// *out is null. A list put in *out belongs to the caller.
int jumplist_ini_update(const char *add, const char *remove, char **out)
{
    bool failed = false;
    strbuf *list;
    if (!add && !remove) {
        IniDocument *doc = ini_open(false);
        list = ini_read_list(doc, JUMP_LIST_SECTION);
        ini_close(doc);
    } else {
        IniDocument *doc = ini_open(true);
        strbuf *old = ini_read_list(doc, JUMP_LIST_SECTION);
        list = strbuf_new();
        if (add)
            put_data(list, add, std::strlen(add) + 1);
        // The names lie one after another, each with its NUL. If the old list is a, b, c and both
        // add and remove are c, the new one is c, a, b, provided a and b still load.
        for (size_t pos = 0; pos < old->len;) {
            const char *name = old->s + pos;
            pos += std::strlen(name) + 1;
            if ((remove && !std::strcmp(name, remove)) || !still_loadable(name))
                continue;
            put_data(list, name, std::strlen(name) + 1);
        }
        strbuf_free(old);
        ini_write_list(doc, JUMP_LIST_SECTION, "Session", list);
        failed = !ini_save(doc);
        ini_close(doc);
    }
    put_byte(list, 0);  // with the strbuf terminator: two NULs after the last name
    if (!out || failed) {
        strbuf_free(list);
        if (out)
            *out = nullptr;
    } else {
        *out = strbuf_release_text(list);
    }
    return failed ? 4 : 0;
}

int add_to_jumplist_ini(const char *name)
{
    // Given as both names, an entry already in the list moves to the front instead of appearing
    // twice.
    return jumplist_ini_update(name, name, nullptr);
}

int remove_from_jumplist_ini(const char *name)
{
    return jumplist_ini_update(nullptr, name, nullptr);
}

char *get_jumplist_entries()
{
    char *list = nullptr;
    if (jumplist_ini_update(nullptr, nullptr, &list) != 0 || !list) {
        // A failure yields the same form as an empty list, two NULs, so callers get a list they
        // can walk and free.
        list = mem_new_array<char>(2);
        list[0] = list[1] = 0;
    }
    return list;
}
