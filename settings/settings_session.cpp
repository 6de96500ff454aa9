// Loading and saving whole sessions by name, the current profile, and the session list.
#include <algorithm>
#include <cstring>
#include <vector>

#include "settings/settings_conf.h"
#include "settings/settings_hooks.h"
#include "settings/storage.h"
#include "settings/storage_platform.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Loads and saves sessions by name, remembers which profile is current, and builds the sorted list
// of known sessions. load_settings_to_recent and save_settings open a reader or writer, pass the
// Conf through it and close it, and only then update the recent list and current_profile_path, so
// a failed open or commit leaves both alone. session_list_get gathers the recent profiles into one
// buffer and orders them with session_name_compare.
char *current_profile_path;

void set_current_profile(const char *name)
{
    mem_free(current_profile_path);
    current_profile_path = is_session_profile_path(name) ? str_dup(name) : nullptr;
}

const char *const demo_sessions[2] = {
    "C:\\Users\\demo\\Sessions\\build-server.vantu",
    "C:\\Users\\demo\\Sessions\\router.vantu",
};

unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// ASCII case-insensitive over the shorter length, then the shorter first.
int compare_nocase_shorter_first(const char *a, size_t alen, const char *b, size_t blen)
{
    size_t n = std::min(alen, blen);
    for (size_t i = 0; i < n; i++) {
        unsigned char x = lower(static_cast<unsigned char>(a[i]));
        unsigned char y = lower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// The result points into name and is not NUL-terminated at *len. For a path ending in
// "\router.vantu" the base has 12 characters, and taking off 6 for the extension leaves "router".
void display_name(const char *name, const char **start, size_t *len)
{
    if (!is_session_profile_path(name)) {
        *start = name;
        *len = std::strlen(name);
        return;
    }
    const char *base = name;
    for (const char *p = name; *p; p++) {
        if (*p == '\\' || *p == '/')
            base = p + 1;
    }
    size_t n = std::strlen(base);
    *start = base;
    *len = n >= 6 ? n - 6 : 0;
}

}  // namespace

// The default settings sort first, then names go by display name, then by full path, then by exact
// bytes. "C:\a\web.vantu" and "D:\b\Web.vantu" tie on "web", so the paths decide. The last step
// makes 0 mean identical strings.
int session_name_compare(const char *a, const char *b)
{
    bool ad = !std::strcmp(a, DEFAULT_SETTINGS_NAME), bd = !std::strcmp(b, DEFAULT_SETTINGS_NAME);
    if (ad || bd)
        return ad && bd ? 0 : ad ? -1 : 1;
    const char *da, *db;
    size_t la, lb;
    display_name(a, &da, &la);
    display_name(b, &db, &lb);
    if (int c = compare_nocase_shorter_first(da, la, db, lb))
        return c;
    if (int c = compare_nocase_shorter_first(a, std::strlen(a), b, std::strlen(b)))
        return c;
    int c = std::strcmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool load_settings_to_recent(const char *name, Conf *conf, bool update_recent)
{
    SettingsReader *reader = open_settings_r(name);
    // This runs before the null check, so load_open_settings also has to accept a null reader; the
    // caller still gets false.
    load_open_settings(reader, conf);
    if (!reader)
        return false;
    close_settings_r(reader);
    if (update_recent)
        add_recent_profile(name);
    set_current_profile(name);
    if (update_recent && conf_has_destination(conf) && storage_hooks.jumplist_add)
        storage_hooks.jumplist_add(name ? name : DEFAULT_SETTINGS_NAME);
    return true;
}

bool load_settings(const char *name, Conf *conf)
{
    return load_settings_to_recent(name, conf, true);
}

// Null means saved with nothing to report. Otherwise the caller gets a text that is an open or
// commit error or, after a successful save, the warning from save_open_settings. A commit error
// displaces the warning.
char *save_settings(const char *name, Conf *conf)
{
    char *error = nullptr;
    SettingsWriter *writer = open_settings_w(name, &error);
    if (!writer)
        return error;
    char *warning = save_open_settings(writer, conf);
    char *commit_error = close_settings_w(writer);
    if (commit_error) {
        mem_free(warning);
        return commit_error;
    }
    add_recent_profile(name);
    set_current_profile(name);
    return warning;
}

// The pointer is good only until the next successful load or save replaces the path; an empty
// string means there is no current profile.
const char *get_current_profile_path()
{
    return current_profile_path ? current_profile_path : "";
}

char *get_remote_username(Conf *conf)
{
    const char *user = conf_get_str_ambi(conf, CONF_UserName, nullptr);
    if (*user)
        return str_dup(user);
    if (conf_get_bool(conf, CONF_UserNameFromEnvironment))
        return storage_user_name();
    return nullptr;
}

// With build false it frees both blocks and resets the list. The sessions entries point into
// buffer, so the two live and die together.
void session_list_get(SessionList *list, bool build)
{
    if (!build) {
        mem_free(list->sessions);
        mem_free(list->buffer);
        list->sessions = nullptr;
        list->buffer = nullptr;
        list->nsessions = 0;
        return;
    }
    strbuf *names = strbuf_new();
    put_data(names, DEFAULT_SETTINGS_NAME, std::strlen(DEFAULT_SETTINGS_NAME) + 1);
    if (storage_hooks.demo_mode) {
        for (const char *d : demo_sessions)
            put_data(names, d, std::strlen(d) + 1);
    } else {
        RecentProfilesEnum *e = recent_profiles_enum_start();
        StrbufPtr one(strbuf_new());
        while (recent_profiles_enum_next(e, one.get())) {
            if (std::strcmp(one->s, DEFAULT_SETTINGS_NAME))
                put_data(names, one->s, one->len + 1);
            strbuf_truncate(one.get(), 0);
        }
        recent_profiles_enum_finish(e);
    }
    std::vector<const char *> ptrs;
    // The length is read before strbuf_release_text gives up the strbuf, and pointers are taken
    // only now because the text could have moved while it grew.
    size_t len = names->len;
    list->buffer = strbuf_release_text(names);
    for (size_t pos = 0; pos < len; pos += std::strlen(list->buffer + pos) + 1)
        ptrs.push_back(list->buffer + pos);
    std::sort(ptrs.begin(), ptrs.end(),
              [](const char *a, const char *b) { return session_name_compare(a, b) < 0; });
    list->nsessions = static_cast<int>(ptrs.size());
    list->sessions = mem_new_array<const char *>(ptrs.size());
    std::copy(ptrs.begin(), ptrs.end(), list->sessions);
}
