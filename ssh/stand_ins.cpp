// Stand-ins for the layers that come later (SSH-1, sharing): enough for the stack to be built
// and torn down, doing no protocol work. Each is replaced by its own code.
#include <cstring>

#include "crypto/random.h"
#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/compression.h"
#include "ssh/connection.h"
#include "ssh/kexinit.h"
#include "ssh/ssh.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "ssh/transport2.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

// One allocation serves as the protocol layer and, for ssh1_connection_new, as the ConnectionLayer
// handed out too, so freeing the layer also ends the life of cl.
struct StandInLayer {
    PacketProtocolLayer ppl;
    PacketProtocolLayer *higher;  // owned
    ConnectionLayer cl;
};

StandInLayer *stand_in_of(PacketProtocolLayer *ppl)
{
    return VT_CONTAINER_OF(ppl, StandInLayer, ppl);
}

// Frees the layer above before itself; a null higher, as ssh1_connection_new leaves it, ends the
// chain.
void stand_in_free(PacketProtocolLayer *ppl)
{
    StandInLayer *s = stand_in_of(ppl);
    if (s->higher)
        ssh_ppl_free(s->higher);
    mem_free(s);
}

// Incoming packets are dropped: there is nothing above to take them yet.
void stand_in_process_queue(PacketProtocolLayer *ppl)
{
    while (pq_pop(ppl->in_pq)) {
    }
}

bool stand_in_get_specials(PacketProtocolLayer *, SpecialAddFn, void *)
{
    return false;
}

constexpr PplVtable stand_in_vtable = {
    .free = stand_in_free,
    .process_queue = stand_in_process_queue,
    .get_specials = stand_in_get_specials,
    .special_cmd = nullfunc,
    .reconfigure = nullfunc,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = nullptr,
};


void cl_got_user_input(ConnectionLayer *)
{
}
size_t cl_stdin_backlog(ConnectionLayer *)
{
    return 0;
}
bool cl_false(ConnectionLayer *)
{
    return false;
}
bool cl_ldisc_option(ConnectionLayer *, int)
{
    return false;
}

const ConnectionLayerVtable stand_in_cl_vtable = {
    .sharing_no_more_downstreams = nullfunc,
    .terminal_size = nullfunc,
    .stdout_unthrottle = nullfunc,
    .stdin_backlog = cl_stdin_backlog,
    .throttle_all_channels = nullfunc,
    .ldisc_option = cl_ldisc_option,
    .get_wants_user_input = cl_false,
    .got_user_input = cl_got_user_input,
};

StandInLayer *stand_in_new(PacketProtocolLayer *higher)
{
    StandInLayer *s = mem_new_array<StandInLayer>(1);
    // Zeroing has to come before ssh_ppl_init, which would otherwise lose what it sets; fields not
    // assigned below stay zero or null.
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    ssh_ppl_init(&s->ppl, &stand_in_vtable);
    s->higher = higher;
    s->cl.vt = &stand_in_cl_vtable;
    return s;
}

}  // namespace

// The returned layer owns successor and frees it with itself. The other arguments are ignored.
PacketProtocolLayer *ssh1_login_new(Conf *, const char *, int, PacketProtocolLayer *successor)
{
    return &stand_in_new(successor)->ppl;
}

// cl_out receives a pointer into the layer's own block: it is valid until the layer is freed and
// must not be freed separately. No layer sits above this one, so higher stays null.
PacketProtocolLayer *ssh1_connection_new(Ssh *, Conf *, bufchain *, ConnectionLayer **cl_out)
{
    StandInLayer *s = stand_in_new(nullptr);
    *cl_out = &s->cl;
    return &s->ppl;
}
