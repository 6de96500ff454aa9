// Constant-time check of the curve code, run under valgrind: secret scalars and private keys
// are marked undefined, so any branch or memory address that depends on them is reported.
// Results are checked afterwards against known values.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/ec_keys.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

// Counts mismatches and keys that fail to load. The checks carry on after one fails, so a single
// run lists each mismatch, and main turns a nonzero count into exit status 1.
int failures = 0;

// Marks the words of x as undefined without changing their values, so the arithmetic still gives
// real results. The word count nw stays defined, so loops bounded by it are not reported. Without
// valgrind these requests do nothing and only the value comparisons remain.
void secret(mp_int *x)
{
    VALGRIND_MAKE_MEM_UNDEFINED(x->w, x->nw * sizeof(BignumInt));
}

// Has to run on a result before the harness compares or formats it, or the test's own branches
// would be reported as leaks.
void reveal(const void *p, size_t n)
{
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}

std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

void expect(const char *what, const std::string &got, const char *want)
{
    if (got != want) {
        std::fprintf(stderr, "%s: got %s, want %s\n", what, got.c_str(), want);
        failures++;
    }
}

// Declares the words of x defined for good, since formatting picks digits by value. Call it only
// on finished results: a secret passed here is no longer tracked in later steps.
std::string mp_text(mp_int *x)
{
    reveal(x->w, x->nw * sizeof(BignumInt));
    char *h = mp_format_hex(x);
    std::string s(h);
    mem_free(h);
    return s;
}

mp_int *from_hex(const char *h)
{
    return mp_parse_hex(h);
}

// RFC 7748 section 5.2, first X25519 vector (scalar clamped).
void x25519()
{
    const EccCurve *c = curve_x25519();
    unsigned char k[32] = {0xa5, 0x46, 0xe3, 0x6b, 0xf0, 0x52, 0x7c, 0x9d, 0x3b, 0x16, 0x15,
                           0x4b, 0x82, 0x46, 0x5e, 0xdd, 0x62, 0x14, 0x4c, 0x0a, 0xc1, 0xfc,
                           0x5a, 0x18, 0x50, 0x6a, 0x22, 0x44, 0xba, 0x44, 0x9a, 0xc4};
    // Clamping happens while the bytes are still defined. The first byte goes from 0xa5 to 0xa0,
    // which makes the scalar a multiple of 8, and the last from 0xc4 to 0x44, with bit 255 clear
    // and bit 254 set.
    k[0] &= 248;
    k[31] = (k[31] & 127) | 64;
    mp_int *s = mp_from_bytes_le(ptrlen_make(k, 32));
    // Only the words of s are marked. The array k stays defined, and nothing reads it after this
    // point.
    secret(s);
    unsigned char u[32] = {0xe6, 0xdb, 0x68, 0x67, 0x58, 0x30, 0x30, 0xdb, 0x35, 0x94, 0xc1,
                           0xa4, 0x24, 0xb1, 0x5f, 0x7c, 0x72, 0x66, 0x24, 0xec, 0x26, 0xb3,
                           0x35, 0x3b, 0x10, 0xa9, 0x03, 0xa6, 0xd0, 0xab, 0x1c, 0x4c};
    unsigned char out[32];
    bool ok = ecdh_mont_shared(c, s, ptrlen_make(u, 32), out);
    // The test below branches on ok, which would itself be reported if the flag was derived from
    // undefined words.
    reveal(&ok, sizeof(ok));
    reveal(out, sizeof(out));
    if (!ok)
        failures++;
    expect("X25519", hex(out, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    mp_free(s);
}

// k G on P-256 for the RFC 6979 A.2.5 nonce of "sample": x is the signature's r.
void p256_multiply()
{
    const EccCurve *c = curve_nistp256();
    mp_int *k = from_hex("a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60");
    secret(k);
    WeierPoint *R = weier_multiply(c->w.G, k);
    mp_int *x;
    weier_normalise(R, &x, nullptr);
    // An ECDSA r is x mod n. Here x starts with efd4 and the order with ffffffff, so x is already
    // below the order and can be compared directly.
    expect("P-256 k G", mp_text(x), "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
    mp_free(x);
    weier_point_free(R);
    mp_free(k);
}

// On every named curve, with a secret scalar: k (3 G) by the window path and 3 (k G) by the
// base-point table, which must agree.
mp_int *secret_scalar(const mp_int *order)
{
    // Fills as many words as the order has from a fixed generator, so each run uses the same
    // scalar for a given order. The caller frees the result.
    mp_int *k = mp_alloc(order->nw);
    uint64_t s = 0x243f6a8885a308d3;
    for (size_t i = 0; i < k->nw; i++) {
        // Unsigned overflow is intended: the step works modulo 2^64.
        s = s * 6364136223846793005u + 1442695040888963407u;
        k->w[i] = s;
    }
    mp_int *r = mp_mod(k, order);
    mp_free(k);
    // Marked only after the reduction, so mp_mod runs on defined data here and is not part of what
    // is checked.
    secret(r);
    return r;
}

void every_curve_multiply()
{
    mp_int *three = mp_from_word(3);
    for (auto get : {curve_nistp256, curve_nistp384, curve_nistp521}) {
        const EccCurve *c = get();
        mp_int *k = secret_scalar(c->w.order);
        // The point kG depends on k, so its coordinates are undefined too. The later
        // multiplication by the public value three therefore runs with a public scalar on a secret
        // point.
        WeierPoint *G3 = weier_multiply(c->w.G, three), *kG = weier_multiply(c->w.G, k);
        WeierPoint *A = weier_multiply(G3, k), *B = weier_multiply(kG, three);
        mp_int *xa, *ya, *xb, *yb;
        weier_normalise(A, &xa, &ya);
        weier_normalise(B, &xb, &yb);
        // Both coordinates are joined into one string per side. The temporary behind c_str() lives
        // until the end of the full expression, so the pointer is valid throughout the call.
        expect(c->name, mp_text(xa) + mp_text(ya), (mp_text(xb) + mp_text(yb)).c_str());
        for (mp_int *v : {k, xa, ya, xb, yb})
            mp_free(v);
        for (WeierPoint *p : {G3, kG, A, B})
            weier_point_free(p);
    }
    for (auto get : {curve_ed25519, curve_ed448}) {
        const EccCurve *c = get();
        mp_int *k = secret_scalar(c->e.order);
        EdPoint *G3 = ed_multiply(c->e.G, three), *kG = ed_multiply(c->e.G, k);
        EdPoint *A = ed_multiply(G3, k), *B = ed_multiply(kG, three);
        mp_int *xa, *ya, *xb, *yb;
        ed_normalise(A, &xa, &ya);
        ed_normalise(B, &xb, &yb);
        // Takes textName as the label, because name is not set on every curve record: it is null
        // for curve_x25519.
        expect(c->textName, mp_text(xa) + mp_text(ya), (mp_text(xb) + mp_text(yb)).c_str());
        for (mp_int *v : {k, xa, ya, xb, yb})
            mp_free(v);
        for (EdPoint *p : {G3, kG, A, B})
            ed_point_free(p);
    }
    for (auto get : {curve_x25519, curve_x448}) {
        const EccCurve *c = get();
        // Both Montgomery curves take a scalar reduced by the Ed448 order. That is enough, since k
        // (3 G) = 3 (k G) holds for any k, whichever order it was reduced by.
        mp_int *k = secret_scalar(curve_ed448()->e.order);
        MontPoint *G3 = montpoint_multiply(c->m.G, three), *kG = montpoint_multiply(c->m.G, k);
        MontPoint *A = montpoint_multiply(G3, k), *B = montpoint_multiply(kG, three);
        mp_int *xa, *xb;
        montpoint_normalise(A, &xa);
        montpoint_normalise(B, &xb);
        expect(c->textName, mp_text(xa), mp_text(xb).c_str());
        for (mp_int *v : {k, xa, xb})
            mp_free(v);
        for (MontPoint *p : {G3, kG, A, B})
            montpoint_free(p);
    }
    mp_free(three);
}

// Signing with the private value marked secret. The public key blob is made first.
void sign(const key_alg *alg, ptrlen pubblob, ptrlen privblob, const char *msg, const char *want)
{
    // The key is loaded from defined blobs, so parsing is not checked; the marking starts just
    // before the signature is made.
    ssh_key *key = ssh_key_new_priv(alg, pubblob, privblob);
    if (!key) {
        std::fprintf(stderr, "%s: key did not load\n", alg->ssh_id);
        failures++;
        return;
    }
    // Steps back from the embedded sshk member to the EccKey around it. This holds only for
    // algorithms whose keys are EccKey objects, so do not pass another kind of alg.
    EccKey *ek = reinterpret_cast<EccKey *>(reinterpret_cast<char *>(key) - offsetof(EccKey, sshk));
    secret(ek->privateKey);
    strbuf *sig = strbuf_new();
    ssh_key_sign(key, ptrlen_of(msg), 0, &sig->sink);
    reveal(sig->u, sig->len);
    // The signature ends with the signature proper; compare its last bytes.
    size_t wl = std::strlen(want) / 2;
    // Two hex digits make a byte, so the Ed25519 value covers all 64 signature bytes and the P-256
    // value only the 32 bytes of s. Comparing the tail skips the length fields and the zero byte
    // put before an s whose top bit is set, as with f7 here. The length test keeps the subtraction
    // from wrapping.
    expect(alg->ssh_id, sig->len >= wl ? hex(sig->u + sig->len - wl, wl) : "short", want);
    strbuf_free(sig);
    ssh_key_free(key);
}

// Builds a public key blob of length-prefixed strings. A null curve leaves out the middle field,
// as Ed25519 needs, while ECDSA names its curve there. The caller frees the buffer.
strbuf *blob(const char *id, const char *curve, const unsigned char *point, size_t len)
{
    strbuf *b = strbuf_new();
    put_string_cstr(b, id);
    if (curve)
        put_string_cstr(b, curve);
    put_string(b, point, len);
    return b;
}

void ed25519_sign()
{
    // RFC 8032 section 7.1, TEST 1.
    unsigned char seed[32], pub[32];
    const char *sh = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    const char *ph = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    for (int i = 0; i < 32; i++) {
        // Each pass reads two digits: i = 1 starts at offset 2 and turns "61" into 0x61.
        std::sscanf(sh + 2 * i, "%2hhx", &seed[i]);
        std::sscanf(ph + 2 * i, "%2hhx", &pub[i]);
    }
    strbuf *pb = blob("ssh-ed25519", nullptr, pub, 32);
    strbuf *sb = strbuf_new();
    put_string(sb, seed, 32);
    sign(&ssh_ed25519, ptrlen_of(pb), ptrlen_of(sb), "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
         "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
    strbuf_free(pb);
    strbuf_free(sb);
}

void p256_sign()
{
    // RFC 6979 A.2.5, SHA-256, "sample": s (32 bytes) ends the signature.
    const EccCurve *c = curve_nistp256();
    mp_int *d = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    // Uses d while it is still defined. The marking in sign() falls on the loaded key's
    // privateKey, so deriving the public point here is not checked.
    WeierPoint *Q = weier_multiply(c->w.G, d);
    strbuf *pt = strbuf_new();
    ecc_weierstrass_encode_point(c, Q, &pt->sink);
    strbuf *pb = blob("ecdsa-sha2-nistp256", "nistp256", pt->u, pt->len);
    strbuf *sb = strbuf_new();
    mp_put_ssh2(sb, d);
    sign(&ssh_ecdsa_nistp256, ptrlen_of(pb), ptrlen_of(sb), "sample",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    for (strbuf *b : {pt, pb, sb})
        strbuf_free(b);
    weier_point_free(Q);
    mp_free(d);
}

}  // namespace

int main()
{
    // The exit status reflects wrong values only. Branches or addresses that depend on secrets
    // show up in valgrind's own report, so the caller must make valgrind fail on errors as well.
    x25519();
    p256_multiply();
    ed25519_sign();
    p256_sign();
    every_curve_multiply();
    if (failures)
        return 1;
    std::printf("constant-time check: ran X25519, P-256 scalar multiplication, Ed25519 and ECDSA "
                "P-256 signing, and scalar multiplication on every named curve\n");
    return 0;
}
