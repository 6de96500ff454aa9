// The local commands of a profile from outside the profile tree, and the question about them.
#include "settings/profile_commands.h"

#include <cstring>

#include "settings/session_tree.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "settings/storage_platform.h"
#include "utils/conf.h"
#include "utils/conf_values.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// What the last load brought in from outside the tree. The strings are owned here, and path is set
// only when at least one command is.
struct OutsideProfile {
    char *path;
    char *preconnect;     // null: none to ask about
    char *proxy_command;  // likewise
    char *auth_plugin;    // likewise
};

OutsideProfile outside;

// Tries the path as given, then in full form, so a relative path to a profile in the tree is
// recognised too.
bool in_profile_tree(const char *path)
{
    SessionTree *tree = sesstree_load();
    bool found = sesstree_find_profile(tree, path) != nullptr;
    if (!found) {
        char *full = storage_full_path(path);
        found = full && sesstree_find_profile(tree, full);
        mem_free(full);
    }
    sesstree_free(tree);
    return found;
}

// A stored command counts only while the proxy method is the local command. The returned pointer
// belongs to conf.
const char *proxy_command_of(const Conf *conf)
{
    if (conf_get_int(conf, CONF_ProxyMethod) != PROXY_LOCAL_COMMAND)
        return nullptr;
    const char *cmd = conf_get_str(conf, CONF_ProxyTelnetCommand);
    return *cmd ? cmd : nullptr;
}

const char *preconnect_of(const Conf *conf)
{
    const char *cmd = conf_get_str(conf, CONF_PreConnectCommand);
    return *cmd ? cmd : nullptr;
}

const char *auth_plugin_of(const Conf *conf)
{
    const char *cmd = conf_get_str(conf, CONF_AuthPlugin);
    return *cmd ? cmd : nullptr;
}

// Null equals nothing, not even null, so in profile_commands_question two absent commands do not
// count as one that runs.
bool same(const char *a, const char *b)
{
    return a && b && !std::strcmp(a, b);
}

}  // namespace

void profile_commands_forget()
{
    mem_free(outside.path);
    mem_free(outside.preconnect);
    mem_free(outside.proxy_command);
    mem_free(outside.auth_plugin);
    outside = OutsideProfile{};
}

bool profile_commands_load(const char *path, Conf *conf)
{
    // This must precede load_settings: until a tree has been saved, sesstree_load builds it from
    // the recent list, and the load puts this path there, so a later check would find it.
    bool in_tree = in_profile_tree(path);
    if (!load_settings(path, conf))
        return false;
    // Reached only after a successful load; a failed one leaves the earlier profile's commands
    // remembered.
    profile_commands_forget();
    const char *pre = preconnect_of(conf), *proxy = proxy_command_of(conf);
    const char *plugin = auth_plugin_of(conf);
    if (in_tree || (!pre && !proxy && !plugin))
        return true;
    // The Default Settings, read without making them the current profile.
    Conf *defaults = conf_new();
    SettingsReader *reader = open_settings_r(nullptr);
    load_open_settings(reader, defaults);
    if (reader)
        close_settings_r(reader);
    // A command equal to the user's own default is not something the profile brought. The others
    // are copied because pre points into conf, which may change before the question is asked.
    if (pre && !same(pre, preconnect_of(defaults)))
        outside.preconnect = str_dup(pre);
    if (proxy && !same(proxy, proxy_command_of(defaults)))
        outside.proxy_command = str_dup(proxy);
    if (plugin && !same(plugin, auth_plugin_of(defaults)))
        outside.auth_plugin = str_dup(plugin);
    conf_destroy(defaults);
    if (outside.preconnect || outside.proxy_command || outside.auth_plugin)
        outside.path = str_dup(path);
    return true;
}

void profile_commands_refused()
{
    // The path is needed here, so the removal comes before profile_commands_forget frees it.
    if (outside.path)
        remove_recent_profile(outside.path);
    profile_commands_forget();
}

char *profile_commands_question(const Conf *conf)
{
    // Compares with conf as it is now, which may have been edited since the load. If the
    // remembered proxy command was replaced or the proxy method changed, that entry no longer runs
    // and is left out.
    struct {
        bool runs;
        const char *label, *cmd;
    } commands[] = {
        {same(preconnect_of(conf), outside.preconnect), "Before connecting: ", outside.preconnect},
        {same(proxy_command_of(conf), outside.proxy_command), "As the proxy: ",
         outside.proxy_command},
        {same(auth_plugin_of(conf), outside.auth_plugin), "As the authentication plugin: ",
         outside.auth_plugin},
    };
    strbuf *list = strbuf_new();
    int count = 0;
    for (auto &c : commands) {
        if (c.runs) {
            put_fmt(list, "%s%s\n", c.label, c.cmd);
            count++;
        }
    }
    char *question = nullptr;
    // A nonzero count means a remembered command matched, and then outside.path is set as well.
    if (count)
        question = str_printf("The session profile\n%s\nis not in your profile tree, and it runs %s "
                              "on this computer:\n\n%s\nRun %s and start the session?",
                              outside.path, count > 1 ? "these commands" : "this command",
                              list->s, count > 1 ? "them" : "it");
    strbuf_free(list);
    return question;
}
