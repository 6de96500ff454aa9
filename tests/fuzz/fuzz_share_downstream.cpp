// A downstream's bytes into the sharing relay, in chunks whose size the first byte chooses, over
// a recording connection layer that answers as a server would: global requests in turn, the
// downstream's opens confirmed, and every channel closed when the downstream goes.
#include <cstdint>
#include <cstring>

#include "logging/logging.h"
#include "ssh/ssh_msg.h"
#include "tests/fuzz/fuzz_ssh_common.h"
#include "tests/ssh/sharing_fake.h"
#include "utils/marshal.h"
#include "utils/strbuf.h"

namespace {

void be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// One server answer, while anything is owed: true when one was sent.
bool server_step(FakeCl &cl, size_t &confirmed, bool closing)
{
    if (!cl.globreqs.empty()) {
        ssh_sharing_connstate *cs = cl.globreqs.front();
        cl.globreqs.erase(cl.globreqs.begin());
        share_relay_from_server(cs, cl.globreqs.size() % 2 ? SSH2_MSG_REQUEST_FAILURE
                                                           : SSH2_MSG_REQUEST_SUCCESS,
                                "", 0);
        return true;
    }
    if (confirmed < cl.live.size()) {
        auto [id, cs] = cl.live[confirmed++];
        unsigned char msg[16];
        be32(msg, id);
        be32(msg + 4, id + 1000);
        be32(msg + 8, 65536);
        be32(msg + 12, 100);
        share_relay_from_server(cs, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, msg, 16);
        unsigned char data[4 + 4 + 300] = {};
        be32(data, id);
        be32(data + 4, 300);
        share_relay_from_server(cs, SSH2_MSG_CHANNEL_DATA, data, sizeof(data));
        return true;
    }
    if (closing && !cl.live.empty()) {
        auto [id, cs] = cl.live.front();
        unsigned char msg[4];
        be32(msg, id);
        share_relay_from_server(cs, SSH2_MSG_CHANNEL_CLOSE, msg, 4);
        if (!cl.live.empty() && cl.live.front().first == id)
            share_relay_from_server(cs, SSH2_MSG_CHANNEL_CLOSE, msg, 4);  // its own close crossed
        confirmed = 0;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t chunk = 1 + data[0];
    static RecLogPolicy lp;
    lp.events.clear();
    static Conf *conf = ssh_test_conf();
    LogContext *logctx = log_new(&lp.lp, conf);
    FakeCl cl;
    cl.cl.vt = &fake_cl_vt;
    SharingState *st = share_state_new("pipe", logctx);
    share_set_connection_layer(st, &cl.cl);
    share_announce_server_version(st, "SSH-2.0-FuzzServer");
    Downstream d;
    plug_accepting(share_listener_plug(st), downstream_ctor, &d);
    size_t confirmed = 0;
    for (size_t off = 1; off < size && !d.closed; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        plug_receive(d.plug, 0, reinterpret_cast<const char *>(data + off), n);
        if (!d.closed)
            while (server_step(cl, confirmed, false) && !d.closed) {
            }
    }
    if (!d.closed)
        plug_closing(d.plug, PLUG_CLOSE_NORMAL, nullptr);
    for (int i = 0; i < 10000 && server_step(cl, confirmed, true); i++) {
    }
    // Everything owed was answered: the downstream is gone and nothing was left behind.
    VT_ASSERT(share_count_downstreams(st) == 0);
    VT_ASSERT(cl.rportfwds.empty());
    share_state_free(st);
    log_free(logctx);
    return 0;
}
