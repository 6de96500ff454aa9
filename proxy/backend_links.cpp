// The calls the line discipline makes into its back end, through the back end's table.
#include "proxy/backend.h"

size_t backend_send(Backend *be, const char *data, size_t len)
{
    be->vt->send(be, data, len);
    return be->vt->sendbuffer(be);
}

void backend_special(Backend *be, int code, int arg) { be->vt->special(be, code, arg); }
bool backend_sendok(Backend *be) { return be->vt->sendok(be); }
bool backend_ldisc_option_state(Backend *be, int option) { return be->vt->ldisc_option_state(be, option); }
void backend_provide_ldisc(Backend *be, Ldisc *ldisc) { be->vt->provide_ldisc(be, ldisc); }
