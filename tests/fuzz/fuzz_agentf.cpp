// A forwarded agent client's byte stream on the message-based agent channel, in pieces whose
// size the first byte chooses, with a fake agent whose answers (at once or later, a reply or
// none) the second byte chooses. The channel must never be written after its EOF, and answers
// only what was asked.
#include <cstdint>
#include <cstring>

#include "ssh/agent.h"
#include "ssh/connection.h"
#include "proxy/network.h"
#include "utils/fatal.h"
#include "utils/marshal.h"
#include "utils/strbuf.h"

struct AgentPendingQuery {
    AgentQueryCallback callback;
    void *ctx;
};

namespace {

struct FakeAgent {
    unsigned mode;
    size_t queries;
    AgentPendingQuery *pending;
};
FakeAgent agent;

strbuf *answer(size_t n)
{
    if ((agent.mode >> (n % 8)) & 1)
        return nullptr;
    strbuf *reply = strbuf_new_secret();
    put_uint32(reply, 1);
    put_byte(reply, SSH_AGENT_SUCCESS);
    return reply;
}

struct FuzzChannel {
    SshChannel sc;
    bool eof;
    size_t replies;  // bytes written
};
FuzzChannel *fc_of(SshChannel *sc)
{
    return reinterpret_cast<FuzzChannel *>(sc);
}
size_t fc_write(SshChannel *sc, bool, const void *, size_t len)
{
    VT_ASSERT(!fc_of(sc)->eof);
    VT_ASSERT(len == 5);
    fc_of(sc)->replies++;
    return 0;
}
void fc_write_eof(SshChannel *sc)
{
    fc_of(sc)->eof = true;
}
SshChannelVtable fc_vt_make()
{
    SshChannelVtable vt = {};
    vt.write = fc_write;
    vt.write_eof = fc_write_eof;
    return vt;
}
const SshChannelVtable fc_vt = fc_vt_make();

void finish_pending()
{
    if (AgentPendingQuery *q = agent.pending) {
        agent.pending = nullptr;
        AgentQueryCallback cb = q->callback;
        void *ctx = q->ctx;
        delete q;
        cb(ctx, answer(agent.queries));
    }
}

}  // namespace

bool agent_exists()
{
    return true;
}

AgentPendingQuery *agent_query(strbuf *request, strbuf **reply, AgentQueryCallback callback,
                               void *ctx)
{
    VT_ASSERT(!agent.pending);
    strbuf_finish_length_prefix(request);
    VT_ASSERT(request->len >= 4 && request->len - 4 <= AGENT_FORWARD_REQUEST_MAX);
    agent.queries++;
    if (callback && ((agent.mode >> 8) & 1)) {
        agent.pending = new AgentPendingQuery{callback, ctx};
        return agent.pending;
    }
    *reply = answer(agent.queries);
    return nullptr;
}

void agent_query_cancel(AgentPendingQuery *q)
{
    VT_ASSERT(q == agent.pending);
    agent.pending = nullptr;
    delete q;
}

Socket *agent_stream_connect(Plug *plug)
{
    return new_error_socket_fmt(plug, "no agent stream");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t piece = 1 + data[0];
    agent = {.mode = unsigned{data[1]} | (data[2] & 1u) << 8, .queries = 0,
             .pending = nullptr};
    bool late_finish = data[2] & 2;
    FuzzChannel fc = {.sc = {.vt = &fc_vt, .cl = nullptr}, .eof = false, .replies = 0};
    Channel *chan = agentf_channel_new(&fc.sc);
    for (size_t off = 3; off < size; off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        chan->vt->send(chan, false, data + off, n);
        if (!late_finish)
            finish_pending();
    }
    chan->vt->send_eof(chan);
    while (!late_finish && agent.pending)
        finish_pending();
    // One answer to each whole message up to an oversized one (which is answered too); all of
    // them when the agent finished every query.
    size_t frames = 0;
    for (size_t at = 3; size - at >= 4; frames++) {
        size_t len = size_t{data[at]} << 24 | size_t{data[at + 1]} << 16 |
                     size_t{data[at + 2]} << 8 | data[at + 3];
        if (len > AGENT_FORWARD_REQUEST_MAX) {
            frames++;
            break;
        }
        if (size - at - 4 < len)
            break;
        at += 4 + len;
    }
    VT_ASSERT(late_finish ? fc.replies <= frames : fc.replies == frames);
    chan->vt->free(chan);
    VT_ASSERT(!agent.pending);
    return 0;
}
