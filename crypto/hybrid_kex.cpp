// The hybrid key exchanges' client and server states. The client sends ek || its classical
// public value and decapsulates the server's ciphertext; the server encapsulates to the client's
// ek and sends the ciphertext || its classical public value. The KEM secret and the classical
// secret (fixed width) go into the method's hash, and K is that digest as an SSH-2 string.
#include <cstring>

#include "crypto/hybrid_kex.h"
#include "crypto/mpint.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Combines a KEM and an elliptic-curve exchange into one key behind the ecdh_alg interface.
// hybrid_kex_new picks a client or a server object, each with its own function table and a nested
// ecdh_key for the classical half. The client makes its KEM key pair on creation, so its public
// value is ready at once. The server has a ciphertext only after its getkey has run, so there
// getkey must come before getpublic. Both getkey functions put the KEM secret into the hash and
// leave the rest to finish_key.
const HybridKexExtra *hybrid_extra(const kex_alg *kex)
{
    return static_cast<const HybridKexExtra *>(kex->extra);
}

struct HybridClient {
    const HybridKexExtra *extra;
    strbuf *pq_ek;
    kem_dk *pq_dk;
    ecdh_key *classical;
    ecdh_key ek;
};

struct HybridServer {
    const HybridKexExtra *extra;
    // Empty until hybrid_server_getkey encapsulates to the client's key.
    strbuf *pq_ciphertext;
    ecdh_key *classical;
    ecdh_key ek;
};

// Valid only for the ek member of a HybridClient; server_of has the same rule for HybridServer.
// The table in vt decides which of the two applies.
HybridClient *client_of(ecdh_key *ek)
{
    return reinterpret_cast<HybridClient *>(reinterpret_cast<char *>(ek) - offsetof(HybridClient, ek));
}
HybridServer *server_of(ecdh_key *ek)
{
    return reinterpret_cast<HybridServer *>(reinterpret_cast<char *>(ek) - offsetof(HybridServer, ek));
}

// Steps common to both sides once the KEM secret is in the hash: the classical secret from the
// rest of the remote string, then K = string(digest). Frees the hash either way.
bool finish_key(const HybridKexExtra *extra, ecdh_key *classical, ssh_hash *h, ptrlen rest,
                ByteSink *bs)
{
    strbuf *classical_data = strbuf_new();
    if (!ecdh_key_getkey(classical, rest, &classical_data->sink)) {
        hash_free(h);
        strbuf_free(classical_data);
        return false;
    }
    // The classical secret arrives as an mpint, whose length varies with its value, so it is
    // rewritten in fixed width before hashing; otherwise the digest would depend on that encoding.
    extra->reformat(ptrlen_of(classical_data), h->sink);
    strbuf_free(classical_data);
    unsigned char hashdata[MAX_HASH_LEN];
    // Read before hash_finish, which ends the life of h.
    size_t hlen = h->vt->hlen;
    hash_finish(h, hashdata);
    // K carries a length prefix: a 32-byte digest becomes 4 length bytes and 32 data bytes.
    put_string(bs, hashdata, hlen);
    mem_wipe(hashdata, sizeof(hashdata));
    return true;
}

// Declared ahead because the tables need these functions and the two constructors need the tables.
ecdh_key *hybrid_client_new(const kex_alg *kex, bool is_server);
void hybrid_client_free(ecdh_key *ek);
void hybrid_client_getpublic(ecdh_key *ek, ByteSink *bs);
bool hybrid_client_getkey(ecdh_key *ek, ptrlen remote, ByteSink *bs);
ecdh_key *hybrid_server_new(const kex_alg *kex, bool is_server);
void hybrid_server_free(ecdh_key *ek);
void hybrid_server_getpublic(ecdh_key *ek, ByteSink *bs);
bool hybrid_server_getkey(ecdh_key *ek, ptrlen remote, ByteSink *bs);

const ecdh_alg hybrid_client_vt = {
    hybrid_client_new, hybrid_client_free, hybrid_client_getpublic, hybrid_client_getkey,
    hybrid_kex_description, 4,
};
const ecdh_alg hybrid_server_vt = {
    hybrid_server_new, hybrid_server_free, hybrid_server_getpublic, hybrid_server_getkey,
    hybrid_kex_description, 4,
};

ecdh_key *hybrid_client_new(const kex_alg *kex, bool is_server)
{
    VT_ASSERT(!is_server);
    HybridClient *s = mem_new_array<HybridClient>(1);
    s->extra = hybrid_extra(kex);
    s->ek.vt = &hybrid_client_vt;
    s->pq_ek = strbuf_new();
    s->pq_dk = kem_keygen(s->extra->kem, &s->pq_ek->sink);
    s->classical = ecdh_key_new(s->extra->classical, false);
    return &s->ek;
}

void hybrid_client_getpublic(ecdh_key *ek, ByteSink *bs)
{
    HybridClient *s = client_of(ek);
    // No length goes between the two parts; the server splits them by the KEM's fixed ek_len.
    put_data_ptrlen(bs, ptrlen_of(s->pq_ek));
    ecdh_key_getpublic(s->classical, bs);
}

bool hybrid_client_getkey(ecdh_key *ek, ptrlen remote, ByteSink *bs)
{
    HybridClient *s = client_of(ek);
    ssh_hash *h = hash_start(s->extra->hash);
    ByteSource src = byte_source_of(remote);
    ptrlen ciphertext = get_data(&src, s->extra->kem->c_len);
    // A string shorter than c_len sets the error flag, and the test then stops before
    // decapsulation. On success the KEM secret has gone directly into h, and what remains of the
    // string is the server's classical value.
    if (get_err(&src) || !kem_decaps(s->pq_dk, h->sink, ciphertext)) {
        hash_free(h);
        return false;
    }
    return finish_key(s->extra, s->classical, h, get_rest(&src), bs);
}

void hybrid_client_free(ecdh_key *ek)
{
    HybridClient *s = client_of(ek);
    strbuf_free(s->pq_ek);
    kem_free_dk(s->pq_dk);
    ecdh_key_free(s->classical);
    mem_wipe_free(s, sizeof(*s));
}

ecdh_key *hybrid_server_new(const kex_alg *kex, bool is_server)
{
    VT_ASSERT(is_server);
    HybridServer *s = mem_new_array<HybridServer>(1);
    s->extra = hybrid_extra(kex);
    s->ek.vt = &hybrid_server_vt;
    s->pq_ciphertext = strbuf_new_secret();
    s->classical = ecdh_key_new(s->extra->classical, true);
    return &s->ek;
}

bool hybrid_server_getkey(ecdh_key *ek, ptrlen remote, ByteSink *bs)
{
    HybridServer *s = server_of(ek);
    ssh_hash *h = hash_start(s->extra->hash);
    ByteSource src = byte_source_of(remote);
    ptrlen pq_ek = get_data(&src, s->extra->kem->ek_len);
    // One call yields both outputs: the ciphertext is kept for hybrid_server_getpublic, and the
    // secret goes into the hash without a buffer of its own.
    if (get_err(&src) || !kem_encaps(s->extra->kem, &s->pq_ciphertext->sink, h->sink, pq_ek)) {
        hash_free(h);
        return false;
    }
    return finish_key(s->extra, s->classical, h, get_rest(&src), bs);
}

void hybrid_server_getpublic(ecdh_key *ek, ByteSink *bs)
{
    HybridServer *s = server_of(ek);
    put_data_ptrlen(bs, ptrlen_of(s->pq_ciphertext));
    ecdh_key_getpublic(s->classical, bs);
}

void hybrid_server_free(ecdh_key *ek)
{
    HybridServer *s = server_of(ek);
    strbuf_free(s->pq_ciphertext);
    ecdh_key_free(s->classical);
    mem_wipe_free(s, sizeof(*s));
}

// Writes the number most significant byte first, with leading zeros up to width: 0x1234 in width
// 32 becomes 30 zero bytes, then 12 34. Bytes above width would be dropped, so width must cover
// the curve's largest secret.
void hybrid_reformat(ptrlen input, ByteSink *output, size_t width)
{
    ByteSource src_obj = byte_source_of(input);
    ByteSource *src = &src_obj;
    mp_int *x = mp_get_ssh2(src);
    // The input comes from this program's own classical exchange and not from the peer, so
    // anything but exactly one mpint is an internal error.
    VT_ASSERT(!get_err(src));
    VT_ASSERT(get_avail(src) == 0);
    for (size_t i = width; i-- > 0;)
        put_byte(output, mp_get_byte(x, i));
    mp_free(x);
}

}  // namespace

// The object returned carries the client or server table, so later calls through its vt no longer
// pass through the selector.
ecdh_key *hybrid_kex_new(const kex_alg *kex, bool is_server)
{
    return is_server ? hybrid_server_new(kex, true) : hybrid_client_new(kex, false);
}

char *hybrid_kex_description(const kex_alg *kex)
{
    const HybridKexExtra *extra = hybrid_extra(kex);
    const char *classical_name;
    const char *name = extra->classical->name;
    // Chosen by the classical method's SSH name. A hybrid built on another classical method needs
    // a branch here, or its description ends in consistency_stop.
    if (!std::strcmp(name, "curve25519-sha256"))
        classical_name = "Curve25519";
    else if (!std::strcmp(name, "ecdh-sha2-nistp256"))
        classical_name = "NIST P256";
    else if (!std::strcmp(name, "ecdh-sha2-nistp384"))
        classical_name = "NIST P384";
    else
        consistency_stop("don't have a name for this classical alg");
    return str_printf("%s / %s hybrid key exchange", extra->kem->description, classical_name);
}

void hybrid_reformat_32(ptrlen input, ByteSink *output)
{
    hybrid_reformat(input, output, 32);
}

// P-384 secrets are 384 / 8 = 48 bytes; the 32-byte version serves Curve25519 and P-256.
void hybrid_reformat_48(ptrlen input, ByteSink *output)
{
    hybrid_reformat(input, output, 48);
}

// The null entries are free, getpublic and getkey, so this table must not become the vt of a key
// object.
const ecdh_alg ssh_hybrid_selector = {
    hybrid_kex_new, nullptr, nullptr, nullptr, hybrid_kex_description, 4,
};
