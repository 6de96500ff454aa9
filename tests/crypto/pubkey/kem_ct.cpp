// Runs ML-KEM key generation, encapsulation and decapsulation (accepted and implicitly
// rejected ciphertexts) and sntrup761 key set-up, inversion and decapsulation with the secret
// inputs marked undefined for memcheck: a branch or memory address depending on them makes
// valgrind fail the run. Public values (rho, ek, ciphertexts) stay defined.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/kem.h"
#include "crypto/ntru.h"
#include "utils/strbuf.h"

namespace {

void secret(const void *p, size_t n)
{
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

void reveal(const void *p, size_t n)
{
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}

void run_mlkem(const kem_alg *kem)
{
    const MlkemParams *params = static_cast<const MlkemParams *>(kem->params);
    unsigned char rho[32], sigma[32], z[32], m[32];
    for (int i = 0; i < 32; i++) {
        rho[i] = uint8_t(i);
        sigma[i] = uint8_t(3 * i + 1);
        z[i] = uint8_t(5 * i + 2);
        m[i] = uint8_t(7 * i + 3);
    }
    secret(sigma, 32);
    secret(z, 32);
    secret(m, 32);
    strbuf *ek = strbuf_new(), *dk = strbuf_new_secret();
    mlkem_keygen_internal(&ek->sink, &dk->sink, params, rho, sigma, z);
    // ek is public: t-hat is revealed by the protocol.
    reveal(ek->u, ek->len);
    reveal(dk->u + 384 * params->k, ek->len + 32);  // the copy of ek and H(ek) inside dk

    strbuf *c = strbuf_new(), *k = strbuf_new_secret();
    mlkem_encaps_internal(&c->sink, &k->sink, params, ptrlen_of(ek), m);
    reveal(c->u, c->len);
    strbuf *k2 = strbuf_new_secret(), *k3 = strbuf_new_secret();
    mlkem_decaps_internal(&k2->sink, params, ptrlen_of(dk), ptrlen_of(c));
    c->u[10] ^= 1;
    mlkem_decaps_internal(&k3->sink, params, ptrlen_of(dk), ptrlen_of(c));
    reveal(k->u, k->len);
    reveal(k2->u, k2->len);
    reveal(k3->u, k3->len);
    if (std::memcmp(k->u, k2->u, 32) != 0 || std::memcmp(k->u, k3->u, 32) == 0)
        std::printf("%s: wrong results\n", kem->description);
    for (strbuf *b : {ek, dk, c, k, k2, k3})
        strbuf_free(b);
}

std::vector<uint16_t> short_poly(unsigned seed)
{
    std::vector<uint16_t> a(NTRU_P, 0);
    for (unsigned placed = 0, i = seed; placed < NTRU_W; i = (i * 1103515245u + 12345u) % 2147483648u) {
        unsigned pos = i % NTRU_P;
        if (!a[pos]) {
            a[pos] = uint16_t(1 + (i >> 20) % 2);
            placed++;
        }
    }
    return a;
}

void run_ntru()
{
    std::vector<uint16_t> f = short_poly(1), rho = short_poly(2), r = short_poly(3), g(NTRU_P);
    unsigned x = 7;
    NtruKeyPair *kp = nullptr;
    while (!kp) {
        for (auto &c : g) {
            x = x * 1103515245u + 12345u;
            c = uint16_t((x >> 16) % 3);
        }
        // The inversion runs on the secret g; only its success is revealed.
        std::vector<uint16_t> ginv(NTRU_P);
        secret(g.data(), g.size() * 2);
        bool ok = ntru_invert(ginv.data(), g.data(), NTRU_P, 3);
        reveal(&ok, sizeof(ok));
        reveal(g.data(), g.size() * 2);
        if (ok)
            kp = ntru_keypair_from(f.data(), g.data(), rho.data());
    }
    strbuf *ek = strbuf_new(), *c = strbuf_new(), *k = strbuf_new_secret();
    ntru_encode_public(&ek->sink, kp);
    ntru_encaps_with(&c->sink, &k->sink, ptrlen_of(ek), r.data());
    secret(kp->f3, NTRU_P * 2);
    secret(kp->ginv, NTRU_P * 2);
    secret(kp->rho, NTRU_P * 2);
    strbuf *k2 = strbuf_new_secret(), *k3 = strbuf_new_secret();
    ntru_decaps_keypair(kp, &k2->sink, ptrlen_of(c));
    c->u[3] ^= 1;
    ntru_decaps_keypair(kp, &k3->sink, ptrlen_of(c));
    reveal(k2->u, k2->len);
    reveal(k3->u, k3->len);
    if (std::memcmp(k->u, k2->u, 32) != 0 || std::memcmp(k->u, k3->u, 32) == 0)
        std::printf("sntrup761: wrong results\n");
    reveal(kp->f3, NTRU_P * 2);
    reveal(kp->ginv, NTRU_P * 2);
    reveal(kp->rho, NTRU_P * 2);
    ntru_keypair_free(kp);
    for (strbuf *b : {ek, c, k, k2, k3})
        strbuf_free(b);
}

}  // namespace

int main()
{
    for (const kem_alg *kem : {&ssh_mlkem512, &ssh_mlkem768, &ssh_mlkem1024})
        run_mlkem(kem);
    run_ntru();
    std::printf("constant-time check ran ML-KEM-512/768/1024 and sntrup761\n");
    return 0;
}
