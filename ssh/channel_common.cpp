// Shared channel behaviours and the zombie channel.
#include "ssh/connection.h"

#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/stubs.h"

// Supplies shared entries for channel vtables, the release of a remote forwarding and a channel
// that discards everything. The chan_no_ functions here are for events a channel type must not
// meet, and report a broken invariant through consistency_stop. The zombie channel drops incoming
// data, refuses requests and agrees to close at any time; it keeps no state besides its Channel.
bool chan_default_want_close(Channel *, bool sent_local_eof, bool rcvd_remote_eof)
{
    return sent_local_eof && rcvd_remote_eof;
}

void chan_no_request_response(Channel *, bool)
{
    consistency_stop("this channel type should never send a want-reply request");
}

void chan_no_open_confirmation(Channel *)
{
    consistency_stop("this channel type should never receive OPEN_CONFIRMATION");
}

void chan_no_open_failure(Channel *, const char *)
{
    consistency_stop("this channel type should never receive OPEN_FAILURE");
}

// Accepts null. The three texts are owned by the record and go with it.
void remote_forward_free(RemoteForward *rpf)
{
    if (!rpf)
        return;
    mem_free(rpf->shost);
    mem_free(rpf->dhost);
    mem_free(rpf->log_description);
    mem_free(rpf);
}

namespace {

struct ZombieChannel {
    Channel chan;
};

void zombie_check(Channel *chan)
{
    VT_ASSERT(chan->vt == &zombiechan_channelvt);
}

void zombiechan_free(Channel *chan)
{
    zombie_check(chan);
    // The cast holds because chan is the first member; placing another before it would free the
    // wrong address.
    mem_free(reinterpret_cast<ZombieChannel *>(chan));
}
void zombiechan_do_nothing(Channel *chan)
{
    zombie_check(chan);
}
void zombiechan_open_failure(Channel *chan, const char *)
{
    zombie_check(chan);
}
// Zero reports no backlog, so discarded data does not hold the sender back.
size_t zombiechan_send(Channel *chan, bool, const void *, size_t)
{
    zombie_check(chan);
    return 0;
}
void zombiechan_set_input_wanted(Channel *chan, bool)
{
    zombie_check(chan);
}
char *zombiechan_log_close_msg(Channel *chan)
{
    zombie_check(chan);
    return nullptr;
}
// Unlike chan_default_want_close, this does not wait for EOF in either direction.
bool zombiechan_want_close(Channel *chan, bool, bool)
{
    zombie_check(chan);
    return true;
}

// One template fits the differing signatures of the request entries: the argument types are
// deduced from each vtable field.
template <class... A>
bool refuse(Channel *, A...)
{
    return false;
}

}  // namespace

const ChannelVtable zombiechan_channelvt = {
    .free = zombiechan_free,
    .open_confirmation = zombiechan_do_nothing,
    .open_failed = zombiechan_open_failure,
    .send = zombiechan_send,
    .send_eof = zombiechan_do_nothing,
    .set_input_wanted = zombiechan_set_input_wanted,
    .log_close_msg = zombiechan_log_close_msg,
    .want_close = zombiechan_want_close,
    .rcvd_exit_status = refuse,
    .rcvd_exit_signal = refuse,
    .rcvd_exit_signal_numeric = refuse,
    .rcvd_shell = refuse,
    .rcvd_exec = refuse,
    .rcvd_subsystem = refuse,
    .rcvd_x11_request = refuse,
    .rcvd_agent_request = refuse,
    .rcvd_pty_request = refuse,
    .rcvd_env = refuse,
    .rcvd_break = refuse,
    .rcvd_signal = refuse,
    .rcvd_window_change = refuse,
    .request_response = chan_no_request_response,
};

Channel *zombiechan_new()
{
    ZombieChannel *zc = mem_new_array<ZombieChannel>(1);
    zc->chan.vt = &zombiechan_channelvt;
    zc->chan.initial_fixed_window_size = 0;
    return &zc->chan;
}
