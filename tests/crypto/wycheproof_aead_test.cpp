// Wycheproof AES-GCM and ChaCha20-Poly1305 files. AES-GCM runs through the cipher tables and
// every GHASH implementation (96-bit IVs, 128-bit tags); ChaCha20-Poly1305 is the RFC 8439 AEAD,
// put together here from this system's ChaCha20 block function and Poly1305.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher_test_util.h"
#include "crypto/chacha20_poly1305.h"
#include "json_lite.h"

namespace {

// The expectations are non-fatal, so a value is returned even after a failed load; the callers'
// minimum case count guards against a test that then checks nothing.
JsonValue load_wycheproof(const char *name)
{
    std::string text;
    JsonValue v;
    EXPECT_TRUE(read_whole_file(crypto_data_path(std::string("wycheproof/") + name), text)) << name;
    EXPECT_TRUE(JsonParser(text).parse(v)) << name;
    return v;
}

const cipher_alg *gcm_selector(size_t keylen)
{
    // Any length other than 16 or 24 selects AES-256, so the caller must have a 32-byte key in
    // that case.
    return keylen == 16 ? &ssh_aes128_gcm : keylen == 24 ? &ssh_aes192_gcm : &ssh_aes256_gcm;
}

TEST(Wycheproof, AesGcm)
{
    JsonValue doc = load_wycheproof("aes_gcm_test.json");
    int run = 0;
    for (const auto &group : doc["testGroups"].arr) {
        // Sizes are in bits: only 12-byte IVs and 16-byte tags go further, which the fixed-size IV
        // and tag pointers below rely on.
        if (group["ivSize"].num != 96 || group["tagSize"].num != 128)
            continue;
        for (const auto &t : group["tests"].arr) {
            Bytes key = unhex(t["key"].str), iv = unhex(t["iv"].str), aad = unhex(t["aad"].str),
                  msg = unhex(t["msg"].str), ct = unhex(t["ct"].str), tag = unhex(t["tag"].str);
            // An "acceptable" case is held to the same standard as a valid one here: its tag must
            // verify and its plaintext must match.
            bool valid = t["result"].str != "invalid";
            // Each case runs on every pairing of an AES variant with a GHASH variant, so a
            // mismatch between the two halves shows up too.
            for (const cipher_alg *calg : aes_variants(gcm_selector(key.size())))
                for (const mac_alg *malg : gcm_mac_variants()) {
                    ssh_cipher *c = ssh_cipher_new(calg);
                    ssh_cipher_setkey(c, key.data());
                    ssh_cipher_setiv(c, iv.data());
                    // The MAC is made over c and is given an empty key of its own, so c needs its
                    // key and IV beforehand and is freed after the MAC.
                    ssh_mac *m = ssh2_mac_new(malg, c);
                    ssh2_mac_setkey(m, ptrlen_make(nullptr, 0));
                    // Associated data and ciphertext arrive through one sink as a single stream,
                    // so the MAC has to be told where the first ends.
                    static_cast<const GcmImplExtra *>(malg->extra)->set_header_lengths(m, 0, aad.size());
                    ssh2_mac_start(m);
                    put_data(m->sink, aad.data(), aad.size());
                    put_data(m->sink, ct.data(), ct.size());
                    EXPECT_EQ(ssh2_mac_check_result(m, tag.data()), valid)
                        << "tcId " << t["tcId"].num << " " << calg->text_name;
                    Bytes pt = ct;
                    // Decryption is given whole 16-byte blocks: 20 bytes become (20 + 15) / 16 *
                    // 16 = 32, 16 stay 16 and 0 stays 0. GCM encrypts in counter mode, so the
                    // filler does not disturb the real bytes and is cut off afterwards.
                    pt.resize((ct.size() + 15) / 16 * 16);
                    ssh_cipher_decrypt(c, pt.data(), int(pt.size()));
                    pt.resize(ct.size());
                    if (valid) {
                        EXPECT_EQ(tohex(pt), tohex(msg)) << "tcId " << t["tcId"].num;
                    }
                    ssh2_mac_free(m);
                    ssh_cipher_free(c);
                }
            run++;
        }
    }
    // Catches a filter or a failed load that leaves the loops with little or nothing to check.
    EXPECT_GT(run, 100);
}

// Zero-fills a section of len bytes to a 16-byte boundary, as the RFC 8439 MAC input requires: 20
// bytes get 12 zeros, while 16 or 0 get none.
void pad16(Poly1305 *p, size_t len)
{
    static const unsigned char zeros[16] = {};
    if (len % 16)
        poly1305_feed(p, zeros, 16 - len % 16);
}

TEST(Wycheproof, ChaCha20Poly1305)
{
    JsonValue doc = load_wycheproof("chacha20_poly1305_test.json");
    int run = 0;
    for (const auto &group : doc["testGroups"].arr) {
        for (const auto &t : group["tests"].arr) {
            Bytes key = unhex(t["key"].str), iv = unhex(t["iv"].str), aad = unhex(t["aad"].str),
                  msg = unhex(t["msg"].str), ct = unhex(t["ct"].str), tag = unhex(t["tag"].str);
            bool valid = t["result"].str != "invalid";
            // The code below reads exactly 32 key bytes and 12 nonce bytes, so other sizes must
            // not reach it; such a case has to be marked invalid and is not counted as run.
            if (key.size() != 32 || iv.size() != 12) {
                EXPECT_FALSE(valid) << "tcId " << t["tcId"].num;
                continue;
            }
            ChaCha20 c;
            chacha20_key(&c, key.data());
            // Reads four nonce bytes as a little-endian word: 01 02 03 04 gives 0x04030201.
            auto le = [&](size_t o) {
                return uint32_t(iv[o]) | uint32_t(iv[o + 1]) << 8 | uint32_t(iv[o + 2]) << 16 |
                       uint32_t(iv[o + 3]) << 24;
            };
            // Word 12 is the block counter and words 13 to 15 hold the nonce. The block for
            // counter 0 supplies the one-time Poly1305 key and never encrypts data.
            c.state[12] = 0;
            c.state[13] = le(0);
            c.state[14] = le(4);
            c.state[15] = le(8);
            chacha20_block(&c);
            Poly1305 p;
            poly1305_init(&p, c.block);
            // Marks the 64-byte block as used up, so that chacha20_xor starts on a fresh block
            // instead of the rest of the one that gave the MAC key.
            c.position = 64;
            poly1305_feed(&p, aad.data(), aad.size());
            pad16(&p, aad.size());
            poly1305_feed(&p, ct.data(), ct.size());
            pad16(&p, ct.size());
            unsigned char lens[16];
            uint64_t al = aad.size(), cl = ct.size();
            // Both lengths are written as 64-bit little-endian byte counts, associated data first:
            // 12 bytes of it give 0c and seven zeros.
            for (int i = 0; i < 8; i++) {
                lens[i] = (unsigned char)(al >> (8 * i));
                lens[8 + i] = (unsigned char)(cl >> (8 * i));
            }
            poly1305_feed(&p, lens, 16);
            Bytes got(16);
            poly1305_finish(&p, got.data());
            EXPECT_EQ(got == tag, valid) << "tcId " << t["tcId"].num;
            Bytes pt = ct;
            // Carries on with the same cipher state, so it must come after the MAC key has been
            // taken from the first block.
            chacha20_xor(&c, pt.data(), pt.size());
            if (valid) {
                EXPECT_EQ(tohex(pt), tohex(msg)) << "tcId " << t["tcId"].num;
            }
            run++;
        }
    }
    EXPECT_GT(run, 100);
}

}  // namespace
