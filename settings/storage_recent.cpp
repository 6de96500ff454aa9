// The recently used session profiles: newest first, at most 16, files that still exist.
#include <cstring>

#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/settings_hooks.h"
#include "settings/storage.h"
#include "settings/storage_platform.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

// Holds its own copy of the names, filtered at the start, so later changes to the settings file do
// not disturb a running enumeration; pos is the offset of the next name.
struct RecentProfilesEnum {
    strbuf *names;
    size_t pos;
};

namespace {

void put_name(strbuf *sb, const char *name)
{
    put_data(sb, name, std::strlen(name) + 1);
}

// Each name ends in one NUL, so counting NULs counts names: "a", NUL, "b", NUL gives 2.
int count_names(const strbuf *sb)
{
    int n = 0;
    for (size_t i = 0; i < sb->len; i++)
        n += sb->u[i] == 0;
    return n;
}

// Rewrites the list under the lock: first (when not null), then the old entries that differ
// from skip and still exist, up to the limit.
void rewrite_recent(const char *first, const char *skip)
{
    IniDocument *doc = ini_open(true);
    strbuf *old = ini_read_list(doc, RECENT_PROFILES_SECTION);
    strbuf *list = strbuf_new();
    int n = 0;
    if (first) {
        put_name(list, first);
        n++;
    }
    // first already counts towards the limit: with 16 other existing entries, 15 are kept and the
    // oldest drops out.
    for (size_t pos = 0; pos < old->len && n < RECENT_PROFILES_MAX;) {
        const char *name = old->s + pos;
        pos += std::strlen(name) + 1;
        // Comparing without case keeps a path typed with other capitals from becoming a second
        // entry.
        if (storage_compare_nocase(name, skip) == 0 || !storage_is_file(name))
            continue;
        put_name(list, name);
        n++;
    }
    ini_write_list(doc, RECENT_PROFILES_SECTION, "Profile", list);
    ini_save(doc);
    ini_close(doc);
    strbuf_free(list);
    strbuf_free(old);
}

}  // namespace

// The full path is stored so that the entry does not depend on the current folder. Passing it as
// first and as skip moves a profile used again to the top.
void add_recent_profile(const char *path)
{
    if (!is_session_profile_path(path))
        return;
    char *full = full_path_name(path);
    rewrite_recent(full, full);
    mem_free(full);
}

void remove_recent_profile(const char *path)
{
    if (is_session_profile_path(path)) {
        char *full = full_path_name(path);
        rewrite_recent(nullptr, full);
        mem_free(full);
    }
    // Runs for every name, including those that are not profile paths, and gets the path as the
    // caller gave it.
    if (storage_hooks.jumplist_remove)
        storage_hooks.jumplist_remove(path);
}

// Hides entries whose file is gone but does not write to the settings file; they leave it at the
// next rewrite_recent.
RecentProfilesEnum *recent_profiles_enum_start()
{
    IniDocument *doc = ini_open(false);
    strbuf *all = ini_read_list(doc, RECENT_PROFILES_SECTION);
    ini_close(doc);
    RecentProfilesEnum *e = mem_new_array<RecentProfilesEnum>(1);
    e->names = strbuf_new();
    e->pos = 0;
    // Missing files do not use up the limit: of 20 stored entries with the first two gone, entries
    // 3 to 18 are listed.
    for (size_t pos = 0; pos < all->len && count_names(e->names) < RECENT_PROFILES_MAX;) {
        const char *name = all->s + pos;
        pos += std::strlen(name) + 1;
        if (storage_is_file(name))
            put_name(e->names, name);
    }
    strbuf_free(all);
    return e;
}

bool recent_profiles_enum_next(RecentProfilesEnum *e, strbuf *out)
{
    if (e->pos >= e->names->len)
        return false;
    const char *name = e->names->s + e->pos;
    e->pos += std::strlen(name) + 1;
    // Appends the name without its NUL and does not clear out first, so the caller must empty the
    // buffer between calls.
    put_data(out, name, std::strlen(name));
    return true;
}

void recent_profiles_enum_finish(RecentProfilesEnum *e)
{
    if (!e)
        return;
    strbuf_free(e->names);
    mem_free(e);
}
