#include <cstring>

#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

constexpr int protocol_serial = 5;

}  // namespace

const char *conf_destination(const Conf *conf)
{
    if (conf_get_int(conf, CONF_Protocol) == protocol_serial)
        return conf_get_str(conf, CONF_SerialLine);
    return conf_get_str(conf, CONF_HostName);
}

bool conf_has_destination(const Conf *conf)
{
    return conf_destination(conf)[0] != '\0';
}

void conf_canonicalise_host(Conf *conf)
{
    char *copy = str_dup(conf_get_str(conf, CONF_HostName));
    char *host = copy + std::strspn(copy, " \t");

    if (*host) {
        if (char *at = std::strrchr(host, '@')) {
            *at = '\0';
            conf_set_str(conf, CONF_UserName, host);
            host = at + 1;
        }
    }

    // A single colon outside brackets starts a port number, which is dropped; more than one
    // means a bare IPv6 address, which stays whole.
    char *colon = hostname_find_char(host, ':');
    if (colon && colon == hostname_find_last_char(host, ':'))
        *colon = '\0';

    char *out = host;
    for (const char *p = host; *p; p++) {
        if (*p != ' ' && *p != '\t')
            *out++ = *p;
    }
    *out = '\0';

    conf_set_str(conf, CONF_HostName, host);
    mem_free(copy);
}
