// Helpers of the elliptic-curve tests: key blobs from raw material, signing into bytes, and
// the points and scalars of the curve records as plain hex.
#pragma once

#include <string>

#include "crypto/ec_keys.h"
#include "tests/crypto/crypto_test_util.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

// put_string that also takes an empty vector (whose data() may be null).
inline void put_bytes_string(ByteSink *bs, const Bytes &b)
{
    put_uint32(bs, static_cast<uint32_t>(b.size()));
    if (!b.empty())
        put_data(bs, b.data(), b.size());
}

struct StrbufOwner {
    strbuf *sb = strbuf_new();
    ~StrbufOwner() { strbuf_free(sb); }
    Bytes bytes() const { return Bytes(sb->u, sb->u + sb->len); }
};

inline std::string pubkey_data_path(const std::string &rel)
{
    return std::string(VT_TEST_DATA_DIR) + "/pubkey/" + rel;
}

// string ssh_id [, string curve name], string point
inline Bytes ec_public_blob(const key_alg *alg, const Bytes &point)
{
    StrbufOwner b;
    put_string_cstr(b.sb, alg->ssh_id);
    const EcAlgExtra *x = static_cast<const EcAlgExtra *>(alg->extra);
    if (x->curve()->type == EC_WEIERSTRASS)
        put_string_cstr(b.sb, x->curve()->name);
    put_bytes_string(&b.sb->sink, point);
    return b.bytes();
}

inline Bytes key_public_blob(ssh_key *key)
{
    StrbufOwner b;
    ssh_key_public_blob(key, &b.sb->sink);
    return b.bytes();
}

inline Bytes key_sign(ssh_key *key, const Bytes &data)
{
    StrbufOwner b;
    ssh_key_sign(key, pl(data), 0, &b.sb->sink);
    return b.bytes();
}

// string ssh_id, string body
inline Bytes sig_blob(const char *id, const Bytes &body)
{
    StrbufOwner b;
    put_string_cstr(b.sb, id);
    put_bytes_string(&b.sb->sink, body);
    return b.bytes();
}

// The EdDSA private blob: a string of the secret.
inline Bytes string_blob(const Bytes &s)
{
    StrbufOwner b;
    put_bytes_string(&b.sb->sink, s);
    return b.bytes();
}

inline std::string mp_hex(const mp_int *x)
{
    char *h = mp_format_hex(x);
    std::string s(h);
    mem_free(h);
    return s;
}

inline Bytes bytes_of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}
