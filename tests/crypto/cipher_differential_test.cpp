// Random differential tests: AES-NI against software AES for every table, and the
// carry-less-multiply GHASH against the software one.
#include <gtest/gtest.h>

#include <random>

#include "cipher_test_util.h"

namespace {

// Each byte takes one draw from the caller's generator, which moves on, so adding or removing a
// call changes all data drawn after it.
Bytes random_bytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b)
        x = (unsigned char)rng();
    return b;
}

// Gives two cipher objects with the same key and IV the same random series of calls. Since the
// objects live through the whole series, the chaining or counter state they carry between calls is
// compared too, not just single results.
TEST(CipherDifferential, AesNiMatchesSoftware)
{
    if (!cpu_has_aes_ni())
        GTEST_SKIP() << "no AES-NI here";
    struct Trio {
        const cipher_alg *ni, *sw;
    } tables[] = {
        {&ssh_aes128_sdctr_ni, &ssh_aes128_sdctr_sw}, {&ssh_aes192_sdctr_ni, &ssh_aes192_sdctr_sw},
        {&ssh_aes256_sdctr_ni, &ssh_aes256_sdctr_sw}, {&ssh_aes128_cbc_ni, &ssh_aes128_cbc_sw},
        {&ssh_aes192_cbc_ni, &ssh_aes192_cbc_sw},     {&ssh_aes256_cbc_ni, &ssh_aes256_cbc_sw},
        {&ssh_aes128_gcm_ni, &ssh_aes128_gcm_sw},     {&ssh_aes192_gcm_ni, &ssh_aes192_gcm_sw},
        {&ssh_aes256_gcm_ni, &ssh_aes256_gcm_sw},
    };
    // The fixed seed makes every run draw the same data, so a failing trial can be repeated.
    std::mt19937 rng(12);
    for (const auto &t : tables) {
        for (int trial = 0; trial < 20; trial++) {
            Bytes key = random_bytes(rng, t.sw->padded_keybytes), iv = random_bytes(rng, 16);
            ssh_cipher *a = ssh_cipher_new(t.ni), *b = ssh_cipher_new(t.sw);
            // Makes sure the object really uses the AES-NI table; otherwise the comparison could
            // be software against software.
            ASSERT_EQ(ssh_cipher_alg(a), t.ni);
            ssh_cipher_setkey(a, key.data());
            ssh_cipher_setkey(b, key.data());
            ssh_cipher_setiv(a, iv.data());
            ssh_cipher_setiv(b, iv.data());
            for (int call = 0; call < 6; call++) {
                // 0 to 11 whole blocks, up to 176 bytes; CBC can't take a partial block, and zero
                // checks the empty call.
                Bytes data = random_bytes(rng, 16 * (rng() % 12));
                Bytes x = data, y = data;
                bool enc = rng() & 1;
                if (enc) {
                    ssh_cipher_encrypt(a, x.data(), int(x.size()));
                    ssh_cipher_encrypt(b, y.data(), int(y.size()));
                } else {
                    ssh_cipher_decrypt(a, x.data(), int(x.size()));
                    ssh_cipher_decrypt(b, y.data(), int(y.size()));
                }
                ASSERT_EQ(tohex(x), tohex(y)) << t.sw->text_name << " trial " << trial;
                // Both objects must step together, or their states would differ for a reason other
                // than the AES code.
                if (rng() % 3 == 0) {
                    ssh_cipher_next_message(a);
                    ssh_cipher_next_message(b);
                }
            }
            Bytes blk = random_bytes(rng, 16), blk2 = blk;
            // The single-block entry is reached through the table's extra data, not the cipher
            // calls, so the loop above doesn't cover it.
            static_cast<const AesImplExtra *>(t.ni->extra)->encrypt_block(a, blk.data());
            static_cast<const AesImplExtra *>(t.sw->extra)->encrypt_block(b, blk2.data());
            EXPECT_EQ(tohex(blk), tohex(blk2));
            ssh_cipher_free(a);
            ssh_cipher_free(b);
        }
    }
}

TEST(CipherDifferential, ClmulGhashMatchesSoftware)
{
    if (!cpu_has_clmul())
        GTEST_SKIP() << "no carry-less multiply here";
    std::mt19937 rng(34);
    for (int trial = 0; trial < 100; trial++) {
        Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12);
        // Both ciphers use software AES with equal key and IV, so a tag mismatch can only come
        // from the MAC side.
        ssh_cipher *c1 = ssh_cipher_new(&ssh_aes128_gcm_sw), *c2 = ssh_cipher_new(&ssh_aes128_gcm_sw);
        for (ssh_cipher *c : {c1, c2}) {
            ssh_cipher_setkey(c, key.data());
            ssh_cipher_setiv(c, iv.data());
        }
        ssh_mac *m1 = ssh2_mac_new(&ssh2_aesgcm_mac_clmul, c1), *m2 = ssh2_mac_new(&ssh2_aesgcm_mac_sw, c2);
        ssh2_mac_setkey(m1, ptrlen_make(nullptr, 0));
        ssh2_mac_setkey(m2, ptrlen_make(nullptr, 0));
        for (int packet = 0; packet < 3; packet++) {
            Bytes data = random_bytes(rng, 8 + rng() % 300);
            Bytes t1(16), t2(16);
            // The two MACs draw different piece sizes for the same data, so equal tags also show
            // that the cuts don't matter.
            for (auto [m, t] : {std::pair{m1, &t1}, std::pair{m2, &t2}}) {
                ssh2_mac_start(m);
                size_t off = 0;
                while (off < data.size()) {
                    // Pieces run from 1 to 40 bytes, so they end inside 16-byte blocks as well as
                    // span several; the minimum of 1 keeps the loop moving.
                    size_t n = std::min<size_t>(data.size() - off, 1 + rng() % 40);
                    put_data(m->sink, data.data() + off, n);
                    off += n;
                }
                ssh2_mac_genresult(m, t->data());
            }
            ASSERT_EQ(tohex(t1), tohex(t2)) << trial;
            ssh_cipher_next_message(c1);
            ssh_cipher_next_message(c2);
            ssh2_mac_next_message(m1);
            ssh2_mac_next_message(m2);
        }
        // Each MAC was made on a cipher, so the MACs are freed first.
        ssh2_mac_free(m1);
        ssh2_mac_free(m2);
        ssh_cipher_free(c1);
        ssh_cipher_free(c2);
    }
}

}  // namespace
