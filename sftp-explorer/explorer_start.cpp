/*
 * Turns a command line and stored settings into what the explorer needs to open its window, and
 * handles the two folders a profile remembers. explorer_start fills the Conf in layers and returns
 * either a target text or a box value. That value then selects the text, icon and exit code in
 * explorer_box_text, while box_argument goes into the text through explorer_box_message. The
 * profile_path it returns is the key to the folder functions: empty means nothing is read at the
 * start and nothing is written at the close.
 */
#include "sftp-explorer/explorer_start.h"

#include "settings/settings_conf.h"
#include "sftp-explorer/explorer_persist.h"
#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"

namespace {

// Takes ownership of w: the copy must be complete before mem_free, and the caller must not use the
// pointer again.
std::u16string take_wide(char16_t *w)
{
    std::u16string s = w;
    mem_free(w);
    return s;
}

}  // namespace

// The entries are static, so the returned reference stays valid for the rest of the run. The last
// return also covers a value outside the enumerators.
const ExplorerBoxText &explorer_box_text(ExplorerBox box)
{
    static const ExplorerBoxText none{"", ExplorerBoxIcon::Information, EXPLORER_NO_EXIT};
    static const ExplorerBoxText no_host{
        "The SFTP Explorer is started from a Vantu Larimon SSH session: click SFTP in the Vantu "
        "Larimon window.\n\nYou can also start it with a .vantu session profile file (or -load "
        "<file>) or a host name.",
        ExplorerBoxIcon::Information, 1};
    static const ExplorerBoxText not_ssh{"The SFTP Explorer only works with SSH sessions.",
                                         ExplorerBoxIcon::Error, 1};
    static const ExplorerBoxText load_failed{"Unable to read session profile file\n%s",
                                             ExplorerBoxIcon::Error, 1};
    static const ExplorerBoxText no_thread{"Unable to start the network thread.",
                                           ExplorerBoxIcon::Error, 1};
    static const ExplorerBoxText not_saved{
        "Could not save the last folders in the session profile\n%ls", ExplorerBoxIcon::Error,
        EXPLORER_NO_EXIT};
    switch (box) {
    case ExplorerBox::None: return none;
    case ExplorerBox::NoHost: return no_host;
    case ExplorerBox::NotSsh: return not_ssh;
    case ExplorerBox::LoadFailed: return load_failed;
    case ExplorerBox::NoNetworkThread: return no_thread;
    case ExplorerBox::FoldersNotSaved: return not_saved;
    }
    return none;
}

std::string explorer_box_message(ExplorerBox box, const std::string &argument)
{
    std::string text = explorer_box_text(box).text;
    size_t at = text.find('%');
    if (at == std::string::npos)
        return text;
    // The placeholder is three characters long as %ls and two as %s; a wrong length would leave an
    // "s" behind or eat a character. The argument is spliced in and never read as a format, so a
    // percent sign in a file name survives.
    size_t len = text.compare(at, 3, "%ls") == 0 ? 3 : 2;
    return text.substr(0, at) + argument + text.substr(at + len);
}

std::u16string explorer_window_title(const std::u16string &target_text)
{
    return target_text + u" - " + explorer_format("%ls", take_wide(utf8_to_wide(EXPLORER_CAPTION)));
}

// Replaces each "%ls" and widens every other byte by itself, so the format must be ASCII: a
// multibyte UTF-8 character would come out as several wrong ones.
std::u16string explorer_format(const char *format, const std::u16string &argument)
{
    std::u16string out;
    for (const char *p = format; *p; p++) {
        if (p[0] == '%' && p[1] == 'l' && p[2] == 's') {
            out += argument;
            // Skips two characters here and the third in the loop header.
            p += 2;
        } else {
            out += static_cast<char16_t>(static_cast<unsigned char>(*p));
        }
    }
    return out;
}

std::u16string explorer_target_text(const Conf *conf)
{
    bool utf8 = false;
    // The flag tells which encoding the stored user name has, and the conversion below depends on
    // it.
    const char *user = conf_get_str_ambi(conf, CONF_UserName, &utf8);
    std::u16string host = take_wide(str_to_wide_cp(0, conf_get_str(conf, CONF_HostName)));
    if (!*user || host.find(u'@') != std::u16string::npos)
        return host;
    std::u16string u = take_wide(utf8 ? utf8_to_wide(user) : str_to_wide_cp(0, user));
    return u + u"@" + host;
}

ExplorerStart explorer_start(const char16_t *command_line, Conf *conf,
                             const ExplorerCmdlineHooks &hooks)
{
    ExplorerStart start;
    // The order matters: the fallback protocol and port must be set before the settings load, and
    // the command line is applied last so that it overrides both.
    settings_set_default_protocol(EXPLORER_PROTOCOL_SSH);
    settings_set_default_port(EXPLORER_DEFAULT_PORT);
    load_settings(nullptr, conf);
    ExplorerCommandLine cmd = explorer_cmdline_parse(explorer_cmdline_rest(command_line));
    switch (explorer_cmdline_apply(cmd, conf, hooks, &start.profile_path, &start.box_argument)) {
    case ExplorerCmdlineResult::HasHost:
        break;
    case ExplorerCmdlineResult::NoHost:
        start.box = ExplorerBox::NoHost;
        return start;
    case ExplorerCmdlineResult::LoadFailed:
        start.box = ExplorerBox::LoadFailed;
        return start;
    }
    // Checked only after the command line is applied, since that can still change the protocol in
    // conf.
    if (conf_get_int(conf, CONF_Protocol) != EXPLORER_PROTOCOL_SSH) {
        start.box = ExplorerBox::NotSsh;
        return start;
    }
    start.target_text = explorer_target_text(conf);
    return start;
}

ExplorerFolders explorer_initial_folders(const std::string &profile_path,
                                         const std::u16string &home,
                                         bool (*is_folder)(const std::u16string &path))
{
    ExplorerFolders folders;
    folders.local = home;
    if (profile_path.empty())
        return folders;
    const char *path = profile_path.c_str();
    if (char *remote = profile_read_value(path, EXPLORER_SECTION, EXPLORER_KEY_REMOTE_FOLDER)) {
        folders.remote = remote;
        mem_free(remote);
    }
    if (char *local = profile_read_value(path, EXPLORER_SECTION, EXPLORER_KEY_LOCAL_FOLDER)) {
        std::u16string saved = take_wide(utf8_to_wide(local));
        mem_free(local);
        // An empty saved value counts as no value: home stays and local_gone stays empty, so no
        // lost folder is reported.
        if (!saved.empty()) {
            if (is_folder(saved))
                folders.local = saved;
            else
                folders.local_gone = saved;
        }
    }
    return folders;
}

bool explorer_save_folders(const std::string &profile_path, const std::u16string &local,
                           const std::string &remote)
{
    if (profile_path.empty())
        return true;
    const char *keys[2];
    const char *values[2];
    int count = 0;
    // values keeps a pointer into this buffer, so it is freed only after the section is written.
    char *local_utf8 = local.empty() ? nullptr : wide_to_utf8(local.c_str());
    if (local_utf8) {
        keys[count] = EXPLORER_KEY_LOCAL_FOLDER;
        values[count++] = local_utf8;
    }
    if (!remote.empty()) {
        keys[count] = EXPLORER_KEY_REMOTE_FOLDER;
        values[count++] = remote.c_str();
    }
    // With both folders empty, count is 0 and the profile is not touched.
    bool ok = count == 0 ||
              profile_write_section(profile_path.c_str(), EXPLORER_SECTION, keys, values, count);
    mem_free(local_utf8);
    return ok;
}
