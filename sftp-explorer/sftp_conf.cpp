// The settings an SFTP session runs with, whatever the profile said.
#include <string>
#include <vector>

#include "sftp-explorer/explorer_seat.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"

namespace {

// Rewrites a session's settings in place so that the connection can only carry SFTP, then
// optionally marks it for connection sharing. The first function splits a user name off the host,
// fixes the protocol, removes forwardings and sets the remote commands; the second only sets the
// three sharing flags, selecting the downstream role. Both change the caller's Conf directly, so
// values stored there before are lost.
constexpr int SSHPROT_SSH2_ONLY = 3;
constexpr int LOG_TYPE_NONE = 0;
constexpr int CLOSE_ON_CLEAN_EXIT = 2;

}  // namespace

// Each exec replaces the shell when it succeeds, so a later line runs only if the test before it
// failed; the last line relies on the PATH.
const char SFTP_FALLBACK_COMMAND[] =
    "test -x /usr/lib/sftp-server && exec /usr/lib/sftp-server\n"
    "test -x /usr/local/lib/sftp-server && exec /usr/local/lib/sftp-server\n"
    "exec sftp-server";

void conf_prepare_for_sftp(Conf *conf)
{
    std::string host = conf_get_str(conf, CONF_HostName);
    size_t start = host.find_first_not_of(" \t");
    host.erase(0, start == std::string::npos ? host.size() : start);
    // The last '@' splits the text, so "a@b@host" gives user "a@b" and host "host". Without an '@'
    // the stored user name stays.
    size_t at = host.rfind('@');
    if (at != std::string::npos) {
        conf_set_str(conf, CONF_UserName, host.substr(0, at).c_str());
        host.erase(0, at + 1);
    }
    std::string bare;
    for (char c : host)
        if (c != ' ' && c != '\t')
            bare.push_back(c);
    conf_set_str(conf, CONF_HostName, bare.c_str());

    conf_set_int(conf, CONF_Protocol, PROT_SSH);
    conf_set_int(conf, CONF_SshProt, SSHPROT_SSH2_ONLY);
    conf_set_bool(conf, CONF_X11Forward, false);
    conf_set_bool(conf, CONF_AgentFwd, false);
    conf_set_bool(conf, CONF_SshSimpleSession, true);

    // Keys are collected first because the walk uses the current key as its cursor; deleting
    // during it would disturb the iteration.
    std::vector<std::string> forwardings;
    const char *key = nullptr;
    for (const char *v = conf_get_str_next_subkey(conf, CONF_PortForwardings, nullptr, &key); v;
         v = conf_get_str_next_subkey(conf, CONF_PortForwardings, key, &key))
        forwardings.push_back(key);
    for (const std::string &k : forwardings)
        conf_del_str_str(conf, CONF_PortForwardings, k.c_str());

    conf_set_str(conf, CONF_RemoteCommand, "sftp");
    conf_set_bool(conf, CONF_RemoteCommandIsSubsystem, true);
    conf_set_bool(conf, CONF_NoPTY, true);
    conf_set_str(conf, CONF_FallbackRemoteCommand, SFTP_FALLBACK_COMMAND);
    conf_set_bool(conf, CONF_FallbackCommandIsSubsystem, false);
    conf_set_int(conf, CONF_LogType, LOG_TYPE_NONE);
    conf_set_int(conf, CONF_CloseOnExit, CLOSE_ON_CLEAN_EXIT);
}

void conf_share_as_downstream(Conf *conf)
{
    conf_set_bool(conf, CONF_ConnectionSharing, true);
    conf_set_bool(conf, CONF_ConnectionSharingUpstream, false);
    conf_set_bool(conf, CONF_ConnectionSharingDownstream, true);
}
