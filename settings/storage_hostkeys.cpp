// The host-key store: section "SSH Host Keys", key "type@port:" and the escaped host.
#include <cstring>

#include "settings/ini.h"
#include "settings/ini_escape.h"
#include "settings/settings_hooks.h"
#include "settings/storage.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

// Type "ssh-ed25519" and port 22 give "ssh-ed25519@22:" followed by the escaped host, so one host
// can have a separate key for each port and type. The caller frees the result.
char *host_key_entry_name(const char *host, int port, const char *keytype)
{
    strbuf *sb = strbuf_new();
    put_fmt(sb, "%s@%d:", keytype, port);
    ini_key_escape(host, sb);
    return strbuf_release_text(sb);
}

// Returns 0 when the stored key equals the given one byte for byte, 1 when none is stored for this
// host, port and type, and 2 when a different one is.
int check_stored_host_key(const char *host, int port, const char *keytype, const char *key)
{
    char *name = host_key_entry_name(host, port, keytype);
    IniDocument *doc = ini_open(false);
    const char *stored = ini_get(doc, HOST_KEYS_SECTION, name);
    int result = !stored ? 1 : std::strcmp(stored, key) == 0 ? 0 : 2;
    ini_close(doc);
    mem_free(name);
    return result;
}

bool have_ssh_host_key(const char *host, int port, const char *keytype)
{
    char *name = host_key_entry_name(host, port, keytype);
    IniDocument *doc = ini_open(false);
    bool found = ini_get(doc, HOST_KEYS_SECTION, name) != nullptr;
    ini_close(doc);
    mem_free(name);
    return found;
}

// Sets the entry under the name that check_stored_host_key looks up. A failed save is only
// reported to the user; the caller is not told.
void store_host_key(void *, const char *host, int port, const char *keytype, const char *key)
{
    char *name = host_key_entry_name(host, port, keytype);
    IniDocument *doc = ini_open(true);
    ini_set(doc, HOST_KEYS_SECTION, name, key);
    if (!ini_save(doc)) {
        char *err = settings_file_error_text();
        storage_nonfatal("Unable to store the host key.\n\n%s", err);
        mem_free(err);
    }
    ini_close(doc);
    mem_free(name);
}
