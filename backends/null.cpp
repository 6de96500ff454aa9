// The null back end: connected to nothing; the terminal demonstration mode runs on it.
#include "proxy/backend.h"
#include "proxy/network.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"

namespace {

// The front end holds a pointer to the backend member, not to this struct. null_free steps back
// from that member to the start of the allocation, so backend must stay embedded by value.
struct NullBackend {
    Seat *seat;
    Backend backend;
};

// Succeeds without opening a connection: the null result means no error, and the port and settings
// are ignored. The host is copied as the canonical name, with an empty string standing in for a
// null host.
char *null_init(const BackendVtable *vt, Seat *seat, Backend **out, LogContext *, Conf *,
                const char *host, int, char **canonical_host, bool, bool)
{
    NullBackend *nb = mem_new_array<NullBackend>(1);
    *nb = NullBackend{};
    nb->seat = seat;
    nb->backend.vt = vt;
    seat_set_trust_status(seat, false);
    *out = &nb->backend;
    *canonical_host = str_dup(host ? host : "");
    return nullptr;
}

void null_free(Backend *be) { mem_free(VT_CONTAINER_OF(be, NullBackend, backend)); }
void null_reconfig(Backend *, Conf *) {}
// Input is dropped here, which is why null_sendbuffer can report 0 bytes waiting.
void null_send(Backend *, const char *, size_t) {}
size_t null_sendbuffer(Backend *) { return 0; }
void null_size(Backend *, int, int) {}
void null_special(Backend *, int, int) {}
const SessionSpecial *null_get_specials(Backend *) { return nullptr; }
bool null_connected(Backend *) { return false; }
int null_exitcode(Backend *) { return 0; }
// True although null_connected is false: input is accepted and then discarded by null_send.
bool null_sendok(Backend *) { return true; }
bool null_ldisc_option_state(Backend *, int) { return false; }
void null_provide_ldisc(Backend *, Ldisc *) {}
void null_unthrottle(Backend *, size_t) {}
int null_cfg_info(Backend *) { return 0; }

}  // namespace

const BackendVtable null_backend = {
    .init = null_init,
    .free = null_free,
    .reconfig = null_reconfig,
    .send = null_send,
    .sendbuffer = null_sendbuffer,
    .size = null_size,
    .special = null_special,
    .get_specials = null_get_specials,
    .connected = null_connected,
    .exitcode = null_exitcode,
    .sendok = null_sendok,
    .ldisc_option_state = null_ldisc_option_state,
    .provide_ldisc = null_provide_ldisc,
    .unthrottle = null_unthrottle,
    .cfg_info = null_cfg_info,
    BACKEND_INFO_DATA(backend_info_null),
};
