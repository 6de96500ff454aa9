// ECDSA and EdDSA key tables, and the ECDH tables: blobs, texts, and the rejection of what a
// peer or a file must not get through.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/key_components.h"
#include "crypto/random.h"
#include "tests/crypto/pubkey/ec_test_util.h"
#include "utils/str.h"

namespace {

// Exercises ECDSA and EdDSA keys and the ECDH exchanges through their method tables, so one test
// body can serve several curves. make_key builds a valid private key from a small fixed number;
// the key tests export its blobs, reload them or alter one part, and expect null or a failed
// verify for the altered ones. The exchange tests take their algorithms from kex_rows and hold a
// reference on the random pool while they generate keys. Keys, numbers and texts are freed by
// hand, while StrbufOwner frees its own buffer.
struct RandomPool {
    RandomPool() { random_ref(); }
    ~RandomPool() { random_unref(); }
};

// A key of each table, made from a fixed secret: the EdDSA seed, or the ECDSA private value
// with its public point computed here.
ssh_key *make_key(const key_alg *alg, uint64_t secret = 0x1234567)
{
    const EcAlgExtra *x = static_cast<const EcAlgExtra *>(alg->extra);
    const EccCurve *c = x->curve();
    if (c->type == EC_EDWARDS) {
        // The public key is a * G for the clamped hash of the seed.
        Bytes seed(c->fieldBytes, 0);
        // The secret fills the first 8 bytes in little-endian order and the rest stays zero:
        // 0x1234567 gives 67 45 23 01 00 and so on.
        for (int i = 0; i < 8; i++)
            seed[i] = (unsigned char)(secret >> (8 * i));
        unsigned char h[MAX_HASH_LEN];
        hash_oneshot(x->hash, pl(seed), h);
        mp_int *a = mp_from_bytes_le(ptrlen_make(h, c->fieldBytes));
        // Clamping as in RFC 8032. For Ed25519, with 255 bits and cofactor 8, it clears bit 255,
        // sets bit 254 and clears bits 0 to 2. Without it the point computed below would not
        // belong to the seed.
        for (size_t i = c->fieldBits; i < 8 * c->fieldBytes; i++)
            mp_set_bit(a, i, 0);
        mp_set_bit(a, c->fieldBits - 1, 1);
        for (size_t i = 0; i < c->e.log2Cofactor; i++)
            mp_set_bit(a, i, 0);
        EdPoint *A = ed_multiply(c->e.G, a);
        StrbufOwner pt;
        ecc_edwards_encode_point(c, A, &pt.sb->sink);
        ed_point_free(A);
        mp_free(a);
        return ssh_key_new_priv(alg, pl(ec_public_blob(alg, pt.bytes())), pl(string_blob(seed)));
    }
    // For ECDSA the secret is the private value itself, so it must lie between 1 and n - 1. Its
    // blob is a bare mpint, where EdDSA wraps the seed in a string.
    mp_int *d = mp_from_word(secret);
    WeierPoint *Q = weier_multiply(c->w.G, d);
    StrbufOwner pt, priv;
    ecc_weierstrass_encode_point(c, Q, &pt.sb->sink);
    mp_put_ssh2(priv.sb, d);
    weier_point_free(Q);
    mp_free(d);
    return ssh_key_new_priv(alg, pl(ec_public_blob(alg, pt.bytes())), pl(priv.bytes()));
}

// The malformed-blob test walks this list. TablesAndBlobsRoundTrip keeps its own rows with the
// expected texts, so a new curve has to be added in both places.
const key_alg *const all_algs[] = {&ssh_ed25519, &ssh_ed448, &ssh_ecdsa_nistp256,
                                   &ssh_ecdsa_nistp384, &ssh_ecdsa_nistp521};

TEST(EcKeys, TablesAndBlobsRoundTrip)
{
    struct Row {
        const key_alg *alg;
        const char *desc;
        int bits;
    } rows[] = {{&ssh_ed25519, "Ed25519", 255},
                {&ssh_ed448, "Ed448", 448},
                {&ssh_ecdsa_nistp256, "NIST p256", 256},
                {&ssh_ecdsa_nistp384, "NIST p384", 384},
                {&ssh_ecdsa_nistp521, "NIST p521", 521}};
    for (auto &r : rows) {
        const key_alg *alg = r.alg;
        EXPECT_STREQ(alg->cache_id, alg->ssh_id);
        EXPECT_FALSE(alg->is_certificate);
        EXPECT_EQ(alg->supported_flags(alg), 0u);
        EXPECT_STREQ(alg->alternate_ssh_id(alg, 4), alg->ssh_id);
        EXPECT_FALSE(alg->variable_size(alg));
        // An empty blob still gives the size, so the answer comes from the curve and not from key
        // data.
        EXPECT_EQ(alg->pubkey_bits(alg, ptrlen_empty()), r.bits);
        char *desc = alg->alg_desc(alg);
        EXPECT_STREQ(desc, r.desc);
        mem_free(desc);

        ssh_key *key = make_key(alg);
        ASSERT_NE(key, nullptr) << alg->ssh_id;
        EXPECT_TRUE(ssh_key_has_private(key));
        EXPECT_EQ(ssh_key_base_key(key), key);
        EXPECT_EQ(ssh_key_invalid(key, 0), nullptr);
        Bytes pub = key_public_blob(key);
        StrbufOwner priv, openssh;
        ssh_key_private_blob(key, &priv.sb->sink);
        ssh_key_openssh_blob(key, &openssh.sb->sink);

        // The key is rebuilt in three ways: pk from the public blob alone, k2 from the public and
        // private blobs, k3 from the OpenSSH record. Each uses what the original key exported.
        ssh_key *pk = ssh_key_new_pub(alg, pl(pub));
        ASSERT_NE(pk, nullptr);
        EXPECT_FALSE(ssh_key_has_private(pk));
        EXPECT_EQ(key_public_blob(pk), pub);
        ssh_key *k2 = ssh_key_new_priv(alg, pl(pub), pl(priv.bytes()));
        ASSERT_NE(k2, nullptr);
        Bytes ob = openssh.bytes();
        ByteSource src = byte_source_of(pl(ob));
        ssh_key *k3 = ssh_key_new_priv_openssh(alg, &src);
        ASSERT_NE(k3, nullptr) << alg->ssh_id;
        // The loader reads from a source that could hold more data after the record, so it matters
        // that it consumes exactly the bytes that were written.
        EXPECT_EQ(get_avail(&src), 0u);
        EXPECT_EQ(key_public_blob(k3), pub);

        Bytes msg = bytes_of("the data to sign");
        // Signing with k3 rather than key shows that the private part survived the OpenSSH form.
        Bytes sig = key_sign(k3, msg);
        EXPECT_EQ(sig, key_sign(key, msg));  // deterministic in both families
        EXPECT_TRUE(ssh_key_verify(pk, pl(sig), pl(msg)));
        EXPECT_FALSE(ssh_key_verify(pk, pl(sig), pl(bytes_of("other data"))));
        // A signature under another algorithm's name is refused.
        const key_alg *other = alg == &ssh_ed25519 ? &ssh_ed448 : &ssh_ed25519;
        // The first string is the algorithm name and is skipped; the second is the raw signature,
        // which then goes unchanged under the other name.
        ByteSource ss = byte_source_of(pl(sig));
        get_string(&ss);
        ptrlen body = get_string(&ss);
        Bytes renamed = sig_blob(other->ssh_id, Bytes(ptrlen_bytes(body), ptrlen_bytes(body) + body.len));
        EXPECT_FALSE(ssh_key_verify(pk, pl(renamed), pl(msg)));
        for (ssh_key *k : {key, pk, k2, k3})
            ssh_key_free(k);
    }
}

TEST(EcKeys, CacheStringsAndComponents)
{
    ssh_key *e = make_key(&ssh_ecdsa_nistp256), *d = make_key(&ssh_ed25519);
    char *es = ssh_key_cache_str(e), *ds = ssh_key_cache_str(d);
    EXPECT_TRUE(str_has_prefix(es, "nistp256,0x")) << es;
    // The search starts after "nistp256,0x", which is 9 + 2 characters. From the start of the text
    // it would match the comma before x and prove nothing about y.
    EXPECT_NE(std::strstr(es + 11, ",0x"), nullptr);
    EXPECT_TRUE(str_has_prefix(ds, "0x")) << ds;
    EXPECT_NE(std::strstr(ds, ",0x"), nullptr);
    mem_free(es);
    mem_free(ds);
    KeyComponents *kc = ssh_key_components(e);
    // This has to be a fatal check, since the entries up to index 4 are read below.
    ASSERT_EQ(kc->count, 5u);
    const char *names[] = {"key_type", "curve_name", "public_affine_x", "public_affine_y",
                           "private_exponent"};
    for (size_t i = 0; i < 5; i++)
        EXPECT_STREQ(kc->entries[i].name, names[i]);
    EXPECT_STREQ(kc->entries[0].str->s, "ECDSA");
    EXPECT_STREQ(kc->entries[1].str->s, "nistp256");
    // The default secret of make_key comes back unchanged as the private exponent.
    EXPECT_EQ(mp_hex(kc->entries[4].mp), "1234567");
    key_components_destroy(kc);
    kc = ssh_key_components(d);
    EXPECT_STREQ(kc->entries[0].str->s, "EdDSA");
    EXPECT_STREQ(kc->entries[1].str->s, "Ed25519");
    key_components_destroy(kc);
    ssh_key_free(e);
    ssh_key_free(d);
}

// The point at infinity must not be an ECDSA public key: it would verify forged signatures.
TEST(EcKeys, EcdsaPublicKeyChecks)
{
    const key_alg *alg = &ssh_ecdsa_nistp256;
    // In the SEC 1 encoding a single zero byte is the point at infinity.
    EXPECT_EQ(ssh_key_new_pub(alg, pl(ec_public_blob(alg, Bytes{0}))), nullptr);
    ssh_key *key = make_key(alg);
    Bytes pub = key_public_blob(key);
    // Wrong curve name; a point off the curve; a coordinate not below p.
    StrbufOwner wrong;
    // The algorithm name and the point are both right for P-256, so only the inner curve name can
    // cause the refusal.
    put_string_cstr(wrong.sb, alg->ssh_id);
    put_string_cstr(wrong.sb, "nistp384");
    ByteSource src = byte_source_of(pl(pub));
    // Skips the algorithm name and the curve name to reach the point.
    get_string(&src);
    get_string(&src);
    ptrlen pt = get_string(&src);
    put_string_ptrlen(wrong.sb, pt);
    EXPECT_EQ(ssh_key_new_pub(alg, pl(wrong.bytes())), nullptr);
    Bytes off(ptrlen_bytes(pt), ptrlen_bytes(pt) + pt.len);
    // The last byte is the low end of y. For one x only y and p - y satisfy the curve equation, so
    // changing y by one leaves the curve.
    off.back() ^= 1;
    EXPECT_EQ(ssh_key_new_pub(alg, pl(ec_public_blob(alg, off))), nullptr);
    Bytes big(ptrlen_bytes(pt), ptrlen_bytes(pt) + pt.len);
    // Byte 0 is the form byte and bytes 1 to 32 hold x. All ones make x = 2^256 - 1, which is
    // above the P-256 prime.
    std::memset(big.data() + 1, 0xff, 32);
    EXPECT_EQ(ssh_key_new_pub(alg, pl(ec_public_blob(alg, big))), nullptr);
    // A compressed point decodes to the same key.
    Bytes comp(ptrlen_bytes(pt), ptrlen_bytes(pt) + 33);
    // The form byte is 2 for an even y and 3 for an odd one. The full point has 1 + 32 + 32 bytes,
    // so offset 64 holds the low byte of y.
    comp[0] = 2 | (ptrlen_bytes(pt)[64] & 1);
    ssh_key *ck = ssh_key_new_pub(alg, pl(ec_public_blob(alg, comp)));
    ASSERT_NE(ck, nullptr);
    EXPECT_EQ(key_public_blob(ck), pub);
    ssh_key_free(ck);
    ssh_key_free(key);
}

// r = 0 and s >= n are refused although the arithmetic still runs.
TEST(EcKeys, EcdsaSignatureRanges)
{
    const key_alg *alg = &ssh_ecdsa_nistp256;
    ssh_key *key = make_key(alg);
    Bytes msg = bytes_of("m");
    Bytes sig = key_sign(key, msg);
    // Two layers are unpacked: the outer blob holds the name and a body, and the body holds r and
    // s as mpints.
    ByteSource src = byte_source_of(pl(sig));
    get_string(&src);
    ByteSource body = byte_source_of(get_string(&src));
    mp_int *r = mp_get_ssh2(&body), *s = mp_get_ssh2(&body);
    const mp_int *n = curve_nistp256()->w.order;
    // Adding n leaves a value unchanged modulo n, so the arithmetic alone would accept r + n or s
    // + n. Only the range check from 1 to n - 1 tells them apart.
    mp_int *zero = mp_from_word(0), *splusn = mp_add(s, n), *rplusn = mp_add(r, n);
    // The first row encodes the good pair again, which shows that the refusals come from the
    // values and not from the way the blob is rebuilt.
    struct Case {
        const mp_int *r, *s;
        bool ok;
    } cases[] = {{r, s, true}, {zero, s, false}, {r, zero, false}, {r, splusn, false},
                 {rplusn, s, false}, {n, s, false}};
    for (auto &c : cases) {
        StrbufOwner b;
        mp_put_ssh2(b.sb, c.r);
        mp_put_ssh2(b.sb, c.s);
        EXPECT_EQ(ssh_key_verify(key, pl(sig_blob(alg->ssh_id, b.bytes())), pl(msg)), c.ok);
    }
    // Trailing or missing parts of the signature.
    EXPECT_FALSE(ssh_key_verify(key, pl(Bytes(sig.begin(), sig.end() - 1)), pl(msg)));
    // n is left out because it belongs to the curve record.
    for (mp_int *v : {r, s, zero, splusn, rplusn})
        mp_free(v);
    ssh_key_free(key);
}

TEST(EcKeys, EddsaSignatureChecks)
{
    const key_alg *alg = &ssh_ed25519;
    ssh_key *key = make_key(alg);
    Bytes msg = bytes_of("m");
    Bytes sig = key_sign(key, msg);
    // The last 64 bytes of the blob are R and then S, 32 bytes each.
    Bytes body(sig.end() - 64, sig.end());
    EXPECT_TRUE(ssh_key_verify(key, pl(sig_blob(alg->ssh_id, body)), pl(msg)));
    // 63 and 65 bytes.
    EXPECT_FALSE(ssh_key_verify(key, pl(sig_blob(alg->ssh_id, Bytes(body.begin(), body.end() - 1))), pl(msg)));
    Bytes longer = body;
    longer.push_back(0);
    EXPECT_FALSE(ssh_key_verify(key, pl(sig_blob(alg->ssh_id, longer)), pl(msg)));
    // S + l verifies arithmetically but is not canonical.
    mp_int *S = mp_from_bytes_le(ptrlen_make(body.data() + 32, 32));
    // l times the base point is the identity, which is why the sum still satisfies the equation.
    // Both S and l are below 2^253, so the sum fits in 32 bytes.
    mp_int *Sl = mp_add(S, curve_ed25519()->e.order);
    Bytes mall = body;
    for (size_t i = 0; i < 32; i++)
        mall[32 + i] = mp_get_byte(Sl, i);
    EXPECT_FALSE(ssh_key_verify(key, pl(sig_blob(alg->ssh_id, mall)), pl(msg)));
    // R with y >= p: p + 1 encodes y = 1 non-canonically.
    Bytes bad = body;
    // A copy is changed because p belongs to the curve record. p + 1 is 2^255 - 18, which still
    // fits below the sign bit, so the encoding differs from a normal one only in its range.
    mp_int *p1 = mp_copy(curve_ed25519()->p);
    mp_add_integer_into(p1, p1, 1);
    for (size_t i = 0; i < 32; i++)
        bad[i] = mp_get_byte(p1, i);
    EXPECT_FALSE(ssh_key_verify(key, pl(sig_blob(alg->ssh_id, bad)), pl(msg)));
    // x = 0 with the sign bit set (y = 1) is no encoding of any point.
    Bytes neg0(32, 0);
    // y is little-endian, so byte 0 makes it 1, and the top bit of byte 31 is the sign of x. y = 1
    // forces x = 0, which has no negative.
    neg0[0] = 1;
    neg0[31] = 0x80;
    EXPECT_EQ(ecc_edwards_decode_point(curve_ed25519(), pl(neg0)), nullptr);
    EXPECT_EQ(ssh_key_new_pub(alg, pl(ec_public_blob(alg, neg0))), nullptr);
    // With the sign bit clear the same bytes are the identity (0, 1), and the decoder takes them.
    // The refusal above therefore depends on the sign bit alone.
    neg0[31] = 0;
    EdPoint *one = ecc_edwards_decode_point(curve_ed25519(), pl(neg0));
    EXPECT_NE(one, nullptr);
    ed_point_free(one);
    for (mp_int *v : {S, Sl, p1})
        mp_free(v);
    ssh_key_free(key);
}

// A malformed private blob must not load as a key with a zero private value.
TEST(EcKeys, MalformedPrivateBlobsFail)
{
    for (const key_alg *alg : all_algs) {
        ssh_key *key = make_key(alg);
        Bytes pub = key_public_blob(key);
        StrbufOwner priv;
        ssh_key_private_blob(key, &priv.sb->sink);
        Bytes good = priv.bytes();
        Bytes truncated(good.begin(), good.end() - 1);
        // The two-byte blob is too short for a length word, and the truncated one promises a byte
        // more than it has. Four zero bytes are well formed but empty: a private value of zero for
        // ECDSA, a seed of the wrong length for EdDSA.
        for (const Bytes &b : {Bytes{}, Bytes{0, 0}, truncated, Bytes{0, 0, 0, 0}})
            EXPECT_EQ(ssh_key_new_priv(alg, pl(pub), pl(b)), nullptr) << alg->ssh_id << " " << tohex(b);
        ssh_key_free(key);
    }
}

TEST(EcKeys, EddsaOpensshRecordChecks)
{
    ssh_key *key = make_key(&ssh_ed25519);
    StrbufOwner ob;
    ssh_key_openssh_blob(key, &ob.sb->sink);
    Bytes rec = ob.bytes();
    // string A (32), string S (64): secret then a copy of A.
    ASSERT_EQ(rec.size(), 4 + 32 + 4 + 64u);
    // The key is freed inside the lambda, so the checks below see only whether the record loaded.
    auto load = [](const Bytes &b) {
        ByteSource src = byte_source_of(pl(b));
        ssh_key *k = ssh_key_new_priv_openssh(&ssh_ed25519, &src);
        bool ok = k != nullptr;
        if (k)
            ssh_key_free(k);
        return ok;
    };
    EXPECT_TRUE(load(rec));
    Bytes differ = rec;
    // The last byte belongs to the copy of A inside the second string, so the two public keys no
    // longer agree.
    differ.back() ^= 1;
    EXPECT_FALSE(load(differ));
    Bytes long65 = rec;
    // Offset 39 is the low byte of the second length word: 4 + 32 + 3. Changing 64 to 65 and
    // appending a byte keeps the framing consistent, so only a check of the fixed length can
    // refuse it.
    long65[39] = 65;
    long65.push_back(0);
    EXPECT_FALSE(load(long65));
    EXPECT_FALSE(load(Bytes(rec.begin(), rec.end() - 1)));
    ssh_key_free(key);
}

#ifndef _WIN32
TEST(EcKeysDeathTest, PrivatePartsNeedAPrivateKey)
{
    ssh_key *key = make_key(&ssh_ecdsa_nistp256);
    ssh_key *pk = ssh_key_new_pub(&ssh_ecdsa_nistp256, pl(key_public_blob(key)));
    StrbufOwner b;
    // The statement runs in a child process whose error output must match the text, so the keys
    // and the buffer here stay usable and are freed as usual.
    EXPECT_DEATH(ssh_key_private_blob(pk, &b.sb->sink), "ek->privateKey");
    EXPECT_DEATH(ssh_key_sign(pk, ptrlen_of("x"), 0, &b.sb->sink), "ek->privateKey");
    ssh_key *ek = make_key(&ssh_ed448);
    ssh_key *epk = ssh_key_new_pub(&ssh_ed448, pl(key_public_blob(ek)));
    EXPECT_DEATH(ssh_key_sign(epk, ptrlen_of("x"), 0, &b.sb->sink), "ek->privateKey");
    for (ssh_key *k : {key, pk, ek, epk})
        ssh_key_free(k);
}
#endif

// A row carries a complete kex_alg, which pairs a hash with the Montgomery (ssh_ecdhkex_m) or the
// Weierstrass (ssh_ecdhkex_w) method table.
struct KexRow {
    kex_alg kex;
    const char *description;
    size_t public_len;
};

// Montgomery curves send one coordinate, 32 or 56 bytes. Weierstrass curves send a form byte and
// two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97, and 1 + 2 * 66 = 133, since 521 bits need 66
// bytes. The order matters, because later tests pick rows 0, 1 and 2 by index.
const KexRow kex_rows[] = {
    {{"curve25519-sha256", nullptr, KEXTYPE_ECDH, &ssh_sha256, &ssh_ecdhkex_m, &ec_kex_curve25519},
     "ECDH key exchange with curve Curve25519", 32},
    {{"curve448-sha512", nullptr, KEXTYPE_ECDH, &ssh_sha512, &ssh_ecdhkex_m, &ec_kex_curve448},
     "ECDH key exchange with curve Curve448", 56},
    {{"ecdh-sha2-nistp256", nullptr, KEXTYPE_ECDH, &ssh_sha256, &ssh_ecdhkex_w, &ec_kex_nistp256},
     "ECDH key exchange with curve nistp256", 65},
    {{"ecdh-sha2-nistp384", nullptr, KEXTYPE_ECDH, &ssh_sha384, &ssh_ecdhkex_w, &ec_kex_nistp384},
     "ECDH key exchange with curve nistp384", 97},
    {{"ecdh-sha2-nistp521", nullptr, KEXTYPE_ECDH, &ssh_sha512, &ssh_ecdhkex_w, &ec_kex_nistp521},
     "ECDH key exchange with curve nistp521", 133},
};

Bytes getpublic(ecdh_key *k)
{
    StrbufOwner b;
    ecdh_key_getpublic(k, &b.sb->sink);
    return b.bytes();
}

TEST(Ecdh, BothSidesAgree)
{
    RandomPool pool;
    for (auto &row : kex_rows) {
        EXPECT_EQ(row.kex.ecdh_vt->packet_name_context, 3);
        char *d = row.kex.ecdh_vt->description(&row.kex);
        EXPECT_STREQ(d, row.description);
        mem_free(d);
        ecdh_key *c = ecdh_key_new(&row.kex, false), *s = ecdh_key_new(&row.kex, true);
        Bytes cp = getpublic(c), sp = getpublic(s);
        EXPECT_EQ(cp.size(), row.public_len) << row.kex.name;
        // The public values come from two separate random keys; equal ones would make the
        // agreement below meaningless.
        EXPECT_NE(cp, sp);
        StrbufOwner k1, k2;
        // Each side combines its own private key with the public value of the other, so equal
        // outputs show that both reached the same secret.
        ASSERT_TRUE(ecdh_key_getkey(c, pl(sp), &k1.sb->sink)) << row.kex.name;
        ASSERT_TRUE(ecdh_key_getkey(s, pl(cp), &k2.sb->sink));
        EXPECT_EQ(k1.bytes(), k2.bytes());
        ecdh_key_free(c);
        ecdh_key_free(s);
    }
}

// RFC 8731: a peer value of the wrong length is refused, not read; an all-zero value (whose
// shared secret is all zeros) is refused; the unused top bit is ignored.
TEST(Ecdh, MontgomeryPeerValues)
{
    RandomPool pool;
    for (int i = 0; i < 2; i++) {
        const KexRow &row = kex_rows[i];
        size_t n = row.public_len;
        ecdh_key *c = ecdh_key_new(&row.kex, false), *s = ecdh_key_new(&row.kex, true);
        Bytes sp = getpublic(s);
        StrbufOwner k;
        // One byte less and one byte more than the only accepted length.
        Bytes shorter(sp.begin(), sp.end() - 1), longer = sp;
        longer.push_back(0);
        EXPECT_FALSE(ecdh_key_getkey(c, pl(shorter), &k.sb->sink)) << row.kex.name;
        EXPECT_FALSE(ecdh_key_getkey(c, pl(longer), &k.sb->sink));
        EXPECT_FALSE(ecdh_key_getkey(c, pl(Bytes(n, 0)), &k.sb->sink));
        EXPECT_FALSE(ecdh_key_getkey(c, pl(Bytes{}), &k.sb->sink));
        // The four refused calls share this buffer, so its zero length shows that a refusal writes
        // nothing to the sink.
        EXPECT_EQ(k.sb->len, 0u);
        // Only Curve25519 has a spare bit: 255 bits in 32 bytes leave bit 255 unused, while 448
        // bits fill 56 bytes exactly.
        if (row.kex.extra == &ec_kex_curve25519) {
            StrbufOwner k1, k2;
            Bytes top = sp;
            top.back() |= 0x80;
            // The same key c is used again after the refusals and for both calls here, so getkey
            // must leave it usable.
            ASSERT_TRUE(ecdh_key_getkey(c, pl(sp), &k1.sb->sink));
            ASSERT_TRUE(ecdh_key_getkey(c, pl(top), &k2.sb->sink));
            EXPECT_EQ(k1.bytes(), k2.bytes());
            // u = 1 is a point of small order: its shared secret is all zeros.
            Bytes one(32, 0);
            one[0] = 1;
            StrbufOwner k3;
            EXPECT_FALSE(ecdh_key_getkey(c, pl(one), &k3.sb->sink));
        }
        ecdh_key_free(c);
        ecdh_key_free(s);
    }
}

TEST(Ecdh, WeierstrassPeerValues)
{
    RandomPool pool;
    const KexRow &row = kex_rows[2];
    ecdh_key *c = ecdh_key_new(&row.kex, false), *s = ecdh_key_new(&row.kex, true);
    Bytes sp = getpublic(s);
    StrbufOwner k;
    // Four bad values follow in turn: the point at infinity, a point off the curve, a lone byte 5
    // that is no point form used here, and a point one byte short.
    EXPECT_FALSE(ecdh_key_getkey(c, pl(Bytes{0}), &k.sb->sink));
    Bytes off = sp;
    off.back() ^= 1;
    EXPECT_FALSE(ecdh_key_getkey(c, pl(off), &k.sb->sink));
    EXPECT_FALSE(ecdh_key_getkey(c, pl(Bytes{5}), &k.sb->sink));
    EXPECT_FALSE(ecdh_key_getkey(c, pl(Bytes(sp.begin(), sp.end() - 1)), &k.sb->sink));
    EXPECT_EQ(k.sb->len, 0u);
    StrbufOwner full, comp;
    ASSERT_TRUE(ecdh_key_getkey(c, pl(sp), &full.sb->sink));
    Bytes cpt(sp.begin(), sp.begin() + 33);
    // The compressed form keeps the form byte and the 32 bytes of x, with the parity of y taken
    // from its last byte. It names the same point, so the shared secret must be the same.
    cpt[0] = 2 | (sp.back() & 1);
    ASSERT_TRUE(ecdh_key_getkey(c, pl(cpt), &comp.sb->sink));
    EXPECT_EQ(full.bytes(), comp.bytes());
    ecdh_key_free(c);
    ecdh_key_free(s);
}

}  // namespace
