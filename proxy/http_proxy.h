// The pieces of the HTTP CONNECT negotiator: the header tokenizer, Proxy-Authenticate parsing
// and Digest credentials.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct strbuf;

enum : int {
    HTTP_AUTH_ERROR = 0,
    HTTP_AUTH_NONE = 1,
    HTTP_AUTH_BASIC = 2,
    HTTP_AUTH_DIGEST = 3,
};

struct HttpDigestHash {
    const char *name;
    const struct hash_alg *hash;  // null when not supported
    size_t length;
};
constexpr int HTTP_DIGEST_HASH_COUNT = 3;
extern const HttpDigestHash http_digest_hashes[HTTP_DIGEST_HASH_COUNT];

struct HttpAuthDetails {
    int kind;
    int digest_hash;
    strbuf *realm, *nonce, *opaque, *error;
    bool opaque_present, userhash, stale;
};

HttpAuthDetails *http_auth_details_new();
void http_auth_details_free(HttpAuthDetails *d);
// A record of kind HTTP_AUTH_ERROR whose text is the parse-error prefix and detail.
HttpAuthDetails *http_auth_error(HttpAuthDetails *d, const char *detail);

// Reading a header line from *pos.
struct HttpTokenizer {
    const strbuf *header;
    size_t *pos;
    strbuf *token;
};
bool http_get_token(HttpTokenizer *t);
bool http_get_quoted_string(HttpTokenizer *t);
bool http_expect_char(HttpTokenizer *t, char c);

// Parses the rest of a Proxy-Authenticate header.
HttpAuthDetails *http_parse_auth_header(HttpTokenizer *t);

bool http_ascii_equal_nocase(ptrlen a, const char *b);

// Digest credentials with 33 random bytes from the pool as client nonce; the pool must be
// referenced.
void http_digest_response(ByteSink *sink, ptrlen username, ptrlen password, ptrlen realm,
                          ptrlen method, ptrlen uri, ptrlen qop, ptrlen nonce, ptrlen opaque,
                          bool opaque_present, uint32_t nonce_count, int hash_index,
                          bool userhash);
// The same with a given client nonce.
void http_digest_response_cnonce(ByteSink *sink, ptrlen username, ptrlen password, ptrlen realm,
                                 ptrlen method, ptrlen uri, ptrlen qop, ptrlen nonce,
                                 ptrlen opaque, bool opaque_present, uint32_t nonce_count,
                                 int hash_index, bool userhash, ptrlen cnonce);
