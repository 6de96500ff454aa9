// The Telnet back end: option negotiation, subnegotiation answers, escaping of outgoing data
// and the receive machine that strips the protocol from incoming data.
#include "backends/telnet.h"

#include <climits>
#include <cstring>

#include "backends/backend_common.h"
#include "backends/pinger.h"
#include "ldisc/ldisc.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "proxy/interactor.h"
#include "proxy/network.h"
#include "settings/settings_conf.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tempseat.h"

namespace {

// Negotiation state of one row of telnet_options. REQUESTED means our offer is out and unanswered,
// so the peer's agreement needs no reply; INACTIVE means off, though a proposal from the peer is
// still accepted.
enum : int {
    TELOPT_REQUESTED = 0,
    TELOPT_ACTIVE = 1,
    TELOPT_INACTIVE = 2,
    // Entered when the rival environment option comes into use, and never left: a later proposal
    // from the peer gets a refusal instead of an agreement.
    TELOPT_REALLY_INACTIVE = 3,
};

// States of the receive machine, kept in Telnet::state so that a command split across two network
// reads resumes where it stopped. SEENWILL to SEENDONT must stay consecutive and in this order,
// because telnet_receive_data subtracts SEENWILL to index its command table.
enum : int {
    TOP_LEVEL = 0,
    SEENIAC = 1,
    SEENWILL = 2,
    SEENWONT = 3,
    SEENDO = 4,
    SEENDONT = 5,
    SEENSB = 6,
    SUBNEGOT = 7,
    SUBNEG_IAC = 8,
    SEENCR = 9,
};

// One direction of one option. Options that either side can enable, such as SGA and BINARY, take
// two rows with the same code, told apart by ack and nak: DO/DONT answers what we do, WILL/WONT
// tells what the peer does.
struct TelnetOption {
    int index;
    unsigned char option;
    unsigned char send, nsend;  // our offer and our refusal
    unsigned char ack, nak;     // the peer's positive and negative answer
    // Starting state when passive mode is off; passive mode sets all rows to TELOPT_INACTIVE
    // instead.
    int initial;
};

// These values index both telnet_options and Telnet::opt_states.
enum : int {
    O_NAWS = 0,
    O_TSPEED = 1,
    O_TTYPE = 2,
    O_OENV = 3,
    O_NENV = 4,
    O_ECHO = 5,
    O_WE_SGA = 6,
    O_THEY_SGA = 7,
    O_WE_BIN = 8,
    O_THEY_BIN = 9,
    N_OPTIONS = 10,
};

// Rows must stay in the order of the O_ values, since option_side_effects and activate_option look
// them up by position. OLD_ENVIRON starts inactive because it is offered only once NEW_ENVIRON has
// been refused; the BINARY rows start inactive, so binary mode comes only at the peer's proposal.
const TelnetOption telnet_options[N_OPTIONS] = {
    {O_NAWS, TELOPT_NAWS, TN_WILL, TN_WONT, TN_DO, TN_DONT, TELOPT_REQUESTED},
    {O_TSPEED, TELOPT_TSPEED, TN_WILL, TN_WONT, TN_DO, TN_DONT, TELOPT_REQUESTED},
    {O_TTYPE, TELOPT_TTYPE, TN_WILL, TN_WONT, TN_DO, TN_DONT, TELOPT_REQUESTED},
    {O_OENV, TELOPT_OLD_ENVIRON, TN_WILL, TN_WONT, TN_DO, TN_DONT, TELOPT_INACTIVE},
    {O_NENV, TELOPT_NEW_ENVIRON, TN_WILL, TN_WONT, TN_DO, TN_DONT, TELOPT_REQUESTED},
    {O_ECHO, TELOPT_ECHO, TN_DO, TN_DONT, TN_WILL, TN_WONT, TELOPT_REQUESTED},
    {O_WE_SGA, TELOPT_SGA, TN_WILL, TN_WONT, TN_DO, TN_DONT, TELOPT_REQUESTED},
    {O_THEY_SGA, TELOPT_SGA, TN_DO, TN_DONT, TN_WILL, TN_WONT, TELOPT_REQUESTED},
    {O_WE_BIN, TELOPT_BINARY, TN_WILL, TN_WONT, TN_DO, TN_DONT, TELOPT_INACTIVE},
    {O_THEY_BIN, TELOPT_BINARY, TN_DO, TN_DONT, TN_WILL, TN_WONT, TELOPT_INACTIVE},
};

// Menu of commands the user can send; each named entry has its case in telnet_special. A null name
// marks a separator, or with SS_EXITMENU the end of the list.
const SessionSpecial telnet_specials[] = {
    {"Are You There", SS_AYT, 0},
    {"Break", SS_BRK, 0},
    {"Synch", SS_SYNCH, 0},
    {"Erase Character", SS_EC, 0},
    {"Erase Line", SS_EL, 0},
    {"Go Ahead", SS_GA, 0},
    {"No Operation", SS_NOP, 0},
    {nullptr, SS_SEP, 0},
    {"Abort Process", SS_ABORT, 0},
    {"Abort Output", SS_AO, 0},
    {"Interrupt Process", SS_IP, 0},
    {"Suspend Process", SS_SUSP, 0},
    {nullptr, SS_SEP, 0},
    {"End Of Record", SS_EOR, 0},
    {"End Of File", SS_EOF, 0},
    {nullptr, SS_EXITMENU, 0},
};

// State of one connection. The plug, backend and interactor members are embedded so that callbacks
// handed a pointer to one of them can get back to the whole structure with VT_CONTAINER_OF.
struct Telnet {
    // Null once the connection has closed; the sending methods test it and then do nothing.
    Socket *s;
    bool session_started;
    bool closed_on_error;
    Seat *seat;
    LogContext *logctx;
    Ldisc *ldisc;
    // Remembered even while NAWS is off, so that the size can be sent as soon as the option
    // becomes active.
    int term_width, term_height;
    char *description;
    int opt_states[N_OPTIONS];
    // Whether the local side echoes and edits lines. Both start true; the server's ECHO turns off
    // the first and its SGA the second.
    bool echoing, editing;
    // False only in passive mode, until the first option changes state and our own offers go out.
    bool activated;
    // Outgoing backlog in bytes, including whatever waits in held.
    size_t bufsize;
    // Set by urgent data: ordinary incoming bytes are discarded until a DM arrives.
    bool in_synch;
    // A Synch whose urgent DM waits until nothing is queued before it, and what was written
    // after that Synch, sent behind the DM.
    bool synch_pending;
    // Filled only while synch_pending is set, and emptied by tn_send_dm.
    strbuf *held;
    int sb_opt;
    // Body of the subnegotiation being received, without the option byte, which goes to sb_opt,
    // and with doubled IACs already reduced to one.
    strbuf *sb_buf;
    int state;
    Conf *conf;
    Pinger *pinger;
    Plug plug;
    Backend backend;
    Interactor interactor;
};

void logf(Telnet *tn, const char *fmt, ...) VT_PRINTF_LIKE(2, 3);
void logf(Telnet *tn, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = str_vprintf(fmt, ap);
    va_end(ap);
    log_event(tn->logctx, msg);
    mem_free(msg);
}

const char *command_name(int cmd)
{
    switch (cmd) {
    case TN_WILL: return "WILL";
    case TN_WONT: return "WONT";
    case TN_DO: return "DO";
    case TN_DONT: return "DONT";
    default: return "<?" "?>";
    }
}

// Outgoing protocol and session bytes pass through here, so that nothing overtakes a waiting
// Synch. While one is pending, the bytes go to held and are added to bufsize, which keeps
// telnet_sendbuffer honest about the backlog.
void tn_write(Telnet *tn, const void *data, size_t len)
{
    if (!tn->s)
        return;
    if (tn->synch_pending) {
        put_data(&tn->held->sink, data, len);
        tn->bufsize += len;
        return;
    }
    tn->bufsize = sk_write(tn->s, data, len);
}

// An urgent write drops the socket's queued data, so the DM of a Synch goes only once the IAC
// before it has left the queue.
void tn_send_dm(Telnet *tn)
{
    // Cleared first, as from here on writes may go straight to the socket again.
    tn->synch_pending = false;
    unsigned char dm = TN_DM;
    tn->bufsize = sk_write_oob(tn->s, &dm, 1);
    // Held bytes were written after the Synch, so they must follow the DM; sent before it, they
    // would fall in the part of the stream that the peer discards.
    if (tn->held->len) {
        tn->bufsize = sk_write(tn->s, tn->held->s, tn->held->len);
        strbuf_truncate(tn->held, 0);
    }
}

// Sends a three-byte command, for example FF FB 1F for WILL NAWS. It leaves opt_states alone: the
// caller records the new state.
void send_opt(Telnet *tn, int cmd, int option)
{
    unsigned char b[3] = {TN_IAC, static_cast<unsigned char>(cmd),
                          static_cast<unsigned char>(option)};
    tn_write(tn, b, 3);
    logf(tn, "client negotiation: %s %s", command_name(cmd), telnet_option_name(option));
}

// Appends text to a subnegotiation with IAC doubled, so that the framing holds.
void put_sb_text(strbuf *out, const char *text)
{
    for (const char *p = text; *p; p++) {
        put_byte(out, static_cast<unsigned char>(*p));
        if (static_cast<unsigned char>(*p) == TN_IAC)
            put_byte(out, TN_IAC);
    }
}

// Declared early because activate_option reports the window size as soon as NAWS is agreed.
void telnet_size(Backend *be, int width, int height);

// Runs after each change of an option's state. The caller must have stored the new state already,
// or the passive-mode loop below could offer again an option that has just been agreed.
void option_side_effects(Telnet *tn, const TelnetOption *o, bool enabled)
{
    if (o->index == O_ECHO)
        tn->echoing = !enabled;
    else if (o->index == O_THEY_SGA)
        tn->editing = !enabled;
    // The line discipline reads echoing and editing through telnet_ldisc_option_state, so it is
    // told only after they have changed.
    if (tn->ldisc)
        ldisc_update_echo_edit(tn->ldisc);

    // Passive mode: the server spoke first, so now we make our own offers.
    if (!tn->activated) {
        for (int i : {O_ECHO, O_WE_SGA, O_THEY_SGA}) {
            if (tn->opt_states[i] == TELOPT_INACTIVE) {
                tn->opt_states[i] = TELOPT_REQUESTED;
                send_opt(tn, telnet_options[i].send, telnet_options[i].option);
            }
        }
        // Makes the batch of offers happen once per connection.
        tn->activated = true;
    }
}

// Called once the option's state is TELOPT_ACTIVE; telnet_size checks that state and would
// otherwise send nothing.
void activate_option(Telnet *tn, const TelnetOption *o)
{
    if (o->index == O_NAWS)
        telnet_size(&tn->backend, tn->term_width, tn->term_height);
    if (o->index == O_OENV || o->index == O_NENV) {
        // Only one of the two environment options may be in use.
        int other = o->index == O_OENV ? O_NENV : O_OENV;
        // Our earlier offer or agreement has to be withdrawn. If OLD_ENVIRON is on offer and the
        // server then sends DO NEW_ENVIRON, we send WONT OLD_ENVIRON, and a late DO for the old
        // option is refused as well.
        if (tn->opt_states[other] == TELOPT_REQUESTED || tn->opt_states[other] == TELOPT_ACTIVE)
            send_opt(tn, telnet_options[other].nsend, telnet_options[other].option);
        tn->opt_states[other] = TELOPT_REALLY_INACTIVE;
    }
    option_side_effects(tn, o, true);
}

void refused_option(Telnet *tn, const TelnetOption *o)
{
    // Falls back to the older environment option when the server turns down the newer: DONT
    // NEW_ENVIRON is followed by our WILL OLD_ENVIRON. The state test prevents a second offer, and
    // any offer after the option was ruled out.
    if (o->index == O_NENV && tn->opt_states[O_OENV] == TELOPT_INACTIVE) {
        send_opt(tn, TN_WILL, TELOPT_OLD_ENVIRON);
        tn->opt_states[O_OENV] = TELOPT_REQUESTED;
    }
    option_side_effects(tn, o, false);
}

// Handles one WILL, WONT, DO or DONT from the server. A reply goes out only where the state
// changes at the peer's wish or a proposal is refused; answering a mere confirmation could make
// both sides acknowledge each other forever.
void process_command(Telnet *tn, int cmd, int option)
{
    logf(tn, "server negotiation: %s %s", command_name(cmd), telnet_option_name(option));

    const TelnetOption *o = nullptr;
    for (const TelnetOption &cand : telnet_options) {
        // The command must match as well as the code: DO SGA finds the O_WE_SGA row, WILL SGA the
        // O_THEY_SGA row.
        if (cand.option == option && (cand.ack == cmd || cand.nak == cmd)) {
            o = &cand;
            break;
        }
    }
    // Unknown options are refused, WILL with DONT and DO with WONT. WONT and DONT already describe
    // the state we are in, so they get no answer.
    if (!o) {
        if (cmd == TN_WILL)
            send_opt(tn, TN_DONT, option);
        else if (cmd == TN_DO)
            send_opt(tn, TN_WONT, option);
        return;
    }

    int &st = tn->opt_states[o->index];
    if (cmd == o->ack) {
        switch (st) {
        case TELOPT_REQUESTED:
            st = TELOPT_ACTIVE;
            activate_option(tn, o);
            break;
        case TELOPT_ACTIVE:
            break;
        case TELOPT_INACTIVE:
            st = TELOPT_ACTIVE;
            // The agreement goes out before activate_option, so that the peer sees WILL NAWS ahead
            // of the window size that follows it.
            send_opt(tn, o->send, option);
            activate_option(tn, o);
            break;
        case TELOPT_REALLY_INACTIVE:
            send_opt(tn, o->nsend, option);
            break;
        }
    } else {
        switch (st) {
        case TELOPT_REQUESTED:
            st = TELOPT_INACTIVE;
            refused_option(tn, o);
            break;
        case TELOPT_ACTIVE:
            st = TELOPT_INACTIVE;
            send_opt(tn, o->nsend, option);
            refused_option(tn, o);
            break;
        // Already off, so a refusal changes nothing and needs no reply.
        default:
            break;
        }
    }
}

// Answers a SEND request with the whole configured environment plus the user name; variable names
// listed in the request do not narrow the reply. For USER=bob under NEW_ENVIRON the frame is FF FA
// 27 00, 00 "USER", 01 "bob", FF F0.
void reply_environment(Telnet *tn, ptrlen request)
{
    const char *name = telnet_option_name(tn->sb_opt);
    logf(tn, "server subnegotiation: SB %s SEND", name);

    // Marker bytes placed before each name and each value. NEW_ENVIRON uses 0 and 1; for
    // OLD_ENVIRON some servers expect them swapped, so the setting gives the first guess and the
    // request may override it.
    unsigned char var = 0, value = 1;
    if (tn->sb_opt == TELOPT_OLD_ENVIRON) {
        if (!conf_get_bool(tn->conf, CONF_RFCEnviron)) {
            var = 1;
            value = 0;
        }
        const unsigned char *p = static_cast<const unsigned char *>(request.ptr);
        // Starts at 1 to skip the SEND byte. A marker in the request shows which numbering the
        // server uses, and the last one found wins: the request 01 00 "USER" selects 0 for names
        // and 1 for values.
        for (size_t i = 1; i < request.len; i++) {
            if (p[i] == 0) {
                var = 0;
                value = 1;
            } else if (p[i] == 1) {
                var = 1;
                value = 0;
            }
        }
    }

    StrbufPtr out(strbuf_new());
    StrbufPtr logtext(strbuf_new());
    put_byte(out.get(), TN_IAC);
    put_byte(out.get(), TN_SB);
    put_byte(out.get(), static_cast<unsigned char>(tn->sb_opt));
    put_byte(out.get(), 0);
    int nvars = 0;
    const char *subkey = nullptr;
    for (const char *val = conf_get_str_next_subkey(tn->conf, CONF_Environment, nullptr, &subkey);
         val; val = conf_get_str_next_subkey(tn->conf, CONF_Environment, subkey, &subkey)) {
        put_byte(out.get(), var);
        put_sb_text(out.get(), subkey);
        put_byte(out.get(), value);
        put_sb_text(out.get(), val);
        put_fmt(logtext.get(), "    %s=%s\n", subkey, val);
        nvars++;
    }
    // The returned string belongs to this method and is freed below; null means no user name is
    // sent.
    if (char *user = get_remote_username(tn->conf)) {
        put_byte(out.get(), var);
        put_sb_text(out.get(), "USER");
        put_byte(out.get(), value);
        put_sb_text(out.get(), user);
        put_fmt(logtext.get(), "    USER=%s\n", user);
        nvars++;
        mem_free(user);
    }
    put_byte(out.get(), TN_IAC);
    put_byte(out.get(), TN_SE);
    tn_write(tn, out->s, out->len);

    // The reply has gone out even with no variables, as a six-byte frame with an empty list.
    if (!nvars) {
        logf(tn, "client subnegotiation: SB %s IS <nothing>", name);
        return;
    }
    logf(tn, "client subnegotiation: SB %s IS:", name);
    // Cuts the text into lines in place, one log event each. Every entry was written with a
    // trailing newline, so strchr always finds one.
    for (char *line = logtext->s; *line;) {
        char *nl = std::strchr(line, '\n');
        *nl = '\0';
        log_event(tn->logctx, line);
        line = nl + 1;
    }
}

// TTYPE and TSPEED: "IS" and the text.
void reply_text(Telnet *tn, const char *what, const char *text)
{
    logf(tn, "server subnegotiation: SB %s SEND", what);
    StrbufPtr out(strbuf_new());
    put_byte(out.get(), TN_IAC);
    put_byte(out.get(), TN_SB);
    put_byte(out.get(), static_cast<unsigned char>(tn->sb_opt));
    put_byte(out.get(), 0);
    put_sb_text(out.get(), text);
    put_byte(out.get(), TN_IAC);
    put_byte(out.get(), TN_SE);
    tn_write(tn, out->s, out->len);
    logf(tn, "client subnegotiation: SB %s IS %s", what, text);
}

// Runs when IAC SE closes a subnegotiation. Terminal type and speed are answered only if the body
// is exactly the single byte 1, SEND; other options are ignored.
void process_subneg(Telnet *tn)
{
    ptrlen req = ptrlen_of(tn->sb_buf);
    const unsigned char *p = static_cast<const unsigned char *>(req.ptr);
    bool is_send = req.len == 1 && p[0] == 1;
    switch (tn->sb_opt) {
    case TELOPT_TTYPE:
        if (is_send) {
            // Upper-cased in a copy, which leaves the stored setting as it is: "xterm" is sent as
            // "XTERM".
            char *type = str_dup(conf_get_str(tn->conf, CONF_TerminalType));
            for (char *c = type; *c; c++) {
                if (*c >= 'a' && *c <= 'z')
                    *c = static_cast<char>(*c - 'a' + 'A');
            }
            reply_text(tn, "TTYPE", type);
            mem_free(type);
        } else {
            log_event(tn->logctx, "server subnegotiation: SB TTYPE <something weird>\r\n");
        }
        break;
    case TELOPT_TSPEED:
        if (is_send)
            reply_text(tn, "TSPEED", conf_get_str(tn->conf, CONF_TerminalSpeed));
        else
            log_event(tn->logctx, "server subnegotiation: SB TSPEED <something weird>");
        break;
    case TELOPT_OLD_ENVIRON:
    case TELOPT_NEW_ENVIRON:
        // Unlike the two options above, an environment request may carry further bytes after SEND,
        // so only the first is tested.
        if (req.len >= 1 && p[0] == 1)
            reply_environment(tn, req);
        break;
    default:
        break;
    }
}

// Bytes beyond TELNET_SB_MAX are dropped so that a peer cannot grow the buffer without end;
// parsing still runs on to IAC SE, and the shortened body is then processed.
void sb_append(Telnet *tn, unsigned char c)
{
    if (tn->sb_buf->len < TELNET_SB_MAX)
        put_byte(tn->sb_buf, c);
}

// Passes the decoded bytes to the seat and reports the seat's backlog, so that reading from the
// socket can be slowed down. The emptied buffer is reused by the receive loop.
void flush_output(Telnet *tn, strbuf *out)
{
    if (!out->len)
        return;
    size_t backlog = seat_output(tn->seat, false, out->s, out->len);
    strbuf_truncate(out, 0);
    backend_throttle(tn->s, backlog);
}

void telnet_receive_data(Telnet *tn, const unsigned char *data, size_t len)
{
    StrbufPtr out(strbuf_new());
    for (size_t i = 0; i < len; i++) {
        unsigned char c = data[i];
        switch (tn->state) {
        case TOP_LEVEL:
        case SEENCR:
            // Tested before in_synch, because commands still have to be obeyed while ordinary data
            // is being skipped.
            if (c == TN_IAC) {
                tn->state = SEENIAC;
            } else if (tn->state == SEENCR && c == 0) {
                tn->state = TOP_LEVEL;
            } else if (tn->in_synch) {
                // A DM without an IAC directly before it ends the skipping too; otherwise output
                // would stay suppressed until a later IAC DM.
                if (c == TN_DM)
                    tn->in_synch = false;
                tn->state = TOP_LEVEL;
            } else {
                put_byte(out.get(), c);
                if (out->len >= 4096)
                    flush_output(tn, out.get());
                // Outside binary mode a bare carriage return arrives as CR NUL, and SEENCR drops
                // that NUL: "a" CR NUL "b" becomes "a" CR "b". CR LF passes through whole.
                tn->state = c == '\r' && tn->opt_states[O_THEY_BIN] != TELOPT_ACTIVE ? SEENCR
                                                                                      : TOP_LEVEL;
            }
            break;
        case SEENIAC:
            // The default for commands not listed below, which are thereby swallowed without
            // effect.
            tn->state = TOP_LEVEL;
            if (c == TN_WILL)
                tn->state = SEENWILL;
            else if (c == TN_WONT)
                tn->state = SEENWONT;
            else if (c == TN_DO)
                tn->state = SEENDO;
            else if (c == TN_DONT)
                tn->state = SEENDONT;
            else if (c == TN_SB)
                tn->state = SEENSB;
            else if (c == TN_DM)
                tn->in_synch = false;
            else if (c == TN_IAC) {
                // A doubled IAC stands for one data byte of value 255.
                put_byte(out.get(), c);
                if (out->len >= 4096)
                    flush_output(tn, out.get());
            }
            break;
        case SEENWILL:
        case SEENWONT:
        case SEENDO:
        case SEENDONT: {
            static const unsigned char cmds[] = {TN_WILL, TN_WONT, TN_DO, TN_DONT};
            // For example, SEENDO is 4 and SEENWILL is 2, so entry 2 gives TN_DO.
            int cmd = cmds[tn->state - SEENWILL];
            tn->state = TOP_LEVEL;
            process_command(tn, cmd, c);
            break;
        }
        case SEENSB:
            tn->sb_opt = c;
            strbuf_truncate(tn->sb_buf, 0);
            tn->state = SUBNEGOT;
            break;
        case SUBNEGOT:
            if (c == TN_IAC)
                tn->state = SUBNEG_IAC;
            else
                sb_append(tn, c);
            break;
        case SUBNEG_IAC:
            if (c == TN_SE) {
                tn->state = TOP_LEVEL;
                process_subneg(tn);
            } else {
                // FF FF yields a single FF in the body. Any other byte after IAC is stored without
                // the IAC, and the subnegotiation stays open.
                sb_append(tn, c);
                tn->state = SUBNEGOT;
            }
            break;
        }
    }
    flush_output(tn, out.get());
}

// Plug.

void tn_log(Plug *p, Socket *s, int type, SockAddr *addr, int port, const char *text, int code)
{
    Telnet *tn = VT_CONTAINER_OF(p, Telnet, plug);
    backend_socket_log(tn->seat, tn->logctx, s, type, addr, port, text, code, tn->conf,
                       tn->session_started);
    if (type == PLUG_LOG_CONNECTED) {
        // Set before the line discipline is notified, since telnet_sendok answers from this flag.
        tn->session_started = true;
        if (tn->ldisc)
            ldisc_check_sendok(tn->ldisc);
        seat_set_trust_status(tn->seat, false);
    }
}

// Clearing the socket pointer makes later sends do nothing and lets telnet_exitcode report an end.
// Error text on an open connection is remembered, so that the exit code becomes INT_MAX and not 0.
void tn_closing(Plug *p, int type, const char *text)
{
    Telnet *tn = VT_CONTAINER_OF(p, Telnet, plug);
    bool was_open = tn->s != nullptr;
    if (was_open) {
        sk_close(tn->s);
        tn->s = nullptr;
        if (text)
            tn->closed_on_error = true;
    }
    backend_closing_report(tn->seat, tn->logctx, was_open, type, text);
}

void tn_receive(Plug *p, int urgent, const char *data, size_t len)
{
    Telnet *tn = VT_CONTAINER_OF(p, Telnet, plug);
    if (urgent)
        tn->in_synch = true;
    telnet_receive_data(tn, reinterpret_cast<const unsigned char *>(data), len);
}

// Called as the socket's queue drains. With a Synch waiting, an empty queue means its IAC has gone
// and the DM may follow; otherwise the held bytes are added, so 100 queued and 5 held are reported
// as 105.
void tn_sent(Plug *p, size_t bufsize)
{
    Telnet *tn = VT_CONTAINER_OF(p, Telnet, plug);
    tn->bufsize = bufsize;
    if (tn->synch_pending && tn->s) {
        if (bufsize == 0)
            tn_send_dm(tn);
        else
            tn->bufsize += tn->held->len;
    }
    seat_sent(tn->seat, tn->bufsize);
}

const PlugVtable telnet_plugvt = {
    .log = tn_log,
    .closing = tn_closing,
    .receive = tn_receive,
    .sent = tn_sent,
};

// Interactor.

char *tn_description(Interactor *itr)
{
    return str_dup(VT_CONTAINER_OF(itr, Telnet, interactor)->description);
}
LogPolicy *tn_logpolicy(Interactor *itr)
{
    return log_get_policy(VT_CONTAINER_OF(itr, Telnet, interactor)->logctx);
}
Seat *tn_get_seat(Interactor *itr) { return VT_CONTAINER_OF(itr, Telnet, interactor)->seat; }
void tn_set_seat(Interactor *itr, Seat *seat) { VT_CONTAINER_OF(itr, Telnet, interactor)->seat = seat; }

const InteractorVtable telnet_interactorvt = {
    .description = tn_description,
    .logpolicy = tn_logpolicy,
    .get_seat = tn_get_seat,
    .set_seat = tn_set_seat,
};

// Back end.

Telnet *tn_of(Backend *be) { return VT_CONTAINER_OF(be, Telnet, backend); }
// Declared early for the failure path of telnet_init.
void telnet_free(Backend *be);

// Builds the connection and returns null, or returns an error text after undoing everything and
// setting the out pointer to null. All fields that the socket's callbacks use are filled in before
// the connection is opened.
char *telnet_init(const BackendVtable *vt, Seat *seat, Backend **out, LogContext *logctx,
                  Conf *conf, const char *host, int port, char **canonical_host, bool nodelay,
                  bool keepalive)
{
    // A negative port means the caller chose none, so Telnet's standard port is used.
    if (port < 0)
        port = 23;
    Telnet *tn = mem_new_array<Telnet>(1);
    *tn = Telnet{};
    tn->plug.vt = &telnet_plugvt;
    tn->backend.vt = vt;
    tn->interactor.vt = &telnet_interactorvt;
    tn->seat = seat;
    tn->logctx = logctx;
    // A private copy, replaced by telnet_reconfig and released by telnet_free.
    tn->conf = conf_copy(conf);
    tn->echoing = tn->editing = true;
    tn->sb_buf = strbuf_new();
    tn->held = strbuf_new_secret();
    tn->term_width = conf_get_int(conf, CONF_TermWidth);
    tn->term_height = conf_get_int(conf, CONF_TermHeight);
    tn->description = connection_description(vt, host, port);
    tn->state = TOP_LEVEL;
    *out = &tn->backend;

    if (char *err = backend_open_connection(host, port, tn->conf, logctx, "Telnet connection",
                                            false, true, nodelay, keepalive, &tn->plug,
                                            &tn->interactor, &tn->s)) {
        telnet_free(&tn->backend);
        *out = nullptr;
        return err;
    }

    tn->pinger = pinger_new(tn->conf, &tn->backend);

    // In passive mode nothing is offered yet, and activated stays false until the server's first
    // accepted proposal. Otherwise the seven rows marked TELOPT_REQUESTED go out at once, 21 bytes
    // in all, and activated is set so that the batch is not repeated.
    if (conf_get_bool(tn->conf, CONF_PassiveTelnet)) {
        for (int &st : tn->opt_states)
            st = TELOPT_INACTIVE;
    } else {
        for (const TelnetOption &o : telnet_options) {
            tn->opt_states[o.index] = o.initial;
            if (o.initial == TELOPT_REQUESTED)
                send_opt(tn, o.send, o.option);
        }
        tn->activated = true;
    }

    tn->in_synch = false;
    seat_update_specials_menu(tn->seat);
    *canonical_host = backend_reported_host(tn->conf, host);
    return nullptr;
}

void telnet_free(Backend *be)
{
    Telnet *tn = tn_of(be);
    // A temporary seat is released together with the back end; any other seat is left alone.
    if (is_tempseat(tn->seat))
        tempseat_free(tn->seat);
    strbuf_free(tn->sb_buf);
    strbuf_free(tn->held);
    if (tn->s)
        sk_close(tn->s);
    pinger_free(tn->pinger);
    conf_destroy(tn->conf);
    mem_free(tn->description);
    mem_free(tn);
}

void telnet_reconfig(Backend *be, Conf *conf)
{
    Telnet *tn = tn_of(be);
    // Must come before conf_destroy, because the pinger is given both the old and the new
    // settings.
    if (tn->pinger)
        pinger_reconfig(tn->pinger, tn->conf, conf);
    conf_destroy(tn->conf);
    tn->conf = conf_copy(conf);
}

// Escapes session data: runs of ordinary bytes are written unchanged, IAC is doubled, and outside
// binary mode CR becomes CR NUL. The bytes "a" CR FF thus go out as "a" CR NUL FF FF.
void telnet_send(Backend *be, const char *data, size_t len)
{
    Telnet *tn = tn_of(be);
    if (!tn->s)
        return;
    bool cr_nul = tn->opt_states[O_WE_BIN] != TELOPT_ACTIVE;
    const char *p = data, *end = data + len;
    while (p < end) {
        const char *q = p;
        while (q < end && static_cast<unsigned char>(*q) != TN_IAC && !(cr_nul && *q == '\r'))
            q++;
        if (q > p)
            tn_write(tn, p, static_cast<size_t>(q - p));
        if (q < end) {
            if (*q == '\r')
                tn_write(tn, "\r\0", 2);
            else
                tn_write(tn, "\xff\xff", 2);
            q++;
        }
        p = q;
    }
}

size_t telnet_sendbuffer(Backend *be) { return tn_of(be)->bufsize; }

// Stores the size in every case, but sends it only while connected and with NAWS active.
void telnet_size(Backend *be, int width, int height)
{
    Telnet *tn = tn_of(be);
    tn->term_width = width;
    tn->term_height = height;
    if (!tn->s || tn->opt_states[O_NAWS] != TELOPT_ACTIVE)
        return;
    // The longest frame is 13 bytes: 3 of header, 4 size bytes all doubled, and 2 to close.
    unsigned char b[16];
    size_t n = 0;
    b[n++] = TN_IAC;
    b[n++] = TN_SB;
    b[n++] = TELOPT_NAWS;
    // High byte first. 80 by 24 gives 0, 80, 0, 24; a width of 255 gives 0, 255, 255, the last
    // byte being the doubled IAC.
    for (int v : {width >> 8, width & 0xFF, height >> 8, height & 0xFF}) {
        b[n++] = static_cast<unsigned char>(v);
        if (b[n - 1] == TN_IAC)
            b[n++] = TN_IAC;
    }
    b[n++] = TN_IAC;
    b[n++] = TN_SE;
    tn_write(tn, b, n);
    logf(tn, "client subnegotiation: SB NAWS %d,%d", width, height);
}

// Sends IAC and one command byte; the cases that return early either write their own bytes or send
// nothing.
void telnet_special(Backend *be, int code, int)
{
    Telnet *tn = tn_of(be);
    if (!tn->s)
        return;
    unsigned char b[2] = {TN_IAC, 0};
    switch (code) {
    case SS_BRK: b[1] = TN_BREAK; break;
    case SS_EOF: b[1] = TN_EOF; break;
    case SS_NOP: b[1] = TN_NOP; break;
    case SS_PING:
        // A keepalive is skipped unless the server's SGA is active.
        if (tn->opt_states[O_THEY_SGA] != TELOPT_ACTIVE)
            return;
        b[1] = TN_NOP;
        break;
    case SS_AYT: b[1] = TN_AYT; break;
    case SS_EC: b[1] = TN_EC; break;
    case SS_EL: b[1] = TN_EL; break;
    case SS_GA: b[1] = TN_GA; break;
    case SS_ABORT: b[1] = TN_ABORT; break;
    case SS_AO: b[1] = TN_AO; break;
    case SS_IP: b[1] = TN_IP; break;
    case SS_SUSP: b[1] = TN_SUSP; break;
    case SS_EOR: b[1] = TN_EOR; break;
    case SS_SYNCH:
        // IAC as ordinary data, DM urgent; a Synch already waiting covers this one.
        if (tn->synch_pending)
            return;
        tn_write(tn, b, 1);
        // Zero means the IAC has already left the queue, so the DM can go now; otherwise tn_sent
        // sends it once the queue is empty.
        if (tn->bufsize == 0)
            tn_send_dm(tn);
        else
            tn->synch_pending = true;
        return;
    case SS_EOL:
        // In binary mode the line end is a bare CR, without the LF and without the NUL that
        // telnet_send would add.
        if (tn->opt_states[O_WE_BIN] == TELOPT_ACTIVE)
            tn_write(tn, "\r", 1);
        else
            tn_write(tn, "\r\n", 2);
        return;
    default:
        return;
    }
    tn_write(tn, b, 2);
}

const SessionSpecial *telnet_get_specials(Backend *) { return telnet_specials; }
bool telnet_connected(Backend *be) { return tn_of(be)->s != nullptr; }

// Gives -1 while the connection is open, INT_MAX after an error and 0 after an ordinary close.
int telnet_exitcode(Backend *be)
{
    Telnet *tn = tn_of(be);
    if (tn->s)
        return -1;
    return tn->closed_on_error ? INT_MAX : 0;
}

// Stays true after the connection closes; telnet_connected tells whether the socket is still
// there.
bool telnet_sendok(Backend *be) { return tn_of(be)->session_started; }

bool telnet_ldisc_option_state(Backend *be, int option)
{
    Telnet *tn = tn_of(be);
    if (option == 1)
        return tn->echoing;
    if (option == 0)
        return tn->editing;
    return false;
}

void telnet_provide_ldisc(Backend *be, Ldisc *ldisc) { tn_of(be)->ldisc = ldisc; }

void telnet_unthrottle(Backend *be, size_t backlog) { backend_throttle(tn_of(be)->s, backlog); }

int telnet_cfg_info(Backend *) { return 0; }

}  // namespace

// The only name this file exports: the rest sits in an unnamed namespace and is reached through
// these pointers.
const BackendVtable telnet_backend = {
    .init = telnet_init,
    .free = telnet_free,
    .reconfig = telnet_reconfig,
    .send = telnet_send,
    .sendbuffer = telnet_sendbuffer,
    .size = telnet_size,
    .special = telnet_special,
    .get_specials = telnet_get_specials,
    .connected = telnet_connected,
    .exitcode = telnet_exitcode,
    .sendok = telnet_sendok,
    .ldisc_option_state = telnet_ldisc_option_state,
    .provide_ldisc = telnet_provide_ldisc,
    .unthrottle = telnet_unthrottle,
    .cfg_info = telnet_cfg_info,
    BACKEND_INFO_DATA(backend_info_telnet),
};
