// Loading a saved session into a Conf and saving a Conf as a saved session.
#pragma once

#include "settings/settings.h"
#include "utils/conf.h"

bool load_settings(const char *name, Conf *conf);
bool load_settings_to_recent(const char *name, Conf *conf, bool update_recent);
// Null on success, otherwise a new error text.
char *save_settings(const char *name, Conf *conf);
void load_open_settings(SettingsReader *reader, Conf *conf);
// Records every stored key. Null, or a new text saying that the private key to embed could not
// be read and the earlier embedded key was written instead.
char *save_open_settings(SettingsWriter *writer, Conf *conf);

const char *get_current_profile_path();
void settings_set_default_protocol(int protocol);
void settings_set_default_port(int port);
char *get_remote_username(Conf *conf);

struct SessionList {
    int nsessions;
    const char **sessions;
    char *buffer;
};
void session_list_get(SessionList *list, bool build);
int session_name_compare(const char *a, const char *b);

// A preference-list name table row.
struct PrefMapRow {
    const char *name;
    int id;
    int relative;   // -1: none
    int direction;  // >= 0: after the relative (or at the front); < 0: before it (or at the end)
};
struct PrefMap {
    int count;
    const PrefMapRow *rows;
};
extern const PrefMap cipher_pref_map, kex_pref_map, hostkey_pref_map, gsslib_pref_map;

// Sets subkeys 0 .. map size - 1 of the key from the comma-separated names.
void read_setting_prefs(const char *text, const PrefMap *map, Conf *conf, int key);
// A new comma-separated text of the names.
char *write_setting_prefs_text(const PrefMap *map, Conf *conf, int key);

// Keys with string subkeys, stored as one text. False when nothing was stored (the key is then
// left without entries).
bool read_setting_map(SettingsReader *reader, const char *keyword, Conf *conf, int key);
void write_setting_map(SettingsWriter *writer, const char *keyword, Conf *conf, int key);

// The 54 terminal-mode names, in order.
extern const char *const terminal_mode_names[54];

// The stored form of ProxyPassword: protected for the current user where the platform can.
inline constexpr const char PROTECTED_SECRET_PREFIX[] = "protected:";
char *settings_protect_secret(const char *plain);
// The plain text of a stored value: protected ones are unprotected, others are as stored.
char *settings_unprotect_secret(const char *stored);
