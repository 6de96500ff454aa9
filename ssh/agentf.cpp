// The message-based forwarded agent channel: cuts the server's byte stream into agent messages
// and passes them to the agent one at a time, each reply going back before the next request.
#include <cstring>

#include "ssh/agent.h"
#include "ssh/connection.h"
#include "utils/bufchain.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Buffers the bytes that arrive on a forwarded agent channel, cuts them into length-prefixed
// requests and writes each answer back to the SSH channel. Data enters through agentf_send;
// agentf_forward_requests then takes whole messages from inbuffer until one is incomplete or a
// query stays pending, and agentf_reply writes a late answer and resumes that loop. At most one
// query is outstanding, which keeps the replies in the order of the requests. Freeing the channel
// cancels a pending query, so its callback cannot reach freed memory.
struct AgentForwarding {
    SshChannel *sc;
    bufchain inbuffer;
    AgentPendingQuery *pending;
    bool input_wanted, rcvd_eof;
    // An oversized request was answered with EOF: later input is dropped.
    bool closed;
    Channel chan;
};

extern const ChannelVtable agentf_channelvt;

AgentForwarding *agentf_of(Channel *chan)
{
    VT_ASSERT(chan->vt == &agentf_channelvt);
    return VT_CONTAINER_OF(chan, AgentForwarding, chan);
}

constexpr unsigned char agent_failure_msg[] = {0, 0, 0, 1, SSH_AGENT_FAILURE};

void agentf_forward_requests(AgentForwarding *af);

void agentf_got_reply(AgentForwarding *af, strbuf *reply)
{
    // Cleared before the loop resumes, because agentf_forward_requests returns at once while a
    // query is pending.
    af->pending = nullptr;
    // Without an answer the server still gets a failure message, so the request does not stay
    // unanswered.
    if (reply)
        af->sc->vt->write(af->sc, false, reply->u, reply->len);
    else
        af->sc->vt->write(af->sc, false, agent_failure_msg, sizeof agent_failure_msg);
    if (reply)
        strbuf_free(reply);
}

void agentf_reply(void *ctx, strbuf *reply)
{
    AgentForwarding *af = static_cast<AgentForwarding *>(ctx);
    agentf_got_reply(af, reply);
    agentf_forward_requests(af);
}

void agentf_forward_requests(AgentForwarding *af)
{
    // Called after every change of state, so it must do nothing while a query runs, while input is
    // not wanted or after an oversized request.
    if (af->pending || !af->input_wanted || af->closed)
        return;
    unsigned char lenbuf[4];
    // The prefix is only peeked at here and stays in inbuffer until its whole body has arrived, so
    // a partial message is examined again from its start on the next call.
    while (bufchain_try_fetch(&af->inbuffer, lenbuf, 4)) {
        size_t msglen = size_t{lenbuf[0]} << 24 | size_t{lenbuf[1]} << 16 |
                        size_t{lenbuf[2]} << 8 | lenbuf[3];
        // Tested before waiting for the body, so an oversized message is never gathered. The
        // largest request allowed is 4 + 262140 = 262144 bytes, which equals AGENT_MAX_MSGLEN.
        if (msglen > AGENT_FORWARD_REQUEST_MAX) {
            af->sc->vt->write(af->sc, false, agent_failure_msg, sizeof agent_failure_msg);
            af->sc->vt->write_eof(af->sc);
            af->closed = true;
            bufchain_clear(&af->inbuffer);
            return;
        }
        if (bufchain_size(&af->inbuffer) < 4 + msglen)
            break;
        bufchain_consume(&af->inbuffer, 4);
        // A message without even a type byte is no request: the agent is not asked.
        if (msglen == 0) {
            af->sc->vt->write(af->sc, false, agent_failure_msg, sizeof agent_failure_msg);
            continue;
        }
        strbuf *request = strbuf_new_length_prefixed();
        bufchain_fetch_consume(&af->inbuffer, strbuf_append_space(request, msglen), msglen);
        strbuf *reply = nullptr;
        // A non-null result means agentf_reply gets the answer later; null means reply already
        // holds it, or is null when the agent gave none.
        af->pending = agent_query(request, &reply, agentf_reply, af);
        strbuf_free(request);
        if (af->pending)
            return;
        agentf_got_reply(af, reply);
    }
    // Reached only with no query outstanding, so the EOF follows the replies to all complete
    // requests. An incomplete message left in the buffer gets no reply.
    if (af->rcvd_eof)
        af->sc->vt->write_eof(af->sc);
}

void agentf_free(Channel *chan)
{
    AgentForwarding *af = agentf_of(chan);
    if (af->pending)
        agent_query_cancel(af->pending);
    bufchain_clear(&af->inbuffer);
    mem_free(af);
}

size_t agentf_send(Channel *chan, bool, const void *data, size_t len)
{
    AgentForwarding *af = agentf_of(chan);
    if (af->closed)
        return 0;
    bufchain_add(&af->inbuffer, data, len);
    agentf_forward_requests(af);
    // While the agent works the buffered bytes keep the channel's window shut.
    return af->pending ? bufchain_size(&af->inbuffer) : 0;
}

void agentf_send_eof(Channel *chan)
{
    AgentForwarding *af = agentf_of(chan);
    af->rcvd_eof = true;
    agentf_forward_requests(af);
}

void agentf_set_input_wanted(Channel *chan, bool wanted)
{
    AgentForwarding *af = agentf_of(chan);
    af->input_wanted = wanted;
    // Requests held back while input was unwanted are taken up now, as no further data may come to
    // trigger them.
    if (wanted)
        agentf_forward_requests(af);
}

char *agentf_log_close_msg(Channel *)
{
    return str_dup("Agent-forwarding connection closed");
}

const ChannelVtable agentf_channelvt = {
    .free = agentf_free,
    .open_confirmation = chan_no_open_confirmation,
    .open_failed = chan_no_open_failure,
    .send = agentf_send,
    .send_eof = agentf_send_eof,
    .set_input_wanted = agentf_set_input_wanted,
    .log_close_msg = agentf_log_close_msg,
    .want_close = chan_default_want_close,
    .rcvd_exit_status = chan_no_request,
    .rcvd_exit_signal = chan_no_request,
    .rcvd_exit_signal_numeric = chan_no_request,
    .rcvd_shell = chan_no_request,
    .rcvd_exec = chan_no_request,
    .rcvd_subsystem = chan_no_request,
    .rcvd_x11_request = chan_no_request,
    .rcvd_agent_request = chan_no_request,
    .rcvd_pty_request = chan_no_request,
    .rcvd_env = chan_no_request,
    .rcvd_break = chan_no_request,
    .rcvd_signal = chan_no_request,
    .rcvd_window_change = chan_no_request,
    .request_response = chan_no_request_response,
};

}  // namespace

Channel *agentf_channel_new(SshChannel *sc)
{
    AgentForwarding *af = mem_new_array<AgentForwarding>(1);
    // Zeroing leaves pending null and both rcvd_eof and closed false.
    std::memset(static_cast<void *>(af), 0, sizeof(*af));
    af->sc = sc;
    bufchain_init_empty(&af->inbuffer);
    af->input_wanted = true;
    af->chan.vt = &agentf_channelvt;
    af->chan.initial_fixed_window_size = 0;
    return &af->chan;
}
