// HTTP CONNECT negotiator with Basic and Digest authentication.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/random.h"
#include "proxy/http_proxy.h"
#include "proxy/proxy_negotiator.h"
#include "utils/base64.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Longest status or header line accepted (folded continuations included).
constexpr size_t HTTP_LINE_MAX = 16384;

// A response goes from HS_RESPONSE_START through HS_STATUS, then alternates between HS_HEADER and
// HS_HEADER_END until an empty line. HS_BODY or the three chunk states then discard the body, and
// response_complete ends the negotiation, sends another request or moves to HS_PROMPT. HS_START
// must stay first, because http_proxy_new sets the state by zeroing the struct.
enum : int {
    HS_START,
    HS_RESPONSE_START,
    HS_STATUS,
    HS_HEADER,
    HS_HEADER_END,  // a complete non-empty line: is the next byte a continuation?
    HS_CHUNK_SIZE,
    HS_CHUNK_DATA,
    HS_CHUNK_END,
    HS_BODY,
    HS_PROMPT,
};

// Holds everything the parser needs between calls, since input may stop after any byte. Outside
// code is given only pn, and of() gets back from it to this struct.
struct HttpProxyNegotiator {
    int state;
    strbuf *response, *header, *token;
    size_t pos;
    strbuf *username, *password;
    // closes tells whether the proxy will drop the connection after the current response;
    // try_configured is true while credentials from the Conf still wait to be used.
    bool closes, try_configured;
    int http_status, status_pos;
    HttpAuthDetails *auth;
    strbuf *uri;
    uint32_t nonce_count;
    strbuf *last_nonce;
    bool have_last_nonce;
    bool stale_resent;  // the last request went again only because the nonce was stale
    Prompts *prompts;
    // Positions in prompts, or -1 for a value that is not asked for.
    int username_index, password_index;
    // content_length counts down what is left of the body or current chunk, while chunk_length
    // keeps the chunk's full size so that the final zero-length one can be told.
    uint64_t content_length, chunk_length;
    bool chunked;
    bool holds_random;  // a pool reference taken for Digest client nonces
    ProxyNegotiator pn;
};

HttpProxyNegotiator *of(ProxyNegotiator *pn)
{
    return VT_CONTAINER_OF(pn, HttpProxyNegotiator, pn);
}

ProxyNegotiator *http_proxy_new(const ProxyNegotiatorVtable *vt)
{
    HttpProxyNegotiator *s = mem_new_array<HttpProxyNegotiator>(1);
    std::memset(s, 0, sizeof *s);
    s->pn.vt = vt;
    s->response = strbuf_new();
    s->header = strbuf_new();
    s->token = strbuf_new();
    s->username = strbuf_new();
    s->password = strbuf_new_secret();
    s->uri = strbuf_new();
    s->last_nonce = strbuf_new();
    s->auth = http_auth_details_new();
    s->username_index = s->password_index = -1;
    return &s->pn;
}

void http_proxy_free(ProxyNegotiator *pn)
{
    HttpProxyNegotiator *s = of(pn);
    strbuf_free(s->response);
    strbuf_free(s->header);
    strbuf_free(s->token);
    strbuf_free(s->username);
    strbuf_free(s->password);
    strbuf_free(s->uri);
    strbuf_free(s->last_nonce);
    http_auth_details_free(s->auth);
    // Prompts are still here if the negotiation ends while the user is being asked.
    if (s->prompts)
        prompts_free(s->prompts);
    if (s->holds_random)
        random_unref();
    mem_free(s);
}

// Copies the text, so it may come from an object the negotiator frees itself, such as auth->error.
void set_error(HttpProxyNegotiator *s, const char *text)
{
    s->pn.error = str_dup(text);
}

// Writes a whole CONNECT request using the current auth kind. The first request has kind
// HTTP_AUTH_NONE and so carries no credentials; they are added after a 407 has named a scheme.
void send_request(HttpProxyNegotiator *s)
{
    ByteSink *out = &s->pn.output.sink;
    s->stale_resent = false;
    put_fmt(out, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n", s->uri->s, s->uri->s);
    if (s->auth->kind == HTTP_AUTH_BASIC) {
        strbuf *plain = strbuf_new_secret();
        put_data_ptrlen(&plain->sink, ptrlen_of(s->username));
        put_byte(&plain->sink, ':');
        put_data_ptrlen(&plain->sink, ptrlen_of(s->password));
        strbuf *enc = base64_encode_strbuf(ptrlen_of(plain), 0);
        put_data(out, "Proxy-Authorization: Basic ", 27);
        put_data_ptrlen(out, ptrlen_of(enc));
        put_data(out, "\r\n", 2);
        strbuf_free(enc);
        strbuf_free(plain);
    } else if (s->auth->kind == HTTP_AUTH_DIGEST) {
        // Each nonce has its own count: two requests in a row with one nonce send nc 00000001 and
        // 00000002, and a new nonce starts again at 00000001.
        if (!s->have_last_nonce || !ptrlen_equal(ptrlen_of(s->last_nonce), ptrlen_of(s->auth->nonce)))
            s->nonce_count = 0;
        s->have_last_nonce = true;
        strbuf_truncate(s->last_nonce, 0);
        put_data_ptrlen(&s->last_nonce->sink, ptrlen_of(s->auth->nonce));
        s->nonce_count++;
        // The pool is only in use during SSH sessions: hold it for this negotiation.
        if (!s->holds_random) {
            // Taken at most once, to match the single random_unref in http_proxy_free.
            random_ref();
            s->holds_random = true;
        }
        put_data(out, "Proxy-Authorization: Digest ", 28);
        http_digest_response(out, ptrlen_of(s->username), ptrlen_of(s->password),
                             ptrlen_of(s->auth->realm), ptrlen_make("CONNECT", 7),
                             ptrlen_of(s->uri), ptrlen_make("auth", 4), ptrlen_of(s->auth->nonce),
                             ptrlen_of(s->auth->opaque), s->auth->opaque_present, s->nonce_count,
                             s->auth->digest_hash, s->auth->userhash);
        put_data(out, "\r\n", 2);
    }
    put_data(out, "\r\n", 2);
    s->state = HS_RESPONSE_START;
}

void strip_line_end(strbuf *buf)
{
    if (strbuf_drop_last_if(buf, '\n'))
        strbuf_drop_last_if(buf, '\r');
}

bool parse_status(HttpProxyNegotiator *s)
{
    int major = 0, minor = 0, status = 0, status_pos = 0;
    // %n is not counted in the result, so 3 means both version numbers and the status were read.
    // For "HTTP/1.1 407 Denied" status_pos is 9.
    if (std::sscanf(s->response->s, "HTTP/%d.%d %n%d", &major, &minor, &status_pos, &status) < 3)
        return false;
    s->http_status = status;
    s->status_pos = status_pos;
    // Before HTTP/1.1 connections close by default. Connection headers come later and can still
    // change this.
    if (major < 1 || (major == 1 && minor < 1))
        s->closes = true;
    // Starts each 407 with an error in place of the previous challenge. It stays, and is reported,
    // unless process_header finds a challenge to replace it.
    if (status == 407) {
        http_auth_details_free(s->auth);
        s->auth = http_auth_error(
            http_auth_details_new(),
            "no Proxy-Authenticate header seen in HTTP 407 Proxy Authentication Required "
            "response");
    }
    return true;
}

// Handles one complete header line, with folded parts already joined. Lines without a name and
// colon are ignored.
void process_header(HttpProxyNegotiator *s)
{
    s->pos = 0;
    HttpTokenizer t = {s->header, &s->pos, s->token};
    if (!http_get_token(&t))
        return;
    char *name = ptrlen_to_str(ptrlen_of(s->token));
    ptrlen nm = ptrlen_make(name, std::strlen(name));
    if (!http_expect_char(&t, ':')) {
        mem_free(name);
        return;
    }
    if (http_ascii_equal_nocase(nm, "Content-Length")) {
        if (http_get_token(&t))
            s->content_length = std::strtoull(s->token->s, nullptr, 10);
    } else if (http_ascii_equal_nocase(nm, "Transfer-Encoding")) {
        while (http_get_token(&t))
            if (http_ascii_equal_nocase(ptrlen_of(s->token), "chunked"))
                s->chunked = true;
    } else if (http_ascii_equal_nocase(nm, "Connection") ||
               http_ascii_equal_nocase(nm, "Proxy-Connection")) {
        if (http_get_token(&t)) {
            if (http_ascii_equal_nocase(ptrlen_of(s->token), "close"))
                s->closes = true;
            else if (http_ascii_equal_nocase(ptrlen_of(s->token), "keep-alive"))
                s->closes = false;
        }
    } else if (http_ascii_equal_nocase(nm, "Proxy-Authenticate")) {
        HttpAuthDetails *n = http_parse_auth_header(&t);
        // Of several challenges one is kept: a higher kind wins, and between two Digest ones a
        // lower table index never replaces a higher. With SHA-256 (1) held, MD5 (0) is dropped; in
        // the other order SHA-256 takes over.
        bool take = n->kind > s->auth->kind ||
                    (n->kind == s->auth->kind &&
                     !(n->kind == HTTP_AUTH_DIGEST && n->digest_hash < s->auth->digest_hash));
        if (take) {
            http_auth_details_free(s->auth);
            s->auth = n;
        } else {
            http_auth_details_free(n);
        }
    }
    mem_free(name);
}

bool get_byte_from(bufchain *in, char *c)
{
    return bufchain_try_fetch_consume(in, c, 1);
}

// Asks for the username only if none is known, so the password is at index 1 after a username
// prompt and at 0 otherwise. A non-empty name typed earlier is kept, and later rounds ask just for
// the password.
void start_prompts(HttpProxyNegotiator *s)
{
    s->prompts = proxy_new_prompts(s->pn.ps);
    s->prompts->name = str_dup("HTTP proxy authentication");
    s->username_index = s->password_index = -1;
    size_t n = 0;
    if (!s->username->len) {
        prompts_add(s->prompts, str_dup("Proxy username: "), true);
        s->username_index = int(n++);
    }
    prompts_add(s->prompts, str_dup("Proxy password: "), false);
    s->password_index = int(n++);
    s->state = HS_PROMPT;
}

// Returns false to stop processing (waiting or finished).
bool run_prompt(HttpProxyNegotiator *s)
{
    // While the answer is pending the state stays HS_PROMPT, and the next call passes the same
    // prompts again.
    SeatPromptResult spr = proxy_get_userpass_input(&s->pn, s->prompts);
    if (spr.kind == SPRK_PENDING)
        return false;
    if (spr.kind != SPRK_ANSWERED) {
        proxy_spr_abort(&s->pn, spr);
        return false;
    }
    if (s->username_index >= 0) {
        strbuf_truncate(s->username, 0);
        put_data_ptrlen(&s->username->sink,
                        ptrlen_of(s->prompts->prompts[s->username_index]->result));
    }
    strbuf_truncate(s->password, 0);
    put_data_ptrlen(&s->password->sink, ptrlen_of(s->prompts->prompts[s->password_index]->result));
    // The answers have been copied out, so the prompts can go; the null keeps http_proxy_free from
    // freeing them twice.
    prompts_free(s->prompts);
    s->prompts = nullptr;
    send_request(s);
    return true;
}

// The whole response has been read. Returns false to stop.
bool response_complete(HttpProxyNegotiator *s)
{
    if (s->http_status >= 200 && s->http_status <= 299) {
        s->pn.done = true;
        return false;
    }
    if (s->http_status != 407) {
        // Quotes from the status code on, for example "HTTP response 403 Forbidden".
        s->pn.error = str_printf("HTTP response %s", s->response->s + s->status_pos);
        return false;
    }
    // Set before a new request is queued, so that http_proxy_process_queue does not read what is
    // left on the old connection as its answer.
    if (s->closes)
        s->pn.reconnect = true;
    if (s->auth->kind == HTTP_AUTH_ERROR) {
        set_error(s, s->auth->error->s);
        return false;
    }
    // Configured credentials get one try, and this comes before the stale check because the
    // request just answered did not carry them.
    if (s->try_configured) {
        s->try_configured = false;
        send_request(s);
        return true;
    }
    // A stale nonce says nothing against the credentials, so they are sent again with the new
    // nonce instead of asking the user.
    if (s->auth->stale) {
        // Once for a request: a proxy answering stale to every resend is refusing us.
        if (s->stale_resent) {
            set_error(s, "HTTP proxy authentication failed: server kept answering stale");
            return false;
        }
        send_request(s);
        // Must follow send_request, which clears the flag.
        s->stale_resent = true;
        return true;
    }
    // Prompts are possible only when pn.itr is set; otherwise the negotiation ends with an error.
    if (s->pn.itr) {
        start_prompts(s);
        return true;
    }
    set_error(s, "HTTP proxy requested authentication which we do not have");
    return false;
}

// Runs the state machine until input runs out, a prompt is pending, or the negotiation succeeds or
// fails. A return for lack of input leaves the state as it was, so the next call goes on from the
// same place.
void http_proxy_process_queue(ProxyNegotiator *pn)
{
    HttpProxyNegotiator *s = of(pn);
    bufchain *in = pn->input;
    char c;
    for (;;) {
        // Input left over from a connection being replaced is not the next response.
        if (pn->reconnect && s->state == HS_RESPONSE_START)
            return;
        switch (s->state) {
        case HS_START: {
            Conf *conf = pn->ps->conf;
            put_data(&s->username->sink, conf_get_str(conf, CONF_ProxyUsername),
                     std::strlen(conf_get_str(conf, CONF_ProxyUsername)));
            put_data(&s->password->sink, conf_get_str(conf, CONF_ProxyPassword),
                     std::strlen(conf_get_str(conf, CONF_ProxyPassword)));
            s->try_configured = s->username->len || s->password->len;
            char addr[512];
            sk_getaddr(pn->ps->destination_addr, addr, sizeof addr);
            // An IPv6 literal needs brackets to be told from its port.
            if (sk_addrtype(pn->ps->destination_addr) == ADDRESS_IPV6)
                put_fmt(s->uri, "[%s]:%d", addr, pn->ps->destination_port);
            else
                put_fmt(s->uri, "%s:%d", addr, pn->ps->destination_port);
            send_request(s);
            break;
        }
        case HS_RESPONSE_START:
            // These describe one response and must not carry over into the next.
            s->content_length = 0;
            s->chunked = false;
            s->closes = false;
            strbuf_truncate(s->response, 0);
            strbuf_truncate(s->header, 0);
            s->state = HS_STATUS;
            break;
        case HS_STATUS:
            if (!get_byte_from(in, &c))
                return;
            if (s->response->len >= HTTP_LINE_MAX) {
                set_error(s, "HTTP response status line was too long");
                return;
            }
            put_byte(&s->response->sink, static_cast<unsigned char>(c));
            if (c != '\n')
                break;
            strip_line_end(s->response);
            if (!parse_status(s)) {
                set_error(s, "HTTP response was absent or malformed");
                return;
            }
            s->state = HS_HEADER;
            break;
        case HS_HEADER:
            if (!get_byte_from(in, &c))
                return;
            if (s->header->len >= HTTP_LINE_MAX) {
                set_error(s, "HTTP response header line was too long");
                return;
            }
            put_byte(&s->header->sink, static_cast<unsigned char>(c));
            if (c != '\n')
                break;
            strip_line_end(s->header);
            if (s->header->len) {
                s->state = HS_HEADER_END;
                break;
            }
            // The empty line ends the headers. Chunked encoding takes precedence, and any
            // Content-Length is then overwritten by chunk sizes.
            if (s->chunked) {
                s->chunk_length = 0;
                s->state = HS_CHUNK_SIZE;
            } else {
                s->state = HS_BODY;
            }
            break;
        case HS_HEADER_END:
            // Only looks at the byte, because unless it is a space or tab it belongs to the next
            // line, which HS_HEADER will read.
            if (!bufchain_try_fetch(in, &c, 1))
                return;
            if (c == ' ' || c == '\t') {
                // A folded line continues the header before it.
                put_byte(&s->header->sink, ' ');
                s->state = HS_HEADER;
                break;
            }
            process_header(s);
            strbuf_truncate(s->header, 0);
            s->state = HS_HEADER;
            break;
        case HS_CHUNK_SIZE: {
            if (!get_byte_from(in, &c))
                return;
            unsigned char u = static_cast<unsigned char>(c);
            if (c == '\r')
                break;
            if (c == '\n') {
                s->content_length = s->chunk_length;
                s->state = HS_CHUNK_DATA;
                break;
            }
            int v = u >= '0' && u <= '9'   ? u - '0'
                    : u >= 'A' && u <= 'F' ? u - 'A' + 10
                    : u >= 'a' && u <= 'f' ? u - 'a' + 10
                                           : -1;
            // If the top four bits are in use, another digit would overflow 64 bits, so it is
            // refused with the same message.
            if (v < 0 || s->chunk_length >> 60) {
                pn->error = str_printf("Received bad character 0x%02X in chunk length during "
                                       "HTTP chunked transfer encoding",
                                       static_cast<unsigned>(u));
                return;
            }
            // "1A" gives 1, then 1 * 16 + 10 = 26 bytes.
            s->chunk_length = s->chunk_length * 16 + unsigned(v);
            break;
        }
        case HS_CHUNK_DATA: {
            // The body is thrown away as it arrives, so a chunk need not be complete before its
            // bytes are consumed.
            size_t avail = bufchain_size(in);
            size_t take = s->content_length < avail ? size_t(s->content_length) : avail;
            bufchain_consume(in, take);
            s->content_length -= take;
            if (s->content_length)
                return;
            s->state = HS_CHUNK_END;
            break;
        }
        case HS_CHUNK_END: {
            char crlf[2];
            if (!bufchain_try_fetch_consume(in, crlf, 2))
                return;
            if (crlf[0] != '\r' || crlf[1] != '\n') {
                set_error(s, "Missing CRLF after chunk during HTTP chunked transfer encoding");
                return;
            }
            // Still the value from the size line; zero marks the last chunk and so the end of the
            // body.
            if (s->chunk_length == 0) {
                if (!response_complete(s))
                    return;
                break;
            }
            s->chunk_length = 0;
            s->state = HS_CHUNK_SIZE;
            break;
        }
        // With no Content-Length the count is 0, so the response is complete at once without
        // waiting for input.
        case HS_BODY: {
            size_t avail = bufchain_size(in);
            size_t take = s->content_length < avail ? size_t(s->content_length) : avail;
            bufchain_consume(in, take);
            s->content_length -= take;
            if (s->content_length)
                return;
            if (!response_complete(s))
                return;
            break;
        }
        case HS_PROMPT:
            if (!run_prompt(s))
                return;
            break;
        default:
            VT_ASSERT(false && "bad HTTP proxy state");
            return;
        }
    }
}

}  // namespace

// The functions above have internal linkage, so other code reaches them through these pointers.
const ProxyNegotiatorVtable http_proxy_negotiator_vt = {
    .new_negotiator = http_proxy_new,
    .process_queue = http_proxy_process_queue,
    .free = http_proxy_free,
    .type = "HTTP",
};
