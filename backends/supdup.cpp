// The SUPDUP back end: the terminal description at start, the greeting, and the display codes
// turned into the terminal's escape sequences.
#include "backends/supdup.h"

#include <climits>

#include "backends/backend_common.h"
#include "backends/pinger.h"
#include "ldisc/ldisc.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/interactor.h"
#include "proxy/network.h"
#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tempseat.h"

namespace {

using PrintCharFn = void (*)(strbuf *out, unsigned char c);

// State of one SUPDUP connection. Received bytes run through a small state machine kept here, so a
// display code and its arguments may be split between two receives. plug, backend and interactor
// are embedded for the callbacks to find this struct.
struct Supdup {
    Socket *s;
    bool session_started;
    bool closed_on_error;
    Seat *seat;
    LogContext *logctx;
    Ldisc *ldisc;
    int term_width, term_height;
    char *description;
    // Terminal description words. SUPDUP words have 36 bits, so they are held in 64-bit integers
    // and packed by put_word36.
    uint64_t ttyopt, tcmxv, tcmxh;
    Conf *conf;
    size_t bufsize;
    int state;  // 0 greeting, 1 connected
    int td_state;  // 0 idle, 1 collecting arguments
    // The display code being collected, how many argument bytes it takes, and how many have
    // arrived.
    int td_code, td_argcount, td_argn;
    // Four is the largest argument count, needed by code 0200.
    unsigned char td_args[4];
    bool location_sent;
    // Chosen once in supdup_init from the character set setting; it turns a printing byte into
    // terminal output.
    PrintCharFn print_char;
    Pinger *pinger;
    Plug plug;
    Backend backend;
    Interactor interactor;
};

// Unicode characters for ITS codes 0 to 31, indexed by the code itself, so the order matters: code
// 1 is the down arrow.
const unsigned short its_low[32] = {
    0x00B7, 0x2193, 0x03B1, 0x03B2, 0x2227, 0x00AC, 0x03B5, 0x03C0, 0x03BB, 0x03B3, 0x03B4,
    0x2191, 0x00B1, 0x2295, 0x221E, 0x2202, 0x2282, 0x2283, 0x2229, 0x222A, 0x2200, 0x2203,
    0x2297, 0x2194, 0x2190, 0x2192, 0x2260, 0x25CA, 0x2264, 0x2265, 0x2261, 0x2228,
};

// Plain ASCII has no graphics for the control codes or 127, so those are dropped.
void print_ascii(strbuf *out, unsigned char c)
{
    if (c >= 32 && c <= 126)
        put_byte(out, c);
}

// Each code below 128 has a graphic in this set: the low 32 come from its_low, 127 is the integral
// sign, and the rest are ASCII.
void print_its(strbuf *out, unsigned char c)
{
    if (c < 32)
        put_utf8_char(out, its_low[c]);
    else if (c == 127)
        put_utf8_char(out, 0x222B);
    else
        put_byte(out, c);
}

// Handles the codes where WAITS differs from ITS and leaves the others to print_its. Code 24, for
// example, prints an underscore here, while code 95 prints a left arrow.
void print_waits(strbuf *out, unsigned char c)
{
    switch (c) {
    // These codes print nothing in this set.
    case 0: case 9: case 10: case 11: case 12: case 13: case 127: return;
    case 24: put_byte(out, '_'); return;
    case 26: put_byte(out, '~'); return;
    case 27: put_utf8_char(out, 0x2260); return;
    case 94: put_utf8_char(out, 0x2191); return;
    case 95: put_utf8_char(out, 0x2190); return;
    case 125: put_utf8_char(out, 0x25CA); return;
    case 126: put_byte(out, '}'); return;
    default: print_its(out, c); return;
    }
}

// Common path for bytes to the server. It writes them as they are, without the quoting that
// supdup_send adds, and does nothing once the socket is closed.
void sd_write(Supdup *sd, const void *data, size_t len)
{
    if (sd->s)
        sd->bufsize = sk_write(sd->s, data, len);
}

// Hands the collected output to the seat and empties the buffer, so the caller can go on filling
// it. The seat's backlog then decides whether the socket is frozen.
void flush_output(Supdup *sd, strbuf *out)
{
    if (!out->len)
        return;
    size_t backlog = seat_output(sd->seat, false, out->s, out->len);
    strbuf_truncate(out, 0);
    backend_throttle(sd->s, backlog);
}

// Translates one complete display code, with its arguments in td_args, into terminal escape
// sequences. Codes without a case, such as 0227, produce nothing.
void execute_code(Supdup *sd, strbuf *out)
{
    const unsigned char *a = sd->td_args;
    switch (sd->td_code) {
    // The arguments are the old row and column followed by the new ones, so just the last two are
    // used. SUPDUP counts from 0 and the terminal from 1: arguments 0, 0, 4, 9 give row 5, column
    // 10.
    case 0200: put_fmt(out, "\x1b[%d;%dH", a[2] + 1, a[3] + 1); break;
    case 0201:
    case 0217: put_fmt(out, "\x1b[%d;%dH", a[0] + 1, a[1] + 1); break;
    case 0202: put_fmt(out, "\x1b[J"); break;
    case 0203: put_fmt(out, "\x1b[K"); break;
    case 0204: put_fmt(out, "\x1b[X"); break;
    // Erases the character under the cursor without moving it.
    case 0207: put_fmt(out, "\r\n\x1b[K"); break;
    case 0211: put_byte(out, 8); break;
    case 0212: put_byte(out, 10); break;
    case 0213: put_byte(out, 13); break;
    case 0214: {
        // The position must include what the server sent before asking: show it first.
        flush_output(sd, out);
        int x = 0, y = 0;
        // A seat that cannot tell the position is reported as the top left corner.
        if (!seat_get_cursor_position(sd->seat, &x, &y))
            x = y = 0;
        // The reply is the quote byte 034, then 020, the row and the column. It goes through
        // sd_write because supdup_send would double the 034.
        unsigned char b[4] = {034, 020, static_cast<unsigned char>(y),
                              static_cast<unsigned char>(x)};
        sd_write(sd, b, 4);
        break;
    }
    case 0215: put_byte(out, a[0]); break;
    case 0216: put_fmt(out, "\x1b[C"); break;
    case 0220: put_fmt(out, "\x1b[2J\x1b[H"); break;
    case 0221: put_byte(out, 7); break;
    case 0223: put_fmt(out, "\x1b[%dL", a[0]); break;
    case 0224: put_fmt(out, "\x1b[%dM", a[0]); break;
    case 0225: put_fmt(out, "\x1b[%d@", a[0]); break;
    case 0226: put_fmt(out, "\x1b[%dP", a[0]); break;
    default: break;
    }
}

// Sends the location text behind the two command bytes 0300 and 0302. supdup_send would strip
// their high bits, 0300 becoming 0100, so this too uses sd_write.
void send_location(Supdup *sd)
{
    StrbufPtr b(strbuf_new());
    put_byte(b.get(), 0300);
    put_byte(b.get(), 0302);
    put_cstring(b.get(), conf_get_str(sd->conf, CONF_SUPDUPLocation));
    sd_write(sd, b->s, b->len);
    sd->location_sent = true;
}

// Runs each byte through the states. In the greeting, bytes are copied to the terminal until 0210
// ends it. After that, bytes below 0200 are characters and higher ones are display codes, whose
// arguments are collected before execute_code runs. Example: 0217, 5, 10 moves the cursor to row
// 6, column 11.
void supdup_receive_data(Supdup *sd, const unsigned char *data, size_t len)
{
    StrbufPtr out(strbuf_new());
    for (size_t i = 0; i < len; i++) {
        unsigned char c = data[i];
        if (sd->state == 0) {
            // The end marker itself is not shown.
            if (c == 0210) {
                sd->state = 1;
                sd->td_state = 0;
            } else {
                put_byte(out.get(), c);
            }
        } else {
            if (sd->td_state == 0) {
                if (c < 0200) {
                    // Goes to the same buffer as the escape sequences, which keeps text and cursor
                    // movements in the order received.
                    sd->print_char(out.get(), c);
                } else if (c <= 0230 && c != 0205 && c != 0206 && c != 0222) {
                    sd->td_code = c;
                    sd->td_argn = 0;
                    switch (c) {
                    case 0200: sd->td_argcount = 4; break;
                    case 0201: case 0217: sd->td_argcount = 2; break;
                    case 0215: case 0223: case 0224: case 0225: case 0226:
                        sd->td_argcount = 1;
                        break;
                    default: sd->td_argcount = 0; break;
                    }
                    // A code without arguments runs at once; otherwise the following bytes are
                    // taken as arguments, whatever their value.
                    if (sd->td_argcount == 0)
                        execute_code(sd, out.get());
                    else
                        sd->td_state = 1;
                }
            } else if (sd->td_argn >= 4) {
                sd->td_state = 0;
            } else {
                sd->td_args[sd->td_argn++] = c;
                // The last argument has arrived: run the code and go back to reading characters.
                if (sd->td_argn == sd->td_argcount) {
                    execute_code(sd, out.get());
                    sd->td_state = 0;
                }
            }
            // Reached for bytes after the greeting, so the location goes out once, after the first
            // byte that follows 0210.
            if (!sd->location_sent)
                send_location(sd);
        }
        // Passing output on in pieces keeps the buffer small on a long block and lets the backlog
        // check act in between.
        if (out->len >= 4096)
            flush_output(sd, out.get());
    }
    flush_output(sd, out.get());
}

// Plug.

void sd_log(Plug *p, Socket *s, int type, SockAddr *addr, int port, const char *text, int code)
{
    Supdup *sd = VT_CONTAINER_OF(p, Supdup, plug);
    backend_socket_log(sd->seat, sd->logctx, s, type, addr, port, text, code, sd->conf,
                       sd->session_started);
    if (type == PLUG_LOG_CONNECTED) {
        // Set before the line discipline is told, because supdup_sendok returns this flag.
        sd->session_started = true;
        if (sd->ldisc)
            ldisc_check_sendok(sd->ldisc);
        seat_set_trust_status(sd->seat, false);
    }
}

// The socket is closed and cleared before the seat hears of it. A text marks the close as an
// error, which supdup_exitcode later reports as INT_MAX.
void sd_closing(Plug *p, int type, const char *text)
{
    Supdup *sd = VT_CONTAINER_OF(p, Supdup, plug);
    bool was_open = sd->s != nullptr;
    if (was_open) {
        sk_close(sd->s);
        sd->s = nullptr;
        if (text)
            sd->closed_on_error = true;
    }
    backend_closing_report(sd->seat, sd->logctx, was_open, type, text);
}

void sd_receive(Plug *p, int, const char *data, size_t len)
{
    supdup_receive_data(VT_CONTAINER_OF(p, Supdup, plug),
                        reinterpret_cast<const unsigned char *>(data), len);
}

void sd_sent(Plug *p, size_t bufsize)
{
    Supdup *sd = VT_CONTAINER_OF(p, Supdup, plug);
    sd->bufsize = bufsize;
    seat_sent(sd->seat, bufsize);
}

const PlugVtable supdup_plugvt = {
    .log = sd_log,
    .closing = sd_closing,
    .receive = sd_receive,
    .sent = sd_sent,
};

char *sd_description(Interactor *itr)
{
    return str_dup(VT_CONTAINER_OF(itr, Supdup, interactor)->description);
}
LogPolicy *sd_logpolicy(Interactor *itr)
{
    return log_get_policy(VT_CONTAINER_OF(itr, Supdup, interactor)->logctx);
}
Seat *sd_get_seat(Interactor *itr) { return VT_CONTAINER_OF(itr, Supdup, interactor)->seat; }
// May install a temporary seat, which supdup_free has to release.
void sd_set_seat(Interactor *itr, Seat *seat) { VT_CONTAINER_OF(itr, Supdup, interactor)->seat = seat; }

const InteractorVtable supdup_interactorvt = {
    .description = sd_description,
    .logpolicy = sd_logpolicy,
    .get_seat = sd_get_seat,
    .set_seat = sd_set_seat,
};

// Back end.

Supdup *sd_of(Backend *be) { return VT_CONTAINER_OF(be, Supdup, backend); }

// Also runs when supdup_init fails to connect. The pinger does not exist yet at that point, and
// pinger_free accepts null.
void supdup_free(Backend *be)
{
    Supdup *sd = sd_of(be);
    if (is_tempseat(sd->seat))
        tempseat_free(sd->seat);
    if (sd->s)
        sk_close(sd->s);
    pinger_free(sd->pinger);
    conf_destroy(sd->conf);
    mem_free(sd->description);
    mem_free(sd);
}

// Packs a 36-bit word as six bytes of six bits, the highest first. The value 79 becomes 0, 0, 0,
// 0, 1, 15, since 79 is 1 * 64 + 15.
void put_word36(strbuf *out, uint64_t w)
{
    for (int shift = 30; shift >= 0; shift -= 6)
        put_byte(out, static_cast<unsigned char>((w >> shift) & 077));
}

// Sets up the state, connects, then sends the terminal description as the first data to the
// server. The port defaults to 95. If the connection fails, the state is freed and the error text
// returned.
char *supdup_init(const BackendVtable *vt, Seat *seat, Backend **out, LogContext *logctx,
                  Conf *conf, const char *host, int port, char **canonical_host, bool nodelay,
                  bool keepalive)
{
    if (port < 0)
        port = 95;
    Supdup *sd = mem_new_array<Supdup>(1);
    *sd = Supdup{};
    sd->plug.vt = &supdup_plugvt;
    sd->backend.vt = vt;
    sd->interactor.vt = &supdup_interactorvt;
    sd->seat = seat;
    sd->logctx = logctx;
    sd->conf = conf_copy(conf);
    sd->term_width = conf_get_int(conf, CONF_TermWidth);
    sd->term_height = conf_get_int(conf, CONF_TermHeight);
    sd->description = connection_description(vt, host, port);
    int charset = conf_get_int(conf, CONF_SUPDUPCharset);
    sd->print_char = charset == 1 ? print_its : charset == 2 ? print_waits : print_ascii;
    *out = &sd->backend;

    // The lookup is logged here in this back end's own wording, so the call below passes a null
    // reason and name_lookup gets no log.
    int family = conf_get_int(conf, CONF_AddressFamily);
    char *msg = str_printf("Looking up host \"%s\"%s", host,
                           family == 1 ? " (IPv4)" : family == 2 ? " (IPv6)" : "");
    log_event(logctx, msg);
    mem_free(msg);
    if (char *err = backend_open_connection(host, port, sd->conf, logctx, nullptr, false, true,
                                            nodelay, keepalive, &sd->plug, &sd->interactor,
                                            &sd->s)) {
        supdup_free(&sd->backend);
        *out = nullptr;
        return err;
    }

    // Created after the connection opened, so the failure path above has no timer to stop.
    sd->pinger = pinger_new(sd->conf, &sd->backend);
    seat_update_specials_menu(seat);
    *canonical_host = backend_reported_host(sd->conf, host);

    sd->ttyopt = SUPDUP_TTYOPT_BASE;
    if (conf_get_bool(conf, CONF_SUPDUPMoreProcessing))
        sd->ttyopt |= 0x20000;
    if (conf_get_bool(conf, CONF_SUPDUPScrolling))
        sd->ttyopt |= 0x1000000;
    if (charset != 0)
        sd->ttyopt |= 0x30000000;
    sd->tcmxv = static_cast<uint64_t>(sd->term_height);
    // One less than the width: an 80-column terminal sends 79. The height is sent unchanged.
    sd->tcmxh = static_cast<uint64_t>(sd->term_width - 1);

    StrbufPtr words(strbuf_new());
    // The upper 18 bits hold minus five, the number of words that follow. Adding or removing a
    // word below means changing this value too.
    put_word36(words.get(), 0xFFFEC0000ull);
    put_word36(words.get(), 7);
    put_word36(words.get(), sd->ttyopt);
    put_word36(words.get(), sd->tcmxv);
    put_word36(words.get(), sd->tcmxh);
    put_word36(words.get(), 1);
    sd_write(sd, words->s, words->len);

    sd->state = 0;
    // Switches the terminal to UTF-8, which the ITS and WAITS characters are written in.
    size_t backlog = seat_output(seat, false, "\x1b%G", 3);
    backend_throttle(sd->s, backlog);
    return nullptr;
}

void supdup_reconfig(Backend *, Conf *) {}

// Sends typed data as 7-bit bytes. 034 introduces commands in SUPDUP, so a typed 034 is sent twice
// to stand for itself.
void supdup_send(Backend *be, const char *data, size_t len)
{
    Supdup *sd = sd_of(be);
    if (!sd->s)
        return;
    // Batched, but byte for byte what single writes would give.
    StrbufPtr out(strbuf_new());
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == 034)
            put_byte(out.get(), 034);
        put_byte(out.get(), c & 0x7F);
    }
    sd_write(sd, out->s, out->len);
}

size_t supdup_sendbuffer(Backend *be) { return sd_of(be)->bufsize; }

// Stores the size without telling the server, which got its values in the description words at the
// start.
void supdup_size(Backend *be, int width, int height)
{
    Supdup *sd = sd_of(be);
    sd->term_width = width;
    sd->term_height = height;
}

void supdup_special(Backend *, int, int) {}
const SessionSpecial *supdup_get_specials(Backend *) { return nullptr; }
bool supdup_connected(Backend *be) { return sd_of(be)->s != nullptr; }

// Gives -1 while connected; afterwards closed_on_error decides between INT_MAX and 0.
int supdup_exitcode(Backend *be)
{
    Supdup *sd = sd_of(be);
    if (sd->s)
        return -1;
    return sd->closed_on_error ? INT_MAX : 0;
}

// Stays true after a close; supdup_send then drops the input because the socket is gone.
bool supdup_sendok(Backend *be) { return sd_of(be)->session_started; }
bool supdup_ldisc_option_state(Backend *, int) { return false; }
void supdup_provide_ldisc(Backend *be, Ldisc *ldisc) { sd_of(be)->ldisc = ldisc; }
void supdup_unthrottle(Backend *be, size_t backlog) { backend_throttle(sd_of(be)->s, backlog); }
int supdup_cfg_info(Backend *) { return 0; }

}  // namespace

const BackendVtable supdup_backend = {
    .init = supdup_init,
    .free = supdup_free,
    .reconfig = supdup_reconfig,
    .send = supdup_send,
    .sendbuffer = supdup_sendbuffer,
    .size = supdup_size,
    .special = supdup_special,
    .get_specials = supdup_get_specials,
    .connected = supdup_connected,
    .exitcode = supdup_exitcode,
    .sendok = supdup_sendok,
    .ldisc_option_state = supdup_ldisc_option_state,
    .provide_ldisc = supdup_provide_ldisc,
    .unthrottle = supdup_unthrottle,
    .cfg_info = supdup_cfg_info,
    BACKEND_INFO_DATA(backend_info_supdup),
};
