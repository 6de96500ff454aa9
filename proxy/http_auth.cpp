/*
 * Parses a proxy's authentication challenge and builds the Digest answer to it.
 * http_parse_auth_header reads through an HttpTokenizer whose position and token buffer are shared
 * by the helpers, so each read overwrites the token before it. The result is a newly allocated
 * HttpAuthDetails, with failures held in its kind and error text. http_digest_response then takes
 * the realm, nonce and other fields, adds a random client nonce and writes the credential fields
 * to a sink, leaving the header name and line end to the caller.
 */
#include <cstring>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "proxy/http_proxy.h"
#include "utils/base64.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

// digest_hash is an index into this table, and process_header prefers the Digest challenge with
// the higher index, so the order is a preference order. A null hash marks a name that is
// recognised but cannot be computed.
const HttpDigestHash http_digest_hashes[HTTP_DIGEST_HASH_COUNT] = {
    {"MD5", &ssh_md5, 16},
    {"SHA-256", &ssh_sha256, 32},
    {"SHA-512-256", nullptr, 32},
};

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// strchr also finds the terminating NUL, so a zero byte is ruled out first.
bool is_separator(char c)
{
    return c && std::strchr("()<>@,;:\\/[]?={}\"", c) != nullptr;
}

// A '\0' can mean the end or a real zero byte in the header, so callers check at_end as well.
char peek(HttpTokenizer *t)
{
    return *t->pos < t->header->len ? t->header->s[*t->pos] : '\0';
}

bool at_end(HttpTokenizer *t)
{
    return *t->pos >= t->header->len;
}

void skip_space(HttpTokenizer *t)
{
    while (!at_end(t) && is_space(peek(t)))
        (*t->pos)++;
}

// Lower-case digits matter because Digest hashes this text again: byte 0xAB gives "ab".
void put_hex(ByteSink *sink, const unsigned char *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        put_byte(sink, static_cast<unsigned char>(digits[data[i] >> 4]));
        put_byte(sink, static_cast<unsigned char>(digits[data[i] & 15]));
    }
}

// hash of the pieces joined with ':'
void hash_joined(const hash_alg *alg, const ptrlen *parts, size_t n, unsigned char *out)
{
    ssh_hash *h = hash_start(alg);
    for (size_t i = 0; i < n; i++) {
        if (i)
            put_byte(h->sink, ':');
        put_data(h->sink, parts[i].ptr, parts[i].len);
    }
    hash_finish(h, out);
}

// Compares whole words, so "auth-int" alone fails while "auth-int, auth" succeeds on its second
// word.
bool qop_has_auth(ptrlen qop)
{
    const char *p = static_cast<const char *>(qop.ptr), *end = p + qop.len;
    while (p < end) {
        while (p < end && (*p == ',' || *p == ' ' || *p == '\t'))
            p++;
        const char *word = p;
        while (p < end && *p != ',' && *p != ' ' && *p != '\t')
            p++;
        if (p - word == 4 && !std::memcmp(word, "auth", 4))
            return true;
    }
    return false;
}

// A quoted-string of HTTP: '"' and '\\' go behind a backslash.
void put_quoted(ByteSink *sink, ptrlen value)
{
    put_byte(sink, '"');
    const char *p = static_cast<const char *>(value.ptr);
    for (size_t i = 0; i < value.len; i++) {
        if (p[i] == '"' || p[i] == '\\')
            put_byte(sink, '\\');
        put_byte(sink, p[i]);
    }
    put_byte(sink, '"');
}

}  // namespace

bool http_ascii_equal_nocase(ptrlen a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.len != n)
        return false;
    const char *s = static_cast<const char *>(a.ptr);
    for (size_t i = 0; i < n; i++)
        if (lower(s[i]) != lower(b[i]))
            return false;
    return true;
}

HttpAuthDetails *http_auth_details_new()
{
    HttpAuthDetails *d = mem_new_array<HttpAuthDetails>(1);
    std::memset(d, 0, sizeof *d);
    d->kind = HTTP_AUTH_NONE;
    d->realm = strbuf_new();
    d->nonce = strbuf_new();
    d->opaque = strbuf_new();
    d->error = strbuf_new();
    return d;
}

void http_auth_details_free(HttpAuthDetails *d)
{
    strbuf_free(d->realm);
    strbuf_free(d->nonce);
    strbuf_free(d->opaque);
    strbuf_free(d->error);
    mem_free(d);
}

// Returns d so a parser can fail in one statement. The detail is formatted into d->error after
// that buffer is emptied, so it must not point into it.
HttpAuthDetails *http_auth_error(HttpAuthDetails *d, const char *detail)
{
    d->kind = HTTP_AUTH_ERROR;
    strbuf_truncate(d->error, 0);
    put_fmt(d->error, "Unable to parse auth header from HTTP proxy: %s", detail);
    return d;
}

// Fails without moving past a separator, so after a failure at a quote the caller can still try
// http_get_quoted_string. The old token is cleared even on failure.
bool http_get_token(HttpTokenizer *t)
{
    skip_space(t);
    strbuf_truncate(t->token, 0);
    if (at_end(t) || is_separator(peek(t)))
        return false;
    while (!at_end(t) && !is_space(peek(t)) && !is_separator(peek(t))) {
        put_byte(t->token, static_cast<unsigned char>(peek(t)));
        (*t->pos)++;
    }
    return true;
}

// If no quote comes next, nothing but space is skipped and a token can be tried instead. An
// unclosed string fails with the position at the end of the header.
bool http_get_quoted_string(HttpTokenizer *t)
{
    skip_space(t);
    strbuf_truncate(t->token, 0);
    if (peek(t) != '"' || at_end(t))
        return false;
    (*t->pos)++;
    for (;;) {
        if (at_end(t))
            return false;
        char c = peek(t);
        (*t->pos)++;
        if (c == '"')
            return true;
        // The byte after a backslash is taken literally, so an escaped quote is added to the token
        // instead of ending the string.
        if (c == '\\') {
            if (at_end(t))
                return false;
            c = peek(t);
            (*t->pos)++;
        }
        put_byte(t->token, static_cast<unsigned char>(c));
    }
}

bool http_expect_char(HttpTokenizer *t, char c)
{
    skip_space(t);
    if (at_end(t) || peek(t) != c)
        return false;
    (*t->pos)++;
    return true;
}

// Expects the position to be just after the header's colon. Failures also return a new object,
// which the caller must free; its kind tells whether parsing worked.
HttpAuthDetails *http_parse_auth_header(HttpTokenizer *t)
{
    HttpAuthDetails *d = http_auth_details_new();
    if (!http_get_token(t))
        return http_auth_error(d, "parse error");
    ptrlen tok = ptrlen_of(t->token);
    if (http_ascii_equal_nocase(tok, "Basic")) {
        // Fields after Basic, such as a realm, are not read.
        d->kind = HTTP_AUTH_BASIC;
        return d;
    }
    if (!http_ascii_equal_nocase(tok, "Digest")) {
        strbuf *msg = strbuf_new();
        put_fmt(msg, "authentication type '%s' not supported", t->token->s);
        http_auth_error(d, msg->s);
        strbuf_free(msg);
        return d;
    }
    d->digest_hash = 0;
    for (;;) {
        if (!http_get_token(t))
            return http_auth_error(d, "parse error in Digest header");
        // Reading the value reuses t->token, so the field name needs its own copy.
        char *name = ptrlen_to_str(ptrlen_of(t->token));
        ptrlen nm = ptrlen_make(name, std::strlen(name));
        // Errors are noted in fail or detail and acted on below, after name has been freed.
        const char *fail = nullptr;
        strbuf *detail = nullptr;
        if (http_ascii_equal_nocase(nm, "realm") || http_ascii_equal_nocase(nm, "nonce") ||
            http_ascii_equal_nocase(nm, "opaque")) {
            if (!http_expect_char(t, '=') || !http_get_quoted_string(t)) {
                fail = http_ascii_equal_nocase(nm, "realm")   ? "parse error in Digest realm field"
                       : http_ascii_equal_nocase(nm, "nonce") ? "parse error in Digest nonce field"
                                                              : "parse error in Digest opaque field";
            } else {
                strbuf *dst = http_ascii_equal_nocase(nm, "realm")   ? d->realm
                              : http_ascii_equal_nocase(nm, "nonce") ? d->nonce
                                                                     : d->opaque;
                // A repeated field replaces the earlier value instead of adding to it.
                strbuf_truncate(dst, 0);
                put_data_ptrlen(&dst->sink, ptrlen_of(t->token));
                // Keeps an empty opaque apart from an absent one: it is returned in the response
                // only if the proxy sent it.
                if (dst == d->opaque)
                    d->opaque_present = true;
            }
        } else if (http_ascii_equal_nocase(nm, "stale") ||
                   http_ascii_equal_nocase(nm, "userhash")) {
            bool stale = http_ascii_equal_nocase(nm, "stale");
            if (!http_expect_char(t, '=') || !http_get_token(t)) {
                fail = stale ? "parse error in Digest stale field"
                             : "parse error in Digest userhash field";
            } else {
                bool value = http_ascii_equal_nocase(ptrlen_of(t->token), "true");
                (stale ? d->stale : d->userhash) = value;
            }
        } else if (http_ascii_equal_nocase(nm, "algorithm")) {
            if (!http_expect_char(t, '=') ||
                (!http_get_token(t) && !http_get_quoted_string(t))) {
                fail = "parse error in Digest algorithm field";
            } else {
                int found = -1;
                for (int i = 0; i < HTTP_DIGEST_HASH_COUNT; i++)
                    if (http_ascii_equal_nocase(ptrlen_of(t->token), http_digest_hashes[i].name))
                        found = i;
                // SHA-256 gives 1. SHA-512-256 gives 2, whose null hash leads to the "not
                // supported" error.
                if (found < 0) {
                    detail = strbuf_new();
                    put_fmt(detail, "Digest hash algorithm '%s' not recognised", t->token->s);
                } else if (!http_digest_hashes[found].hash) {
                    detail = strbuf_new();
                    put_fmt(detail, "Digest hash algorithm '%s' not supported", t->token->s);
                } else {
                    d->digest_hash = found;
                }
            }
        } else if (http_ascii_equal_nocase(nm, "qop")) {
            if (!http_expect_char(t, '=') || !http_get_quoted_string(t)) {
                fail = "parse error in Digest qop field";
            } else if (!qop_has_auth(ptrlen_of(t->token))) {
                detail = strbuf_new();
                put_fmt(detail,
                        "quality-of-protection list \"%s\" does not include our only "
                        "supported option \"auth\"",
                        t->token->s);
            }
        } else {
            // Unknown fields are skipped, but their value must still be well formed for the scan
            // to reach the next comma.
            if (!http_expect_char(t, '=') ||
                (!http_get_quoted_string(t) && !http_get_token(t)))
                fail = "parse error in Digest header";
        }
        mem_free(name);
        if (fail)
            return http_auth_error(d, fail);
        if (detail) {
            http_auth_error(d, detail->s);
            strbuf_free(detail);
            return d;
        }
        skip_space(t);
        // The header may end only after a complete field; a trailing comma sends the loop round to
        // a token read that fails.
        if (at_end(t)) {
            d->kind = HTTP_AUTH_DIGEST;
            return d;
        }
        if (!http_expect_char(t, ','))
            return http_auth_error(d, "parse error in Digest header");
    }
}

// The response is hash(hex(ha1):nonce:nc:cnonce:qop:hex(ha2)), with ha1 the hash of
// username:realm:password and ha2 that of method:uri. The client nonce is a parameter, so the same
// inputs give the same output.
void http_digest_response_cnonce(ByteSink *sink, ptrlen username, ptrlen password, ptrlen realm,
                                 ptrlen method, ptrlen uri, ptrlen qop, ptrlen nonce,
                                 ptrlen opaque, bool opaque_present, uint32_t nonce_count,
                                 int hash_index, bool userhash, ptrlen cnonce)
{
    // hash_index must name an entry with a hash, which the parser ensures by refusing the others.
    const HttpDigestHash *dh = &http_digest_hashes[hash_index];
    const hash_alg *alg = dh->hash;
    size_t hlen = alg->hlen;
    unsigned char ha1[MAX_HASH_LEN], ha2[MAX_HASH_LEN], response[MAX_HASH_LEN],
        uhash[MAX_HASH_LEN];
    // Eight hex digits and the NUL: a count of 1 becomes 00000001. The text hashed must be the
    // text sent.
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", static_cast<unsigned>(nonce_count));

    ptrlen a1[] = {username, realm, password};
    hash_joined(alg, a1, 3, ha1);
    ptrlen a2[] = {method, uri};
    hash_joined(alg, a2, 2, ha2);

    strbuf *hex1 = strbuf_new_secret(), *hex2 = strbuf_new_secret();
    put_hex(&hex1->sink, ha1, hlen);
    put_hex(&hex2->sink, ha2, hlen);
    ptrlen r[] = {ptrlen_of(hex1), nonce, ptrlen_make(nc, 8), cnonce, qop, ptrlen_of(hex2)};
    hash_joined(alg, r, 6, response);

    put_data(sink, "username=", 9);
    // The username is sent as hash(username:realm), while ha1 still uses the plain name.
    if (userhash) {
        ptrlen u[] = {username, realm};
        hash_joined(alg, u, 2, uhash);
        put_byte(sink, '"');
        put_hex(sink, uhash, hlen);
        put_byte(sink, '"');
    } else {
        put_quoted(sink, username);
    }
    put_data(sink, ", realm=", 8);
    put_quoted(sink, realm);
    put_data(sink, ", uri=", 6);
    put_quoted(sink, uri);
    put_fmt(sink, ", algorithm=%s, nonce=", dh->name);
    put_quoted(sink, nonce);
    put_fmt(sink, ", nc=%s, cnonce=", nc);
    put_quoted(sink, cnonce);
    put_fmt(sink, ", qop=%.*s, response=\"", PTRLEN_ARGS(qop));
    put_hex(sink, response, hlen);
    put_byte(sink, '"');
    if (opaque_present) {
        put_data(sink, ", opaque=", 9);
        put_quoted(sink, opaque);
    }
    if (userhash)
        put_data(sink, ", userhash=true", 15);

    // ha1 can stand in for the password when computing a response, so it must not stay on the
    // stack.
    mem_wipe(ha1, sizeof ha1);
    mem_wipe(ha2, sizeof ha2);
    mem_wipe(response, sizeof response);
    mem_wipe(uhash, sizeof uhash);
    strbuf_free(hex1);
    strbuf_free(hex2);
}

void http_digest_response(ByteSink *sink, ptrlen username, ptrlen password, ptrlen realm,
                          ptrlen method, ptrlen uri, ptrlen qop, ptrlen nonce, ptrlen opaque,
                          bool opaque_present, uint32_t nonce_count, int hash_index,
                          bool userhash)
{
    // 33 bytes divide evenly into groups of three, so base64 gives 44 characters with no padding.
    unsigned char random[33];
    // The caller must hold the random pool by now, as send_request does.
    random_read(random, sizeof random);
    strbuf *cnonce = base64_encode_strbuf(ptrlen_make(random, sizeof random), 0);
    http_digest_response_cnonce(sink, username, password, realm, method, uri, qop, nonce, opaque,
                                opaque_present, nonce_count, hash_index, userhash,
                                ptrlen_of(cnonce));
    mem_wipe(random, sizeof random);
    strbuf_free(cnonce);
}
