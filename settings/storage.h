// The stores of vantulr.ini beside the default settings: host keys, trusted host CAs, recent
// profiles, the jump list, the session tree's section; the seed file; the clean-up.
#pragma once

#include <cstddef>

struct strbuf;
struct HostCARecord;

inline constexpr const char HOST_KEYS_SECTION[] = "SSH Host Keys";
inline constexpr const char HOST_CA_SECTION_PREFIX[] = "SSH Host CA ";
inline constexpr const char RECENT_PROFILES_SECTION[] = "Recent Profiles";
inline constexpr const char JUMP_LIST_SECTION[] = "Jump List";
inline constexpr const char SESSION_TREE_SECTION[] = "Session Tree";
inline constexpr int RECENT_PROFILES_MAX = 16;

// 0: this key is stored; 1: none is stored; 2: another key is stored.
int check_stored_host_key(const char *host, int port, const char *keytype, const char *key);
bool have_ssh_host_key(const char *host, int port, const char *keytype);
// Shows "Unable to store the host key.\n\n%s" in a non-fatal box when saving fails.
void store_host_key(void *ctx, const char *host, int port, const char *keytype, const char *key);
// The key under which a host key is stored (new).
char *host_key_entry_name(const char *host, int port, const char *keytype);

struct HostCAEnum;
HostCAEnum *enum_host_ca_start();
bool enum_host_ca_next(HostCAEnum *e, strbuf *out);
void enum_host_ca_finish(HostCAEnum *e);
HostCARecord *host_ca_load(const char *name);
// Null on success, otherwise a new error text.
char *host_ca_save(HostCARecord *hca);
char *host_ca_delete(const char *name);

void add_recent_profile(const char *path);
void remove_recent_profile(const char *path);
struct RecentProfilesEnum;
RecentProfilesEnum *recent_profiles_enum_start();
bool recent_profiles_enum_next(RecentProfilesEnum *e, strbuf *out);
void recent_profiles_enum_finish(RecentProfilesEnum *e);

// Returns 0, or 4 when saving the settings file failed. *out, when given, receives the list as
// consecutive NUL-terminated names followed by one more NUL (free with mem_free).
int jumplist_ini_update(const char *add, const char *remove, char **out);
int add_to_jumplist_ini(const char *name);
int remove_from_jumplist_ini(const char *name);
char *get_jumplist_entries();

// Keyed pairs of Session Tree as consecutive NUL-terminated key and value strings, ended by
// one more NUL; *exists receives whether the section exists.
char *session_tree_section_read(bool *exists);
// pairs in the same form. Null on success, otherwise a new error text.
char *session_tree_section_write(const char *pairs);

// Reading and writing a list section: the values of its keyed pairs in file order.
// A strbuf of consecutive NUL-terminated ANSI names.
strbuf *ini_read_list(struct IniDocument *doc, const char *section);
void ini_write_list(struct IniDocument *doc, const char *section, const char *word,
                    const strbuf *names);

wchar_t *seed_file_path();
void read_random_seed(void (*fn)(const void *data, int len));
void write_random_seed(const void *data, int len);

void cleanup_all();

// "Unable to write the settings file\n%s\n\n%s": the path and the engine's last error.
char *settings_file_error_text();
