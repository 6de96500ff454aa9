/*
 * Turns a SockAddr into host text and passes it to format_command_template_text; the telnet form
 * takes its template from the Conf.
 */
#include "proxy/network.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"

char *format_command_template(const char *tmpl, SockAddr *addr, int port, Conf *conf,
                              unsigned *flags)
{
    char host[512];
    sk_getaddr(addr, host, sizeof host);
    return format_command_template_text(tmpl, host, port, conf, flags);
}

char *format_telnet_command(SockAddr *addr, int port, Conf *conf, unsigned *flags)
{
    return format_command_template(conf_get_str(conf, CONF_ProxyTelnetCommand), addr, port,
                                   conf, flags);
}
