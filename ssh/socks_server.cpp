// The SOCKS server of a dynamic forwarding. Each call parses from the first unconsumed byte
// again, so a request split anywhere reads as the whole one does.
#include "ssh/socks_server.h"

#include <cstring>

#include "utils/marshal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Answers a SOCKS client's handshake until the target host and port are known. socks_input appends
// the client's bytes to the buffer and runs parse, which picks a step function by state; a step
// ends with WAIT, CLOSE or CONNECT, or moves the state on and has parse loop. consumed marks where
// the current stage begins and moves only when a stage is complete, so a step that runs short is
// repeated from the same bytes. socks_init must come before the first socks_input, and socks_clear
// releases the buffer and the host.
enum : unsigned char {
    SOCKS4_GRANTED = 90,
    SOCKS4_REJECTED = 91,
    SOCKS5_METHOD_NONE = 0,
    SOCKS5_NO_METHOD = 255,
    SOCKS5_SUCCEEDED = 0,
    SOCKS5_GENERAL_FAILURE = 1,
    SOCKS5_COMMAND_UNSUPPORTED = 7,
    SOCKS5_ATYP_UNSUPPORTED = 8,
    SOCKS_CMD_CONNECT = 1,
    SOCKS5_ATYP_IPV4 = 1,
    SOCKS5_ATYP_DOMAIN = 3,
    SOCKS5_ATYP_IPV6 = 4,
};

// Eight bytes in all: a zero byte, the code, then a port and an address that are both sent as
// zero.
void socks4_reply(strbuf *reply, unsigned char code)
{
    put_byte(reply, 0);
    put_byte(reply, code);
    put_uint16(reply, 0);
    put_uint32(reply, 0);
}

// Ten bytes in all. The fourth byte, 1, announces an IPv4 address, so the four zero address bytes
// and two zero port bytes fit it for success and failure alike.
void socks5_reply(strbuf *reply, unsigned char code)
{
    put_byte(reply, 5);
    put_byte(reply, code);
    put_byte(reply, 0);
    put_byte(reply, 1);
    put_uint32(reply, 0);
    put_uint16(reply, 0);
}

// The most significant byte comes first: 0x7F000001 gives 127.0.0.1. The result is a heap string
// that the caller owns.
char *ipv4_text(uint32_t a)
{
    return str_printf("%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Ends the negotiation and takes ownership of host. src.pos counts from the old consumed, so the
// sum is the offset of the first byte after the request, where the forwarded data starts.
SocksAction connect_to(SocksNegotiation *sn, const ByteSource &src, char *host, unsigned port)
{
    sn->consumed += src.pos;
    sn->state = SOCKS_NONE;
    mem_free(sn->host);
    sn->host = host;
    sn->port = static_cast<int>(port);
    return SocksAction::CONNECT;
}

// One step of the current state: WAIT, CLOSE, CONNECT, or (state changed) go on.
enum class Step { AGAIN, DONE };

Step socks4_request(SocksNegotiation *sn, ByteSource &src, strbuf *reply, SocksAction &out)
{
    unsigned char version = get_byte(&src), command = get_byte(&src);
    if (get_err(&src)) {
        out = SocksAction::WAIT;
        return Step::DONE;
    }
    // Two bytes are enough to refuse, so a command other than CONNECT is turned down without
    // waiting for its address.
    if (version != 4 || command != SOCKS_CMD_CONNECT) {
        socks4_reply(reply, SOCKS4_REJECTED);
        out = SocksAction::CLOSE;
        return Step::DONE;
    }
    unsigned port = get_uint16(&src);
    uint32_t addr = get_uint32(&src);
    get_cstring(&src);  // the user name
    // 0.0.0.x with x non-zero: a host name follows (SOCKS 4A).
    const char *name = addr >= 1 && addr <= 255 ? get_cstring(&src) : nullptr;
    // The reads above are tested together. Running out means the request is still arriving, and
    // nothing has been consumed yet; another error cannot be mended by more bytes and is refused
    // below.
    if (get_err(&src) == SOURCE_OUT_OF_DATA) {
        out = SocksAction::WAIT;
        return Step::DONE;
    }
    if (get_err(&src)) {
        socks4_reply(reply, SOCKS4_REJECTED);
        out = SocksAction::CLOSE;
        return Step::DONE;
    }
    socks4_reply(reply, SOCKS4_GRANTED);
    out = connect_to(sn, src, name ? str_dup(name) : ipv4_text(addr), port);
    return Step::DONE;
}

// Accepts only method 0. The greeting 05 02 00 02 offers two methods, is answered 05 00 and
// consumes four bytes; 05 01 02 is answered 05 FF and closed.
Step socks5_greeting(SocksNegotiation *sn, ByteSource &src, strbuf *reply, SocksAction &out)
{
    get_byte(&src);  // the version, not checked
    unsigned char count = get_byte(&src);
    ptrlen methods = get_data(&src, count);
    if (get_err(&src) == SOURCE_OUT_OF_DATA) {
        out = SocksAction::WAIT;
        return Step::DONE;
    }
    unsigned char method = !get_err(&src) && std::memchr(methods.ptr, SOCKS5_METHOD_NONE, methods.len)
                               ? SOCKS5_METHOD_NONE
                               : SOCKS5_NO_METHOD;
    put_byte(reply, 5);
    put_byte(reply, method);
    if (method == SOCKS5_NO_METHOD) {
        out = SocksAction::CLOSE;
        return Step::DONE;
    }
    // Consumed as soon as the answer is in reply; otherwise the next call would parse and answer
    // the greeting again.
    sn->consumed += src.pos;
    sn->state = SOCKS_5_REQUEST;
    return Step::AGAIN;
}

Step socks5_request(SocksNegotiation *sn, ByteSource &src, strbuf *reply, SocksAction &out)
{
    unsigned char version = get_byte(&src), command = get_byte(&src), reserved = get_byte(&src);
    if (get_err(&src)) {
        out = SocksAction::WAIT;
        return Step::DONE;
    }
    // Stands when the version, command or reserved byte does not match. The address is then left
    // unread and the client is refused at once.
    unsigned char code = SOCKS5_COMMAND_UNSUPPORTED;
    char *host = nullptr;
    unsigned port = 0;
    if (version == 5 && command == SOCKS_CMD_CONNECT && reserved == 0) {
        code = SOCKS5_SUCCEEDED;
        switch (get_byte(&src)) {
        case SOCKS5_ATYP_IPV4: {
            uint32_t addr = get_uint32(&src);
            if (!get_err(&src))
                host = ipv4_text(addr);
            break;
        }
        case SOCKS5_ATYP_DOMAIN: {
            ptrlen name = get_string8(&src);
            if (!get_err(&src))
                host = ptrlen_to_str(name);
            break;
        }
        case SOCKS5_ATYP_IPV6: {
            ptrlen a = get_data(&src, 16);
            if (!get_err(&src)) {
                const unsigned char *b = ptrlen_bytes(a);
                unsigned g[8];
                // Two bytes make a group, the high one first: 0x20 and 0x01 give 2001.
                for (int i = 0; i < 8; i++)
                    g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
                host = str_printf("%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", g[0], g[1], g[2], g[3],
                                  g[4], g[5], g[6], g[7]);
            }
            break;
        }
        default:
            code = SOCKS5_ATYP_UNSUPPORTED;
            break;
        }
        // Read after an unknown address type too. If the type byte itself was missing, the switch
        // fell to its default, and the test below still turns that into WAIT.
        port = get_uint16(&src);
        if (get_err(&src) == SOURCE_OUT_OF_DATA) {
            // The address may have been complete with only the port missing. The next call builds
            // the host again from the start, so this copy must go.
            mem_free(host);
            out = SocksAction::WAIT;
            return Step::DONE;
        }
        if (get_err(&src))
            code = SOCKS5_GENERAL_FAILURE;
    }
    socks5_reply(reply, code);
    if (code != SOCKS5_SUCCEEDED) {
        mem_free(host);
        out = SocksAction::CLOSE;
        return Step::DONE;
    }
    out = connect_to(sn, src, host, port);
    return Step::DONE;
}

SocksAction parse(SocksNegotiation *sn, strbuf *reply)
{
    // The source is rebuilt on each turn because a finished greeting moves consumed. A greeting
    // and request sent in one piece are thus both handled in one call.
    for (;;) {
        ByteSource src = byte_source_of(
            ptrlen_make(sn->buf->u + sn->consumed, sn->buf->len - sn->consumed));
        SocksAction out = SocksAction::WAIT;
        Step step = Step::DONE;
        switch (sn->state) {
        case SOCKS_NONE:
            return SocksAction::CONNECT;
        case SOCKS_INITIAL: {
            if (get_avail(&src) == 0)
                return SocksAction::WAIT;
            // Only peeked at: consumed stays put, and the step function reads the version byte
            // again as part of its message.
            unsigned char version = sn->buf->u[sn->consumed];
            if (version == 4)
                sn->state = SOCKS_4_REQUEST;
            else if (version == 5)
                sn->state = SOCKS_5_GREETING;
            else
                return SocksAction::CLOSE;
            step = Step::AGAIN;
            break;
        }
        case SOCKS_4_REQUEST:
            step = socks4_request(sn, src, reply, out);
            break;
        case SOCKS_5_GREETING:
            step = socks5_greeting(sn, src, reply, out);
            break;
        case SOCKS_5_REQUEST:
            step = socks5_request(sn, src, reply, out);
            break;
        }
        if (step == Step::DONE)
            return out;
    }
}

}  // namespace

void socks_init(SocksNegotiation *sn)
{
    *sn = {.state = SOCKS_INITIAL, .buf = strbuf_new(), .consumed = 0, .host = nullptr, .port = 0};
}

void socks_clear(SocksNegotiation *sn)
{
    if (sn->buf)
        strbuf_free(sn->buf);
    mem_free(sn->host);
    *sn = {.state = SOCKS_NONE, .buf = nullptr, .consumed = 0, .host = nullptr, .port = 0};
}

SocksAction socks_input(SocksNegotiation *sn, const void *data, size_t len, strbuf *reply)
{
    size_t pending = sn->buf->len - sn->consumed;
    // Only unconsumed bytes count against the limit. With 8000 pending and 500 arriving, room is
    // 192; the other 308 are appended after a CONNECT or lead to a refusal after a WAIT.
    size_t room = pending < SOCKS_NEGOTIATION_MAX ? SOCKS_NEGOTIATION_MAX - pending : 0;
    size_t take = len < room ? len : room;
    put_data(sn->buf, data, take);
    SocksAction action = parse(sn, reply);
    const unsigned char *rest = static_cast<const unsigned char *>(data) + take;
    if (action == SocksAction::CONNECT) {
        // What came after the request is passed on once the channel opens.
        put_data(sn->buf, rest, len - take);
    } else if (action == SocksAction::WAIT && take < len) {
        // Bytes were left out and the request is still incomplete, so waiting could not finish it.
        // The state tells which version's reply the client can read.
        if (sn->state == SOCKS_4_REQUEST)
            socks4_reply(reply, SOCKS4_REJECTED);
        else
            socks5_reply(reply, SOCKS5_GENERAL_FAILURE);
        action = SocksAction::CLOSE;
    }
    return action;
}
