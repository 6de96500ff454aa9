// Arbitrary client bytes to a dynamic forwarding's SOCKS server, whole and cut at every offset:
// each split must end the same way (reply, channel, bytes passed on) as the whole input.
#include <cstdlib>

#include "tests/fuzz/fuzz_ssh_common.h"
#include "tests/ssh/portfwd_harness.h"

namespace {

struct Outcome {
    std::string reply, host, data;
    int port = 0;
    bool closed = false, opened = false;
    bool operator==(const Outcome &) const = default;
};

// One client of the harness's dynamic listener; its local end is freed afterwards, as the
// connection layer would.
Outcome run(FwdHarness &h, const std::string &input, const std::vector<size_t> &cuts)
{
    size_t before = h.channels.size();
    FwdSocket *s = h.connect(h.listener(1080));
    FwdHarness::send(s, input, cuts);
    Outcome o;
    o.reply = s->out;
    o.closed = s->closed;
    if (h.channels.size() > before) {
        FwdChannel *ch = h.channels.back().get();
        o.opened = true;
        o.host = ch->host;
        o.port = ch->port;
        ch->chan->vt->open_confirmation(ch->chan);
        FwdHarness::release(s);
        o.data = ch->data;
        ch->chan->vt->free(ch->chan);
        ch->closed = true;
    } else if (!s->closed) {
        plug_closing(s->plug, PLUG_CLOSE_NORMAL, nullptr);
    }
    h.sockets.clear();
    h.channels.clear();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Each cut costs a whole run: inputs past the negotiation limit add nothing new.
    if (size > 9000)
        return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    FwdHarness h;
    h.apply({{"L1080", "D"}});
    Outcome whole = run(h, input, {});
    if (whole.closed && whole.opened)
        std::abort();
    // Past the limit only the reply of a refusal may come.
    if (!whole.opened && whole.reply.size() > 12)
        std::abort();
    size_t step = size > 1024 ? size / 512 : 1;
    for (size_t cut = 1; cut < size; cut += step)
        if (!(run(h, input, {cut}) == whole))
            std::abort();
    std::vector<size_t> each;
    for (size_t i = 1; i < size; i++)
        each.push_back(i);
    if (!(run(h, input, each) == whole))
        std::abort();
    return 0;
}
