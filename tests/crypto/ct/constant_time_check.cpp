// Runs software AES (key setup, every mode), the software GHASH, DES and triple DES, ChaCha20 and
// Poly1305 and the MAC comparison with key and data marked undefined for memcheck. Any branch or
// memory address that depends on them makes valgrind report an uninitialised value and fail.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto/chacha20_poly1305.h"
#include "crypto/cipher.h"

namespace {

void secret(void *p, size_t n)
{
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

void reveal(void *p, size_t n)
{
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}

void run_cipher(const cipher_alg *alg)
{
    unsigned char key[32], iv[16], data[160];
    for (size_t i = 0; i < sizeof(key); i++)
        key[i] = (unsigned char)(i * 11 + 5);
    for (size_t i = 0; i < sizeof(iv); i++)
        iv[i] = (unsigned char)(0xF0 + i);
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = (unsigned char)(i * 3);
    secret(key, sizeof(key));
    secret(data, sizeof(data));
    ssh_cipher *c = ssh_cipher_new(alg);
    ssh_cipher_setkey(c, key);
    ssh_cipher_setiv(c, iv);
    ssh_cipher_encrypt(c, data, 16);
    ssh_cipher_encrypt(c, data + 16, 144);
    ssh_cipher_next_message(c);
    ssh_cipher_decrypt(c, data, 160);
    ssh_cipher_free(c);
    reveal(data, sizeof(data));
}

void run_gcm_mac()
{
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[12] = {};
    unsigned char packet[4 + 100 + 16];
    for (size_t i = 0; i < sizeof(packet); i++)
        packet[i] = (unsigned char)(i * 7);
    secret(key, sizeof(key));
    secret(packet, sizeof(packet));
    ssh_cipher *c = ssh_cipher_new(&ssh_aes128_gcm_sw);
    ssh_cipher_setkey(c, key);
    ssh_cipher_setiv(c, iv);
    ssh_mac *m = ssh2_mac_new(&ssh2_aesgcm_mac_sw, c);
    ssh2_mac_setkey(m, ptrlen_make(nullptr, 0));
    ssh_cipher_encrypt(c, packet + 4, 96);
    ssh2_mac_append(m, packet, 100, 3);
    ssh_cipher_next_message(c);
    ssh2_mac_next_message(m);
    bool ok = ssh2_mac_check(m, packet, 100, 3);
    reveal(&ok, sizeof(ok));
    ssh2_mac_free(m);
    ssh_cipher_free(c);
}

// One packet of `len` bytes after the length field; long ones go through the four-block code.
void run_chacha_poly(size_t len)
{
    unsigned char key[64], packet[4 + 600 + 16];
    for (size_t i = 0; i < sizeof(key); i++)
        key[i] = (unsigned char)(i * 13);
    for (size_t i = 0; i < sizeof(packet); i++)
        packet[i] = (unsigned char)i;
    secret(key, sizeof(key));
    secret(packet, sizeof(packet));
    ssh_cipher *c = ssh_cipher_new(&ssh2_chacha20_poly1305);
    ssh_cipher_setkey(c, key);
    ssh_mac *m = ssh2_mac_new(&ssh2_poly1305, c);
    ssh_cipher_encrypt_length(c, packet, 4, 9);
    ssh_cipher_encrypt(c, packet + 4, int(len));
    ssh2_mac_append(m, packet, 4 + len, 9);
    bool ok = ssh2_mac_check(m, packet, 4 + len, 9);
    reveal(&ok, sizeof(ok));
    ssh2_mac_free(m);
    ssh_cipher_free(c);
}

// Every ChaCha20 variant this processor has, the one-block code last.
void run_chacha_poly_variants()
{
    const bool variants[][2] = {{true, true}, {false, true}, {false, false}};
    for (const auto &v : variants) {
        if (v[0] && !cpu_has_ssse3())
            continue;
        if (v[1] && !chacha20_sse2_available())
            continue;
        probe_cache_force(&chacha20_ssse3_probe_cache, v[0]);
        probe_cache_force(&chacha20_sse2_probe_cache, v[1]);
        run_chacha_poly(77);
        run_chacha_poly(600);
    }
    probe_cache_forget(&chacha20_ssse3_probe_cache);
    probe_cache_forget(&chacha20_sse2_probe_cache);
}

}  // namespace

int main(int argc, char **argv)
{
    const cipher_alg *tables[] = {
        &ssh_aes128_sdctr_sw, &ssh_aes192_sdctr_sw, &ssh_aes256_sdctr_sw, &ssh_aes128_cbc_sw,
        &ssh_aes192_cbc_sw,   &ssh_aes256_cbc_sw,   &ssh_aes128_gcm_sw,   &ssh_aes256_gcm_sw,
        &ssh_des,             &ssh_3des_ssh2,       &ssh_3des_ssh2_ctr,   &ssh_3des_ssh1,
    };
    for (const cipher_alg *alg : tables)
        run_cipher(alg);
    // The control: Blowfish indexes its S-boxes by data, so memcheck must object to it.
    if (argc > 1 && std::strcmp(argv[1], "--control") == 0)
        run_cipher(&ssh_blowfish_ssh2);
    run_gcm_mac();
    run_chacha_poly_variants();
    std::printf("constant-time check ran %zu cipher tables, GCM and ChaCha20-Poly1305\n",
                sizeof(tables) / sizeof(tables[0]));
    return 0;
}
