// An X client's bytes on a forwarded X11 channel, in pieces whose size the first byte chooses,
// against one MIT-MAGIC-COOKIE-1 and one XDM-AUTHORIZATION-1 fake authorisation with fixed
// data (so that the fuzzer can find them) and a display in memory. The channel must never be
// written after its EOF.
#include <cstdint>
#include <cstring>

#include "crypto/cipher.h"
#include "crypto/random.h"
#include "proxy/x11.h"
#include "settings/settings_conf.h"
#include "ssh/connection.h"
#include "ssh/x11fwd.h"
#include "tests/ssh/mem_socket.h"
#include "tests/ssh/posix_net.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/tree234.h"

namespace {

// sc must stay the first member: the callbacks receive only an SshChannel pointer, and fc_of casts
// it back to the whole FuzzChannel.
struct FuzzChannel {
    SshChannel sc;
    Conf *conf;
    bool eof, closed;
};

FuzzChannel *fc_of(SshChannel *sc)
{
    return reinterpret_cast<FuzzChannel *>(sc);
}
size_t fc_write(SshChannel *sc, bool, const void *, size_t)
{
    // This is the property under test. fc_write_eof sets eof and nothing clears it, so a write
    // after the EOF stops the fuzzer here.
    VT_ASSERT(!fc_of(sc)->eof);
    return 0;
}
void fc_write_eof(SshChannel *sc)
{
    fc_of(sc)->eof = true;
}
void fc_initiate_close(SshChannel *sc, const char *)
{
    fc_of(sc)->closed = true;
}
void fc_unthrottle(SshChannel *, size_t) {}
Conf *fc_get_conf(SshChannel *sc)
{
    return fc_of(sc)->conf;
}
void fc_window_override_removed(SshChannel *) {}

SshChannelVtable fc_vt_make()
{
    // The empty initialiser leaves each entry not assigned below null, so a callback that the
    // channel code starts to use has to be added here.
    SshChannelVtable vt = {};
    vt.write = fc_write;
    vt.write_eof = fc_write_eof;
    vt.initiate_close = fc_initiate_close;
    vt.unthrottle = fc_unthrottle;
    vt.get_conf = fc_get_conf;
    vt.window_override_removed = fc_window_override_removed;
    return vt;
}
const SshChannelVtable fc_vt = fc_vt_make();

void sink_log(Plug *, Socket *, int, SockAddr *, int, const char *, int) {}
void sink_closing(Plug *, int, const char *) {}
void sink_receive(Plug *, int, const char *, size_t) {}
void sink_sent(Plug *, size_t) {}
const PlugVtable sink_vt = {.log = sink_log, .closing = sink_closing, .receive = sink_receive,
                            .sent = sink_sent, .accepting = nullptr};
Plug sink = {&sink_vt};

// The pair is global because the connector is registered with a null context and so has nowhere
// else to leave it for the clean-up.
MemSocketPair display = {};
Socket *connect_display(void *, const char *, int, Plug *plug)
{
    display = mem_socket_pair(plug, &sink);
    return &display.a->sock;
}

// A fake authorisation given fixed data, in its place in the tree.
void fix(tree234 *auths, X11FakeAuth *auth, unsigned char seed)
{
    // The tree is sorted by its entries' contents, so the entry comes out before its data changes
    // and goes back in afterwards. Changing it in place could leave it where a search no longer
    // finds it.
    del234(auths, auth);
    for (int i = 0; i < 16; i++)
        auth->data[i] = static_cast<unsigned char>(seed + i);
    if (auth->proto == X11_XDM) {
        // With seed 0x41, bytes 0 to 7 are 0x41 to 0x48, byte 8 becomes 0 instead of 0x49, and the
        // seven bytes 0x4A to 0x50 from data + 9 are the DES key. The first block is the encrypted
        // copy of bytes 0 to 7, so it must be computed after the data is filled in.
        auth->data[8] = 0;
        std::memcpy(auth->xdm_firstblock, auth->data, 8);
        des_xdm_encrypt(auth->data + 9, auth->xdm_firstblock, 8);
    }
    add234(auths, auth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The lambda runs once per process, on the first non-empty input. Later inputs share the same
    // configuration and connector.
    static Conf *conf = [] {
        random_ref();
        posix_net_set_connector(connect_display, nullptr);
        Conf *c = conf_new();
        load_open_settings(nullptr, c);
        return c;
    }();
    // The low seven bits give a piece size from 1 to 128 and the top bit chooses the form of the
    // peer address. For example, 0x85 means pieces of 6 bytes and a numeric peer.
    size_t piece = 1 + (data[0] & 0x7F);
    bool numeric_peer = data[0] & 0x80;

    tree234 *auths = x11_fake_auth_tree_new();
    X11FakeAuth *mit = x11_fake_auth_new(auths, X11_MIT);
    X11FakeAuth *xdm = x11_fake_auth_new(auths, X11_XDM);
    fix(auths, mit, 1);
    fix(auths, xdm, 0x41);
    char *err = nullptr;
    mit->disp = x11_setup_display("127.0.0.1:10", conf, &err);
    xdm->disp = x11_setup_display("127.0.0.1:11", conf, &err);
    VT_ASSERT(mit->disp && xdm->disp);

    FuzzChannel fc = {.sc = {.vt = &fc_vt, .cl = nullptr}, .conf = conf, .eof = false,
                      .closed = false};
    Channel *chan = x11_channel_new(auths, &fc.sc, numeric_peer ? "127.0.0.1" : "localhost", 6010,
                                    true);
    // Byte 0 has already been used for the choices, so the client's data begins at 1. With size 10
    // and pieces of 4, the sends are 4, 4 and 1 bytes.
    for (size_t off = 1; off < size; off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        chan->vt->send(chan, false, data + off, n);
    }
    chan->vt->send_eof(chan);
    chan->vt->free(chan);
    // display.a is set only if the channel got as far as connecting. Clearing the pair afterwards
    // keeps the next input from freeing it again.
    if (display.a) {
        mem_socket_pair_free(display);
        display = {};
    }
    x11_fake_auth_tree_free(auths);
    return 0;
}
