// SOCKS 5 negotiator: no authentication, user name and password, CHAP with HMAC-MD5.
#include <cstring>

#include "crypto/mac.h"
#include "proxy/proxy_negotiator.h"
#include "proxy/socks5.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// The step at which socks5_process_queue resumes. S5_GREETING has to stay zero, because socks5_new
// relies on the memset to select it.
enum : int {
    S5_GREETING,
    S5_METHOD_REPLY,
    S5_PROMPT,
    S5_AUTHENTICATE,
    S5_PASSWORD_REPLY,
    S5_CHAP_MESSAGE,
    S5_CHAP_ATTR_HEADER,
    S5_CHAP_ATTR_VALUE,
    S5_REQUEST,
    S5_REPLY_HEADER,
    S5_REPLY_ADDR_LEN,
    S5_REPLY_ADDR,
};

struct Socks5Negotiator {
    int state;
    strbuf *methods;
    // The method the server picked from methods; S5_AUTHENTICATE branches on it.
    unsigned char chosen;
    // Attributes of the current CHAP message still to be read; at zero the next message is
    // expected.
    int chap_attrs_left;
    int chap_attr_type;
    uint32_t chap_attr_len;
    // An attribute's length is sent as one byte, so 255 is the longest value and fits.
    unsigned char chap_attr_data[256];
    strbuf *username, *password;
    // Set only while answers are awaited; socks5_free releases it if the socket closes in the
    // meantime.
    Prompts *prompts;
    // Positions in the prompt list, or -1 for a value that was configured and not asked for.
    int username_index, password_index;
    int reply_addr_len;
    ProxyNegotiator pn;
};

Socks5Negotiator *of(ProxyNegotiator *pn)
{
    return VT_CONTAINER_OF(pn, Socks5Negotiator, pn);
}

ProxyNegotiator *socks5_new(const ProxyNegotiatorVtable *vt)
{
    Socks5Negotiator *s = mem_new_array<Socks5Negotiator>(1);
    std::memset(s, 0, sizeof *s);
    s->pn.vt = vt;
    s->methods = strbuf_new();
    s->username = strbuf_new();
    s->password = strbuf_new_secret();
    s->username_index = s->password_index = -1;
    return &s->pn;
}

// The buffers are freed before the wipe, which destroys the pointers to them. The wipe covers the
// CHAP data held in the struct itself.
void socks5_free(ProxyNegotiator *pn)
{
    Socks5Negotiator *s = of(pn);
    strbuf_free(s->methods);
    strbuf_free(s->username);
    strbuf_free(s->password);
    if (s->prompts)
        prompts_free(s->prompts);
    mem_wipe(s, sizeof *s);
    mem_free(s);
}

// Replaces the old content. The text ends at its first NUL, so it suits C strings but not binary
// data.
void set_str(strbuf *buf, const char *text)
{
    strbuf_truncate(buf, 0);
    put_data(&buf->sink, text, std::strlen(text));
}

bool offered(Socks5Negotiator *s, unsigned char method)
{
    return std::memchr(s->methods->s, method, s->methods->len) != nullptr;
}

// Asks the proxy to connect to the destination and moves on to S5_REPLY_HEADER. On an overlong
// host name it sets the error and leaves the state alone, so callers rely on the error check at
// the end of the loop.
void send_request(Socks5Negotiator *s)
{
    ProxySocket *ps = s->pn.ps;
    ByteSink *out = &s->pn.output.sink;
    int type = sk_addrtype(ps->destination_addr);
    // Built aside, so that a name that proves too long leaves no half-written request in the
    // output.
    strbuf *req = strbuf_new();
    put_byte(&req->sink, 5);
    put_byte(&req->sink, 1);
    put_byte(&req->sink, 0);
    unsigned char addr[16];
    if (type == ADDRESS_IPV4) {
        put_byte(&req->sink, 1);
        sk_addrcopy(ps->destination_addr, addr);
        put_data(&req->sink, addr, 4);
    } else if (type == ADDRESS_IPV6) {
        put_byte(&req->sink, 4);
        sk_addrcopy(ps->destination_addr, addr);
        put_data(&req->sink, addr, 16);
    } else if (type == ADDRESS_NAME) {
        char name[512];
        sk_getaddr(ps->destination_addr, name, sizeof name);
        put_byte(&req->sink, 3);
        // The name is sent for the proxy to resolve, behind a single length byte, hence the limit
        // of 255.
        if (!put_string8(&req->sink, name)) {
            s->pn.error = str_dup("SOCKS 5 cannot support host names longer than 255 chars");
            strbuf_free(req);
            return;
        }
    } else {
        VT_ASSERT(false && "Unexpected addrtype in SOCKS 5 proxy");
    }
    put_uint16(&req->sink, unsigned(ps->destination_port));
    put_data_ptrlen(out, ptrlen_of(req));
    strbuf_free(req);
    s->state = S5_REPLY_HEADER;
}

void chap_fail(Socks5Negotiator *s)
{
    s->pn.error = str_dup("SOCKS 5 CHAP authentication failed");
}

// Runs as many steps as the input allows. A case either sets the next state and breaks, or returns
// to wait, to fail or to finish. Each fetch takes the full amount or nothing, so a step that ran
// short is simply repeated on the next call.
void socks5_process_queue(ProxyNegotiator *pn)
{
    Socks5Negotiator *s = of(pn);
    bufchain *in = pn->input;
    ByteSink *out = &pn->output.sink;
    unsigned char b[4];
    for (;;) {
        switch (s->state) {
        case S5_GREETING: {
            set_str(s->username, conf_get_str(pn->ps->conf, CONF_ProxyUsername));
            set_str(s->password, conf_get_str(pn->ps->conf, CONF_ProxyPassword));
            put_byte(&s->methods->sink, 0);
            // Methods that need credentials are offered only if these are configured or can be
            // asked for. The greeting is then 5, 3, 0, 3, 2, with CHAP listed ahead of the
            // password method; otherwise it is 5, 1, 0.
            if (pn->itr || (s->username->len && s->password->len)) {
                put_byte(&s->methods->sink, 3);
                put_byte(&s->methods->sink, 2);
            }
            put_byte(out, 5);
            put_byte(out, static_cast<unsigned char>(s->methods->len));
            put_data_ptrlen(out, ptrlen_of(s->methods));
            s->state = S5_METHOD_REPLY;
            break;
        }
        case S5_METHOD_REPLY:
            if (!bufchain_try_fetch_consume(in, b, 2))
                return;
            if (b[0] != 5) {
                pn->error = str_printf(
                    "SOCKS proxy returned unexpected reply version %d (expected %d)", b[0], 5);
                return;
            }
            if (b[1] == 0xFF) {
                pn->error = str_dup("SOCKS server rejected every authentication method we offered");
                return;
            }
            // A method outside the offered list would lead to a step there may be no credentials
            // for: if only 0 was offered, a reply of 2 ends here.
            if (!offered(s, b[1])) {
                pn->error = str_printf("SOCKS server asked for auth method %d (%s), which we "
                                       "did not offer",
                                       b[1], socks5_method_name(b[1]));
                return;
            }
            s->chosen = b[1];
            // No authentication is needed, so the request follows at once.
            if (s->chosen == 0) {
                send_request(s);
                break;
            }
            // Prompting is skipped when both values are known or when there is no seat to ask
            // through.
            if (!pn->itr || (s->username->len && s->password->len)) {
                s->state = S5_AUTHENTICATE;
                break;
            }
            s->prompts = proxy_new_prompts(pn->ps);
            s->prompts->name = str_dup("SOCKS proxy authentication");
            {
                size_t n = 0;
                // Only missing values are asked for, so the indexes vary: with both missing they
                // are 0 and 1, with just the password missing its index is 0.
                if (!s->username->len) {
                    prompts_add(s->prompts, str_dup("Proxy username: "), true);
                    s->username_index = int(n++);
                }
                if (!s->password->len) {
                    prompts_add(s->prompts, str_dup("Proxy password: "), false);
                    s->password_index = int(n++);
                }
            }
            s->state = S5_PROMPT;
            break;
        case S5_PROMPT: {
            SeatPromptResult spr = proxy_get_userpass_input(pn, s->prompts);
            // The state stays at S5_PROMPT, so the callback, or input arriving in the meantime,
            // comes back here with the same list.
            if (spr.kind == SPRK_PENDING)
                return;
            if (spr.kind != SPRK_ANSWERED) {
                proxy_spr_abort(pn, spr);
                return;
            }
            if (s->username_index >= 0)
                set_str(s->username, prompt_result_text(s->prompts->prompts[s->username_index]));
            if (s->password_index >= 0)
                set_str(s->password, prompt_result_text(s->prompts->prompts[s->password_index]));
            // The answers have been copied into username and password, so the list can go.
            prompts_free(s->prompts);
            s->prompts = nullptr;
            s->state = S5_AUTHENTICATE;
            break;
        }
        case S5_AUTHENTICATE:
            if (s->chosen == 2) {
                // The message is version 1, then user name and password, each behind its length
                // byte: "bob" and "xyz" make 1, 3, bob, 3, xyz, nine bytes in all. It is assembled
                // aside so that an overlong value sends nothing.
                strbuf *msg = strbuf_new_secret();
                put_byte(&msg->sink, 1);
                if (!put_string8(&msg->sink, s->username->s)) {
                    pn->error = str_dup("SOCKS 5 authentication cannot support usernames longer "
                                        "than 255 chars");
                } else if (!put_string8(&msg->sink, s->password->s)) {
                    pn->error = str_dup("SOCKS 5 authentication cannot support passwords longer "
                                        "than 255 chars");
                } else {
                    put_data_ptrlen(out, ptrlen_of(msg));
                }
                strbuf_free(msg);
                if (pn->error)
                    return;
                s->state = S5_PASSWORD_REPLY;
            } else if (s->chosen == 3) {
                strbuf *msg = strbuf_new();
                // Version 1 and two attributes: the first has type 0x11 and the single byte 0x85,
                // the second has type 0x02 and takes its length and value from the put_string8
                // below. Changing the list means changing the count too.
                static const unsigned char head[] = {1, 2, 0x11, 1, 0x85, 0x02};
                put_data(&msg->sink, head, sizeof head);
                if (!put_string8(&msg->sink, s->username->s)) {
                    pn->error = str_dup("SOCKS 5 CHAP authentication cannot support usernames "
                                        "longer than 255 chars");
                    strbuf_free(msg);
                    return;
                }
                put_data_ptrlen(out, ptrlen_of(msg));
                strbuf_free(msg);
                s->state = S5_CHAP_MESSAGE;
            } else {
                VT_ASSERT(false && "bad auth method in SOCKS 5 negotiation");
            }
            break;
        case S5_PASSWORD_REPLY:
            if (!bufchain_try_fetch_consume(in, b, 2))
                return;
            if (b[0] != 1) {
                pn->error = str_printf(
                    "SOCKS 5 password reply had version number %d (expected %d)", b[0], 1);
                return;
            }
            if (b[1] != 0) {
                pn->error = str_dup("SOCKS 5 server rejected our password");
                return;
            }
            send_request(s);
            break;
        // Each server message starts with a version and an attribute count, and the attributes are
        // then read one by one. The exchange goes on over further messages until a status
        // attribute ends it.
        case S5_CHAP_MESSAGE:
            if (!bufchain_try_fetch_consume(in, b, 2))
                return;
            if (b[0] != 1) {
                pn->error = str_printf("SOCKS 5 CHAP reply had version number %d (expected %d)",
                                       b[0], 1);
                return;
            }
            if (b[1] == 0) {
                pn->error = str_dup("SOCKS 5 CHAP reply sent no attributes");
                return;
            }
            s->chap_attrs_left = b[1];
            s->state = S5_CHAP_ATTR_HEADER;
            break;
        case S5_CHAP_ATTR_HEADER:
            // This message is used up without a final status, so another one must follow.
            if (s->chap_attrs_left == 0) {
                s->state = S5_CHAP_MESSAGE;
                break;
            }
            if (!bufchain_try_fetch_consume(in, b, 2))
                return;
            s->chap_attr_type = b[0];
            s->chap_attr_len = b[1];
            s->state = S5_CHAP_ATTR_VALUE;
            break;
        case S5_CHAP_ATTR_VALUE:
            if (!bufchain_try_fetch_consume(in, s->chap_attr_data, s->chap_attr_len))
                return;
            s->chap_attrs_left--;
            // Set before the attribute is examined, because send_request replaces it with
            // S5_REPLY_HEADER when the status reports success.
            s->state = S5_CHAP_ATTR_HEADER;
            if (s->chap_attr_type == 0x00) {
                // Success is exactly one byte of value 0; any other length or value fails the
                // authentication.
                if (s->chap_attr_len != 1 || s->chap_attr_data[0] != 0) {
                    chap_fail(s);
                    return;
                }
                send_request(s);
            } else if (s->chap_attr_type == 0x03) {
                // A challenge is answered with the HMAC only, so the password itself is not sent.
                strbuf *resp = socks5_chap_response(
                    ptrlen_make(s->chap_attr_data, s->chap_attr_len), ptrlen_of(s->password));
                // Version 1, one attribute of type 0x04 and its length; the 16 must match the size
                // socks5_chap_response returns.
                static const unsigned char head[] = {1, 1, 0x04, 16};
                put_data(out, head, sizeof head);
                put_data_ptrlen(out, ptrlen_of(resp));
                strbuf_free(resp);
            }
            // Comes after the response, which reads the challenge directly from this buffer.
            mem_wipe(s->chap_attr_data, sizeof s->chap_attr_data);
            break;
        case S5_REPLY_HEADER:
            if (!bufchain_try_fetch_consume(in, b, 4))
                return;
            if (b[0] != 5) {
                pn->error = str_printf(
                    "SOCKS proxy returned unexpected reply version %d (expected %d)", b[0], 5);
                return;
            }
            if (b[1] != 0) {
                pn->error = str_printf("SOCKS proxy failed to connect, error %d (%s)", b[1],
                                       socks5_reply_text(b[1]));
                return;
            }
            // The address type decides how much is left to read: 4 bytes, 16 bytes, or a name
            // whose length is in the next byte.
            if (b[3] == 1) {
                s->reply_addr_len = 4;
                s->state = S5_REPLY_ADDR;
            } else if (b[3] == 4) {
                s->reply_addr_len = 16;
                s->state = S5_REPLY_ADDR;
            } else if (b[3] == 3) {
                s->state = S5_REPLY_ADDR_LEN;
            } else {
                pn->error = str_printf("SOCKS proxy response included unknown address type %d",
                                       b[3]);
                return;
            }
            break;
        case S5_REPLY_ADDR_LEN:
            if (!bufchain_try_fetch_consume(in, b, 1))
                return;
            s->reply_addr_len = b[0];
            s->state = S5_REPLY_ADDR;
            break;
        case S5_REPLY_ADDR:
            // The bound address and its two-byte port are skipped, 6 bytes in all for IPv4 and 18
            // for IPv6. The count has to be exact: whatever follows already belongs to the tunnel
            // and reaches the client from held_input.
            if (!bufchain_try_consume(in, size_t(s->reply_addr_len) + 2))
                return;
            pn->done = true;
            return;
        default:
            VT_ASSERT(false && "bad SOCKS 5 state");
            return;
        }
        // Catches a failure inside send_request, which returns with the state unchanged; without
        // this the loop would run the same step again.
        if (pn->error)
            return;
    }
}

}  // namespace

strbuf *socks5_chap_response(ptrlen challenge, ptrlen password)
{
    strbuf *out = strbuf_new_secret();
    // An HMAC-MD5 is 16 bytes long, and mac_oneshot writes it straight into the space reserved
    // here.
    unsigned char *mac = static_cast<unsigned char *>(strbuf_append_space(out, 16));
    mac_oneshot(&ssh_hmac_md5, password, challenge, mac);
    return out;
}

const char *socks5_reply_text(int code)
{
    static const char *const texts[] = {
        "success",           "unspecified failure", "connection not allowed by ruleset",
        "network unreachable", "host unreachable",  "connection refused",
        "TTL expired",       "command not supported", "address type not supported",
    };
    // The bounds match the nine texts: 5 gives "connection refused", while 9 or a negative code
    // gives "unknown".
    return code >= 0 && code <= 8 ? texts[code] : "unknown";
}

const char *socks5_method_name(int code)
{
    switch (code) {
    case 0: return "none";
    case 1: return "GSSAPI";
    case 2: return "password";
    case 3: return "CHAP";
    default: return "unknown";
    }
}

const ProxyNegotiatorVtable socks5_proxy_negotiator_vt = {
    .new_negotiator = socks5_new,
    .process_queue = socks5_process_queue,
    .free = socks5_free,
    .type = "SOCKS 5",
};
