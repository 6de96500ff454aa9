// Helpers of the RSA and DSA tests: integers and key blobs from hex, RSA keys built from
// their parts.
#pragma once

#include <memory>
#include <string>

#include "crypto/dsa.h"
#include "crypto/rsa.h"
#include "tests/crypto/pubkey/ec_test_util.h"

using MpPtr = std::unique_ptr<mp_int, MpFree>;

inline MpPtr mp_hex_value(const std::string &hex)
{
    std::string h = hex.size() % 2 ? "0" + hex : hex;
    return MpPtr(mp_from_bytes_be(pl(unhex(h))));
}

inline void put_mp_hex(ByteSink *bs, const std::string &hex)
{
    MpPtr v = mp_hex_value(hex);
    mp_put_ssh2(bs, v.get());
}

// string "ssh-rsa", mpint e, mpint n
inline Bytes rsa_pub_blob(const std::string &n, const std::string &e)
{
    StrbufOwner b;
    put_string_cstr(b.sb, "ssh-rsa");
    put_mp_hex(&b.sb->sink, e);
    put_mp_hex(&b.sb->sink, n);
    return b.bytes();
}

// mpint d, p, q, iqmp (iqmp computed here)
inline Bytes rsa_priv_blob(const std::string &d, const std::string &p, const std::string &q)
{
    MpPtr P = mp_hex_value(p), Q = mp_hex_value(q);
    MpPtr iqmp(mp_invert(Q.get(), P.get()));
    StrbufOwner b;
    put_mp_hex(&b.sb->sink, d);
    mp_put_ssh2(b.sb, P.get());
    mp_put_ssh2(b.sb, Q.get());
    mp_put_ssh2(b.sb, iqmp.get());
    return b.bytes();
}

inline Bytes dsa_pub_blob(const std::string &p, const std::string &q, const std::string &g,
                          const std::string &y)
{
    StrbufOwner b;
    put_string_cstr(b.sb, "ssh-dss");
    for (const std::string *v : {&p, &q, &g, &y})
        put_mp_hex(&b.sb->sink, *v);
    return b.bytes();
}

inline RsaKey *rsa_of_key(ssh_key *key)
{
    return reinterpret_cast<RsaKey *>(reinterpret_cast<char *>(key) - offsetof(RsaKey, sshk));
}

struct KeyOwner {
    ssh_key *key;
    explicit KeyOwner(ssh_key *k) : key(k) {}
    ~KeyOwner()
    {
        if (key)
            ssh_key_free(key);
    }
    KeyOwner(const KeyOwner &) = delete;
    KeyOwner &operator=(const KeyOwner &) = delete;
};

inline Bytes key_sign_flags(ssh_key *key, const Bytes &data, unsigned flags)
{
    StrbufOwner b;
    ssh_key_sign(key, pl(data), flags, &b.sb->sink);
    return b.bytes();
}

// The value of the second string of a signature blob.
inline Bytes sig_body(const Bytes &sig)
{
    ByteSource src = byte_source_of(pl(sig));
    get_string(&src);
    ptrlen body = get_string(&src);
    return Bytes(ptrlen_bytes(body), ptrlen_bytes(body) + body.len);
}
