/*
 * Builds the description text, leaving the port out when it equals the default; a default_port of
 * 0 means none.
 */
#include "proxy/backend.h"
#include "utils/str.h"

char *connection_description(const BackendVtable *vt, const char *host, int port)
{
    if (vt->default_port != 0 && port == vt->default_port)
        return str_printf("%s connection to %s", vt->displayname_lc, host);
    return str_printf("%s connection to %s port %d", vt->displayname_lc, host, port);
}
