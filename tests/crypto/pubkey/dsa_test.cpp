// DSA keys: the CAVP SigVer file, the RFC 6979 SHA-1 signatures, the signature forms, the
// private-key checks and the refusal of degenerate groups.
#include <gtest/gtest.h>

#include <string>

#include "crypto/ec_keys.h"
#include "tests/crypto/pubkey/rsa_test_util.h"
#include "utils/memory.h"

namespace {

// Checks DSA through the generic ssh_key calls, turning hex records from data files into key and
// signature blobs. The vector tests build public or private keys from a record, then verify stored
// signatures or compare new ones byte for byte; both rely on pad20 for the fixed 20-byte width of
// r and s. The last test starts from one good group, alters it case by case and expects key
// construction to return null.
Bytes text_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Zeros go on the left, so a value of 38 digits gains "00" and still fills 20 bytes. The input
// must have at most 40 digits, because 40 - hex.size() is unsigned.
Bytes pad20(const std::string &hex)
{
    Bytes b = unhex(std::string(40 - hex.size(), '0') + hex);
    return b;
}

TEST(DsaVectors, CavpSigVer)
{
    // The group carries over between records: one with P replaces all three values, and the
    // following Msg records reuse them.
    std::string P, Q, G;
    int n = 0;
    for (const RspRecord &r : read_rsp(pubkey_data_path("dsa/SigVer.rsp"))) {
        if (r.has("P"))
            P = r.get("P"), Q = r.get("Q"), G = r.get("G");
        if (!r.has("Msg"))
            continue;
        KeyOwner key(ssh_key_new_pub(&ssh_dsa, pl(dsa_pub_blob(P, Q, G, r.get("Y")))));
        ASSERT_TRUE(key.key);
        Bytes body = pad20(r.get("R"));
        Bytes s = pad20(r.get("S"));
        body.insert(body.end(), s.begin(), s.end());
        bool want = r.get("Result")[0] == 'P';
        EXPECT_EQ(ssh_key_verify(key.key, pl(sig_blob("ssh-dss", body)), pl(unhex(r.get("Msg")))),
                  want)
            << r.get("Msg");
        n++;
    }
    // With no records the loop would pass without checking a signature, so the count is pinned.
    EXPECT_EQ(n, 15);
}

TEST(DsaVectors, Rfc6979Sha1Signatures)
{
    auto recs = read_rsp(pubkey_data_path("dsa/rfc6979_a21.txt"));
    ASSERT_EQ(recs.size(), 3u);
    const RspRecord &k = recs[0];
    StrbufOwner priv;
    put_mp_hex(&priv.sb->sink, k.get("X"));
    KeyOwner key(ssh_key_new_priv(&ssh_dsa, pl(dsa_pub_blob(k.get("P"), k.get("Q"), k.get("G"), k.get("Y"))),
                                  ptrlen_of(priv.sb)));
    ASSERT_TRUE(key.key);
    for (size_t i = 1; i < recs.size(); i++) {
        Bytes msg = text_bytes(recs[i].get("Msg"));
        MpPtr q = mp_hex_value(k.get("Q")), x = mp_hex_value(k.get("X"));
        // Testing the nonce by itself tells a wrong derivation from wrong signing arithmetic.
        MpPtr nonce(rfc6979_nonce(&ssh_sha1, q.get(), x.get(), pl(msg)));
        EXPECT_EQ(mp_hex(nonce.get()), mp_hex(mp_hex_value(recs[i].get("K")).get()));
        Bytes sig = key_sign(key.key, msg);
        Bytes want = pad20(recs[i].get("R")), s = pad20(recs[i].get("S"));
        want.insert(want.end(), s.begin(), s.end());
        EXPECT_EQ(tohex(sig), tohex(sig_blob("ssh-dss", want)));
        EXPECT_TRUE(ssh_key_verify(key.key, pl(sig), pl(msg)));
        // The bare 40-byte form verifies too; a changed message does not.
        EXPECT_TRUE(ssh_key_verify(key.key, pl(want), pl(msg)));
        EXPECT_FALSE(ssh_key_verify(key.key, pl(want), pl(text_bytes("other"))));
        Bytes wrong = sig_blob("ssh-rsa", want);
        EXPECT_FALSE(ssh_key_verify(key.key, pl(wrong), pl(msg)));
    }

    // The check value of the group, right and wrong; and a wrong x.
    StrbufOwner params;
    // The check value is the SHA-1 of p, q and g in this order; it follows x in the private blob.
    // The key above loaded from x alone, so it is optional.
    for (const char *f : {"P", "Q", "G"})
        put_mp_hex(&params.sb->sink, k.get(f));
    Bytes check = hash_bytes(&ssh_sha1, Bytes(params.sb->u, params.sb->u + params.sb->len));
    Bytes pub = dsa_pub_blob(k.get("P"), k.get("Q"), k.get("G"), k.get("Y"));
    for (bool good : {true, false}) {
        StrbufOwner p2;
        put_mp_hex(&p2.sb->sink, k.get("X"));
        Bytes c = check;
        if (!good)
            c[0] ^= 1;
        put_bytes_string(&p2.sb->sink, c);
        ssh_key *kk = ssh_key_new_priv(&ssh_dsa, pl(pub), ptrlen_of(p2.sb));
        EXPECT_EQ(kk != nullptr, good);
        if (kk)
            ssh_key_free(kk);
    }
    StrbufOwner bad;
    // This is x + 1: still below q, but it no longer gives y = g^x mod p.
    put_mp_hex(&bad.sb->sink, "411602CB19A6CCC34494D79D98EF1E7ED5AF25F8");
    EXPECT_EQ(ssh_key_new_priv(&ssh_dsa, pl(pub), ptrlen_of(bad.sb)), nullptr);

    char *cs = ssh_key_cache_str(key.key);
    EXPECT_EQ(std::string(cs).substr(0, 10), "0x86f5ca03");
    EXPECT_EQ(std::count(cs, cs + strlen(cs), ','), 3);
    mem_free(cs);
    EXPECT_EQ(ssh_key_public_bits(&ssh_dsa, pl(pub)), 1024);
}

TEST(DsaKeys, DegenerateGroupsAreRefused)
{
    auto recs = read_rsp(pubkey_data_path("dsa/rfc6979_a21.txt"));
    ASSERT_FALSE(recs.empty());
    const RspRecord &k = recs[0];
    std::string P = k.get("P"), Q = k.get("Q"), G = k.get("G"), Y = k.get("Y");
    std::string evenP = P.substr(0, P.size() - 1) + "8";
    std::string evenQ = Q.substr(0, Q.size() - 1) + "0";
    // An empty string stands for zero, "9f" + Q adds 8 bits to the 160-bit q, and the last row
    // swaps p and q.
    struct {
        const char *what;
        std::string p, q, g, y;
    } cases[] = {
        {"p zero", "", Q, G, Y},         {"q zero", P, "", G, Y},
        {"even p", evenP, Q, G, Y},      {"even q", P, evenQ, G, Y},
        {"q of 168 bits", P, "9f" + Q, G, Y},
        {"g zero", P, Q, "", Y},         {"g one", P, Q, "1", Y},
        {"g equal to p", P, Q, P, Y},    {"y zero", P, Q, G, ""},
        {"q above p", Q, P, G, Y},
    };
    for (const auto &c : cases) {
        Bytes blob = dsa_pub_blob(c.p, c.q, c.g, c.y);
        EXPECT_EQ(ssh_key_new_pub(&ssh_dsa, pl(blob)), nullptr) << c.what;
        EXPECT_EQ(ssh_key_public_bits(&ssh_dsa, pl(blob)), -1) << c.what;
    }
    Bytes good = dsa_pub_blob(P, Q, G, Y);
    // The cuts at 0, 7, 14 and so on end inside length words as well as inside values. The bound
    // keeps the complete blob out, so each prefix lacks data.
    for (size_t cut = 0; cut < good.size(); cut += 7)
        EXPECT_EQ(ssh_key_new_pub(&ssh_dsa, ptrlen_make(good.data(), cut)), nullptr);
}

}  // namespace
