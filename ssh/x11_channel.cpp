// The local end of a forwarded X11 connection: reads the X client's connection set-up, checks
// its authorisation against the fake ones, and joins the channel to the local display with the
// display's own authorisation in the set-up's place.
#include <algorithm>
#include <cstring>

#include "proxy/network.h"
#include "proxy/x11.h"
#include "ssh/connection.h"
#include "ssh/x11fwd.h"
#include "utils/appname.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Byte order, version and the two authorisation lengths all lie within these 12 bytes, so nothing
// after them can be sized until they have arrived.
constexpr size_t SETUP_HEADER_LEN = 12;

// State of one connection. data_read counts across header, name and data together, and so tells
// which buffer the next byte goes to. The plen and dlen fields are the lengths the client gave;
// psize and dsize are those rounded up to a multiple of 4. sc, auths and disp are borrowed, while
// peer_addr, the two auth buffers and the socket are released by x11_free.
struct X11Connection {
    unsigned char firstpkt[SETUP_HEADER_LEN];
    size_t data_read;  // set-up bytes read so far
    int auth_plen, auth_psize, auth_dlen, auth_dsize;
    char *auth_protocol;
    unsigned char *auth_data;
    bool verified, input_wanted, no_data_sent_to_x_client;
    // A rejection sent its reply and EOF: whatever the server sends later is dropped.
    bool rejected;
    SshChannel *sc;
    tree234 *auths;
    char *peer_addr;
    int peer_port;
    X11DisplayInfo *disp;
    Socket *s;
    Plug plug;
    Channel chan;
};

// Declared ahead of its definition because x11_of compares against its address, while the table
// itself needs functions that call x11_of.
extern const ChannelVtable x11_channelvt;

X11Connection *x11_of(Channel *chan)
{
    VT_ASSERT(chan->vt == &x11_channelvt);
    return VT_CONTAINER_OF(chan, X11Connection, chan);
}

X11Connection *x11_of(Plug *p)
{
    return VT_CONTAINER_OF(p, X11Connection, plug);
}

// The client picks the byte order with its first byte: 'B' is big-endian and any other value is
// read as little-endian. Bytes 00 12 are 18 in the first case and 4608 in the second. firstpkt
// must hold the bytes asked for.
unsigned get16(const X11Connection *xc, size_t at)
{
    const unsigned char *p = xc->firstpkt + at;
    return xc->firstpkt[0] == 'B' ? (unsigned{p[0]} << 8 | p[1]) : (unsigned{p[1]} << 8 | p[0]);
}

// Sends the X protocol's own refusal, so the client can show the reason, then EOF. Byte 0 stays
// zero for failure, the version is echoed as received, and bytes 6..7 give the padded text length
// in 4-byte words. A 50-byte text is padded to 52, so the word count is 13 and the reply is 60
// bytes long. The header must be complete, since version and byte order come from it.
void x11_reject_setup(X11Connection *xc, const char *err)
{
    char *msg = str_printf("%s X11 proxy: %s\n", appname, err);
    // The reply's reason length is one byte: a longer text (a long protocol name) is cut.
    size_t msglen = std::min<size_t>(std::strlen(msg), 255), msgsize = (msglen + 3) & ~size_t{3};
    size_t total = 8 + msgsize;
    unsigned char *reply = mem_new_array<unsigned char>(total);
    std::memset(reply, 0, total);
    reply[1] = static_cast<unsigned char>(msglen);
    std::memcpy(reply + 2, xc->firstpkt + 2, 4);
    unsigned words = static_cast<unsigned>(msgsize / 4);
    bool big = xc->firstpkt[0] == 'B';
    reply[6] = static_cast<unsigned char>(big ? words >> 8 : words);
    reply[7] = static_cast<unsigned char>(big ? words : words >> 8);
    std::memcpy(reply + 8, msg, msglen);
    xc->sc->vt->write(xc->sc, false, reply, total);
    xc->sc->vt->write_eof(xc->sc);
    // Cleared so that a later socket error in x11_conn_closing doesn't send a second refusal.
    xc->no_data_sent_to_x_client = false;
    xc->rejected = true;
    mem_free(reply);
    mem_free(msg);
}

void x11_conn_log(Plug *, Socket *, int, SockAddr *, int, const char *, int)
{
}

void x11_conn_closing(Plug *p, int type, const char *text)
{
    X11Connection *xc = x11_of(p);
    if (type != PLUG_CLOSE_NORMAL) {
        // A refusal makes sense only as the first thing the client receives. Once display data has
        // gone through, it would land in the middle of the X stream, so the channel is just
        // closed.
        if (xc->no_data_sent_to_x_client) {
            char *err = str_printf("unable to connect to forwarded X server: %s", text);
            x11_reject_setup(xc, err);
            mem_free(err);
        }
        xc->sc->vt->initiate_close(xc->sc, text);
    } else {
        // A normal close ends one direction only: the client is told that no more data will come
        // from the display.
        xc->sc->vt->write_eof(xc->sc);
    }
}

void x11_conn_receive(Plug *p, int, const char *data, size_t len)
{
    X11Connection *xc = x11_of(p);
    xc->no_data_sent_to_x_client = false;
    xc->sc->vt->write(xc->sc, false, data, len);
}

// bufsize is what the local socket still has queued; passing it on lets the SSH side resume a
// channel it held back.
void x11_conn_sent(Plug *p, size_t bufsize)
{
    X11Connection *xc = x11_of(p);
    xc->sc->vt->unthrottle(xc->sc, bufsize);
}

constexpr PlugVtable x11_plugvt = {
    .log = x11_conn_log,
    .closing = x11_conn_closing,
    .receive = x11_conn_receive,
    .sent = x11_conn_sent,
    .accepting = nullptr,
};

// Takes set-up bytes up to `upto` into dst (which starts at set-up offset `from`).
void take(X11Connection *xc, unsigned char *dst, size_t from, size_t upto, const char *&data,
          size_t &len)
{
    // data and len are references, so whatever is left over goes on to the next call. Once
    // data_read has reached upto the loop does nothing, which lets x11_send repeat all its calls
    // for every fragment.
    while (len > 0 && xc->data_read < upto) {
        dst[xc->data_read - from] = static_cast<unsigned char>(*data++);
        xc->data_read++;
        len--;
    }
}

// The set-up is complete: accept it and connect to the display, or reject it. False when the
// channel is done with (rejected or handed over).
bool x11_verify(X11Connection *xc, const char *&data, size_t &len)
{
    int major = static_cast<int>(get16(xc, 2)), minor = static_cast<int>(get16(xc, 4));
    VT_ASSERT(!xc->s);
    // The buffer has one byte more than the padded length, so the terminator fits even for an
    // empty name or one that needs no padding. For an 18-byte name it overwrites the first padding
    // byte.
    xc->auth_protocol[xc->auth_plen] = '\0';
    unsigned ip = 0;
    int port = -1;
    // The port stays -1 unless the address parses as IPv4. xdm_check then refuses, as it has no
    // address to compare; MIT cookies don't depend on it.
    if (xc->peer_addr && parse_ipv4(xc->peer_addr, &ip))
        port = xc->peer_port;
    X11FakeAuth *auth = nullptr;
    if (char *err = x11_check_authorisation(ip, port, xc->auths, xc->auth_protocol, xc->auth_data,
                                            xc->auth_dlen, &auth)) {
        x11_reject_setup(xc, err);
        mem_free(err);
        return false;
    }
    // This comes before any use of auth->disp, which is null for a downstream's entry. After the
    // hand-over xc must not be touched, so x11_send returns at once on false.
    if (auth->share_cs) {
        // The channel's local end is freed by the hand-over.
        xc->sc->vt->x11_sharing_handover(xc->sc, auth->share_cs, auth->share_chan, xc->peer_addr,
                                         xc->peer_port, xc->firstpkt[0], major, minor, data,
                                         static_cast<int>(len));
        return false;
    }
    // The connection stays here, so the small window kept for a possible hand-over is no longer
    // needed. The field is cleared before the SSH side is told.
    xc->chan.initial_fixed_window_size = 0;
    xc->sc->vt->window_override_removed(xc->sc);
    xc->disp = auth->disp;
    xc->s = new_connection(sk_addr_dup(xc->disp->addr), xc->disp->host_name, xc->disp->tcp_port,
                           false, true, false, false, &xc->plug, xc->sc->vt->get_conf(xc->sc),
                           nullptr);
    if (const char *sockerr = sk_socket_error(xc->s)) {
        char *err = str_printf("unable to connect to forwarded X server: %s", sockerr);
        sk_close(xc->s);
        // With the socket closed the pointer must be cleared, or x11_free would close it again and
        // x11_send_eof would write to it.
        xc->s = nullptr;
        x11_reject_setup(xc, err);
        mem_free(err);
        return false;
    }
    int outlen = 0;
    // The set-up is built afresh with the client's byte order and version but the display's real
    // authorisation, so the fake one never reaches the display. The packet is wiped after sending
    // because it holds that secret.
    unsigned char *setup = x11_setup_packet(static_cast<char>(xc->firstpkt[0]), major, minor,
                                            xc->disp->auth_kind, xc->disp->auth_data,
                                            xc->disp->auth_data_len, "0.0.0.0", 0, &outlen);
    sk_write(xc->s, setup, static_cast<size_t>(outlen));
    mem_wipe_free(setup, static_cast<size_t>(outlen));
    // x11_set_input_wanted may have been called before the socket existed, when it could only
    // record the wish; it is applied here.
    if (!xc->input_wanted)
        sk_set_frozen(xc->s, true);
    xc->verified = true;
    return true;
}

// Set-up bytes may come in pieces of any size, so each call carries on from data_read. While they
// are being collected the result is 0, as nothing is queued for the display; later it is
// sk_write's result.
size_t x11_send(Channel *chan, bool, const void *vdata, size_t len)
{
    X11Connection *xc = x11_of(chan);
    if (xc->rejected)
        return 0;
    const char *data = static_cast<const char *>(vdata);
    if (!xc->verified) {
        take(xc, xc->firstpkt, 0, SETUP_HEADER_LEN, data, len);
        if (xc->data_read < SETUP_HEADER_LEN)
            return 0;
        // A null auth_protocol means the lengths haven't been read yet, so the buffers are
        // allocated once however many fragments follow.
        if (!xc->auth_protocol) {
            // Both lengths are 16-bit, so neither buffer exceeds 65536 bytes.
            xc->auth_plen = static_cast<int>(get16(xc, 6));
            xc->auth_dlen = static_cast<int>(get16(xc, 8));
            xc->auth_psize = (xc->auth_plen + 3) & ~3;
            xc->auth_dsize = (xc->auth_dlen + 3) & ~3;
            xc->auth_protocol = mem_new_array<char>(static_cast<size_t>(xc->auth_psize) + 1);
            xc->auth_data = mem_new_array<unsigned char>(static_cast<size_t>(xc->auth_dsize) + 1);
        }
        // For MIT-MAGIC-COOKIE-1 the 18-byte name is padded to 20 and the cookie is 16 bytes, so
        // name_end is 32 and data_end is 48.
        size_t name_end = SETUP_HEADER_LEN + static_cast<size_t>(xc->auth_psize);
        size_t data_end = name_end + static_cast<size_t>(xc->auth_dsize);
        take(xc, reinterpret_cast<unsigned char *>(xc->auth_protocol), SETUP_HEADER_LEN, name_end,
             data, len);
        take(xc, xc->auth_data, name_end, data_end, data, len);
        if (xc->data_read < data_end)
            return 0;
        if (!x11_verify(xc, data, len))
            return 0;
    }
    // Bytes that came along with the end of the set-up are still in data and follow the new set-up
    // packet to the display.
    return sk_write(xc->s, data, len);
}

void x11_send_eof(Channel *chan)
{
    X11Connection *xc = x11_of(chan);
    // Without a socket there is no display to pass the EOF to, so it is answered with one, letting
    // the channel finish.
    if (xc->s)
        sk_write_eof(xc->s);
    else
        xc->sc->vt->write_eof(xc->sc);
}

void x11_set_input_wanted(Channel *chan, bool wanted)
{
    X11Connection *xc = x11_of(chan);
    xc->input_wanted = wanted;
    if (xc->s)
        sk_set_frozen(xc->s, !wanted);
}

char *x11_log_close_msg(Channel *)
{
    return str_dup("Forwarded X11 connection terminated");
}

// The sizes match the allocations in x11_send, including the extra byte. disp is left alone
// because it belongs to the fake authorisation, which other connections may share.
void x11_free(Channel *chan)
{
    X11Connection *xc = x11_of(chan);
    if (xc->auth_protocol)
        mem_wipe_free(xc->auth_protocol, static_cast<size_t>(xc->auth_psize) + 1);
    if (xc->auth_data)
        mem_wipe_free(xc->auth_data, static_cast<size_t>(xc->auth_dsize) + 1);
    if (xc->s)
        sk_close(xc->s);
    mem_free(xc->peer_addr);
    mem_free(xc);
}

const ChannelVtable x11_channelvt = {
    .free = x11_free,
    .open_confirmation = chan_no_open_confirmation,
    .open_failed = chan_no_open_failure,
    .send = x11_send,
    .send_eof = x11_send_eof,
    .set_input_wanted = x11_set_input_wanted,
    .log_close_msg = x11_log_close_msg,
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

Channel *x11_channel_new(tree234 *auths, SshChannel *sc, const char *peer_addr, int peer_port,
                         bool sharing_possible)
{
    X11Connection *xc = mem_new_array<X11Connection>(1);
    // Zeroing sets the starting state the other functions test for: no bytes read, no buffers, no
    // socket, not verified, not rejected.
    std::memset(static_cast<void *>(xc), 0, sizeof(*xc));
    xc->input_wanted = true;
    xc->no_data_sent_to_x_client = true;
    xc->sc = sc;
    xc->auths = auths;
    xc->peer_addr = peer_addr ? str_dup(peer_addr) : nullptr;
    xc->peer_port = peer_port;
    xc->plug.vt = &x11_plugvt;
    xc->chan.vt = &x11_channelvt;
    // The 128-byte cap still leaves room for a whole normal set-up: 48 bytes for an MIT cookie, or
    // 12 + 20 + 24 = 56 for XDM.
    xc->chan.initial_fixed_window_size = sharing_possible ? X11_SHARED_SETUP_WINDOW : 0;
    return &xc->chan;
}
