// AES tables: CAVP CBC known answers (FIPS 197 S-box, key and text tests, multi-block messages),
// RFC 3686 counter vectors, and the mode edge cases, on every implementation this processor has.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher_test_util.h"

namespace {

const cipher_alg *cbc_selector(size_t keylen)
{
    return keylen == 16 ? &ssh_aes128_cbc : keylen == 24 ? &ssh_aes192_cbc : &ssh_aes256_cbc;
}
const cipher_alg *ctr_selector(size_t keylen)
{
    return keylen == 16 ? &ssh_aes128_sdctr : keylen == 24 ? &ssh_aes192_sdctr : &ssh_aes256_sdctr;
}

// The parameter is the stem of a vector file's name; the test appends the key size, so CBCGFSbox
// reads CBCGFSbox128.rsp, CBCGFSbox192.rsp and CBCGFSbox256.rsp.
class AesCbcFile : public ::testing::TestWithParam<const char *> {};

TEST_P(AesCbcFile, KnownAnswers)
{
    std::string base = GetParam();
    for (const char *bits : {"128", "192", "256"}) {
        auto recs = read_vectors(cipher_data(base + bits + ".rsp"));
        ASSERT_FALSE(recs.empty()) << base << bits;
        for (const auto &r : recs) {
            Bytes key = r.bytes("KEY"), iv = r.bytes("IV"), pt = r.bytes("PLAINTEXT"),
                  ct = r.bytes("CIPHERTEXT");
            for (const cipher_alg *alg : aes_variants(cbc_selector(key.size()))) {
                // The section header gives the direction. Records outside [ENCRYPT] are decrypted,
                // which the final false asks for, with CIPHERTEXT as input and PLAINTEXT expected.
                if (r.section == "[ENCRYPT]")
                    EXPECT_EQ(tohex(cipher_run(alg, key, iv, pt)), tohex(ct))
                        << base << bits << " " << r.get("COUNT") << " " << alg->text_name;
                else
                    EXPECT_EQ(tohex(cipher_run(alg, key, iv, ct, false)), tohex(pt))
                        << base << bits << " " << r.get("COUNT") << " " << alg->text_name;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cavp, AesCbcFile,
                         ::testing::Values("CBCGFSbox", "CBCKeySbox", "CBCVarKey", "CBCVarTxt",
                                           "CBCMMT"));

TEST(Aes, Rfc3686CounterVectors)
{
    for (const char *f : {"aes-128-ctr.txt", "aes-192-ctr.txt", "aes-256-ctr.txt"}) {
        auto recs = read_vectors(cipher_data(f));
        ASSERT_EQ(recs.size(), 3u) << f;
        for (const auto &r : recs) {
            Bytes key = r.bytes("KEY"), iv = r.bytes("IV"), pt = r.bytes("PLAINTEXT"),
                  ct = r.bytes("CIPHERTEXT");
            Bytes padded = pt;
            // The text is zero-padded to whole 16-byte blocks: 36 bytes become (36 + 15) / 16 * 16
            // = 48. Counter mode XORs a keystream, so the padding cannot alter the bytes before it
            // and the output is cut back afterwards.
            padded.resize((pt.size() + 15) / 16 * 16);
            for (const cipher_alg *alg : aes_variants(ctr_selector(key.size()))) {
                Bytes out = cipher_run(alg, key, iv, padded);
                out.resize(pt.size());
                EXPECT_EQ(tohex(out), tohex(ct)) << f << " " << alg->text_name;
            }
        }
    }
}

TEST(Aes, TextNamesAndTables)
{
    EXPECT_STREQ(ssh_aes128_gcm_ni.text_name, "AES-128 GCM (AES-NI accelerated)");
    EXPECT_STREQ(ssh_aes256_sdctr_sw.text_name, "AES-256 SDCTR (unaccelerated)");
    EXPECT_STREQ(ssh_aes192_cbc.text_name, "AES-192 CBC (dummy selector vtable)");
    EXPECT_STREQ(ssh_rijndael_lysator.ssh2_id, "rijndael-cbc@lysator.liu.se");
    // The lysator.liu.se name is a second protocol name for AES-256 CBC, so both entries must
    // share one set of implementation data.
    EXPECT_EQ(ssh_rijndael_lysator.extra, ssh_aes256_cbc.extra);
    // AES-192 GCM has no SSH protocol name, which is why ssh2_aesgcm below lists just two ciphers.
    EXPECT_EQ(ssh_aes192_gcm.ssh2_id, nullptr);
    EXPECT_EQ(ssh_aes256_gcm.required_mac, &ssh2_aesgcm_mac);
    EXPECT_EQ(ssh_aes256_gcm_sw.flags, uint32_t(CIPHER_FLAG_SEPARATE_LENGTH));
    EXPECT_EQ(ssh_aes128_cbc_ni.flags, uint32_t(CIPHER_FLAG_CBC));
    const char *aes_names[] = {"aes256-ctr", "aes256-cbc", "rijndael-cbc@lysator.liu.se", "aes192-ctr",
                               "aes192-cbc", "aes128-ctr", "aes128-cbc"};
    // A shorter list must stop the test here, before the loop indexes past its end.
    ASSERT_EQ(ssh2_aes.nciphers, 7);
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(ssh2_aes.list[i]->ssh2_id, aes_names[i]);
    ASSERT_EQ(ssh2_aesgcm.nciphers, 2);
    EXPECT_STREQ(ssh2_aesgcm.list[0]->ssh2_id, "aes128-gcm@openssh.com");
    EXPECT_STREQ(ssh2_aesgcm.list[1]->ssh2_id, "aes256-gcm@openssh.com");
}

TEST(Aes, SelectorPicksByProbe)
{
    {
        ForceSoftwareCiphers sw;
        ssh_cipher *c = ssh_cipher_new(&ssh_aes128_sdctr);
        EXPECT_EQ(ssh_cipher_alg(c), &ssh_aes128_sdctr_sw);
        ssh_cipher_free(c);
    }
    if (cpu_has_aes_ni()) {
        ssh_cipher *c = ssh_cipher_new(&ssh_aes128_sdctr);
        EXPECT_EQ(ssh_cipher_alg(c), &ssh_aes128_sdctr_ni);
        ssh_cipher_free(c);
    }
}

// AES-NI present but SSE4.1 missing: the selector must choose the software table.
TEST(Aes, NoSse41MeansSoftware)
{
    // The fake CPUID answers leaf 0 with 1 as the highest leaf, and leaf 1 with ECX bits 25 (AES)
    // and 1 (PCLMULQDQ) set. Bit 19, SSE4.1, stays clear, so a check that looked at bit 25 alone
    // would wrongly pass.
    cpu_set_cpuid_for_testing([](uint32_t leaf, uint32_t, uint32_t regs[4]) {
        regs[0] = leaf == 0 ? 1 : 0;
        regs[1] = regs[3] = 0;
        regs[2] = leaf == 1 ? (1u << 25) | (1u << 1) : 0;
    });
    // The probe's answer is cached, so an earlier result must go before the fake takes effect.
    probe_cache_forget(&aes_ni_probe_cache);
    EXPECT_FALSE(cpu_has_aes_ni());
    EXPECT_TRUE(cpu_has_clmul());
    ssh_cipher *c = ssh_cipher_new(&ssh_aes256_cbc);
    EXPECT_EQ(ssh_cipher_alg(c), &ssh_aes256_cbc_sw);
    ssh_cipher_free(c);
    cpu_set_cpuid_for_testing(nullptr);
    // The cached answer now reflects the fake processor; left in place, later tests would see no
    // AES-NI on a machine that has it.
    probe_cache_forget(&aes_ni_probe_cache);
}

TEST(Aes, SdctrCarriesThrough128Bits)
{
    // Encrypting zeros exposes the bare keystream. After a counter of sixteen FF bytes the next
    // must wrap to zero, so the second block has to equal the first one from zero_iv. A carry that
    // stopped at 32 or 64 bits would leave FF in the upper bytes.
    Bytes key(16, 0x42), iv(16, 0xFF), zero_iv(16, 0);
    for (const cipher_alg *alg : aes_variants(&ssh_aes128_sdctr)) {
        Bytes two = cipher_run(alg, key, iv, Bytes(32, 0));
        Bytes after = cipher_run(alg, key, zero_iv, Bytes(16, 0));
        EXPECT_EQ(tohex(Bytes(two.begin() + 16, two.end())), tohex(after)) << alg->text_name;
    }
}

TEST(Aes, SdctrSplitCallsMatchOneCall)
{
    Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes data(80);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (unsigned char)(i * 7);
    for (const cipher_alg *alg : aes_variants(&ssh_aes256_sdctr)) {
        for (size_t n : {16, 48, 64, 80}) {
            Bytes part(data.begin(), data.begin() + long(n));
            Bytes whole = cipher_run(alg, key, iv, part);
            ssh_cipher *c = ssh_cipher_new(alg);
            ssh_cipher_setkey(c, key.data());
            ssh_cipher_setiv(c, iv.data());
            // Encrypts part in place, one block per call, so the counter has to persist in the
            // cipher between calls; whole was computed before part is overwritten.
            for (size_t off = 0; off < n; off += 16)
                ssh_cipher_encrypt(c, part.data() + off, 16);
            ssh_cipher_free(c);
            EXPECT_EQ(tohex(part), tohex(whole)) << n << " " << alg->text_name;
        }
    }
}

TEST(Aes, SetivDropsLeftoverKeystream)
{
    Bytes key(32, 3), iv1(16, 1), iv2(16, 2);
    for (const cipher_alg *alg : aes_variants(&ssh_aes256_sdctr)) {
        Bytes expect = cipher_run(alg, key, iv2, Bytes(16, 0));
        ssh_cipher *c = ssh_cipher_new(alg);
        ssh_cipher_setkey(c, key.data());
        ssh_cipher_setiv(c, iv1.data());
        Bytes b(16, 0);
        ssh_cipher_encrypt(c, b.data(), 16);
        ssh_cipher_setiv(c, iv2.data());
        // Encryption is in place, so the buffer still holds output from iv1; it must be zero again
        // for the result to be comparable with the keystream in expect.
        std::fill(b.begin(), b.end(), 0);
        ssh_cipher_encrypt(c, b.data(), 16);
        ssh_cipher_free(c);
        EXPECT_EQ(tohex(b), tohex(expect)) << alg->text_name;
    }
}

// Each CBC block is XORed with the previous ciphertext block, which in-place decryption
// overwrites, so the cipher must keep a copy across groups and calls. Arbitrary bytes serve as
// ciphertext, since decryption is defined for any whole number of blocks.
TEST(Aes, CbcDecryptGroupsMatchBlockByBlock)
{
    Bytes key(24, 9), iv = unhex("00112233445566778899aabbccddeeff");
    for (const cipher_alg *alg : aes_variants(&ssh_aes192_cbc)) {
        for (int blocks : {1, 4, 5, 9}) {
            Bytes ct(size_t(16 * blocks));
            for (size_t i = 0; i < ct.size(); i++)
                ct[i] = (unsigned char)(i * 13 + 1);
            Bytes whole = cipher_run(alg, key, iv, ct, false);
            ssh_cipher *c = ssh_cipher_new(alg);
            ssh_cipher_setkey(c, key.data());
            ssh_cipher_setiv(c, iv.data());
            Bytes piecewise = ct;
            for (int b = 0; b < blocks; b++)
                ssh_cipher_decrypt(c, piecewise.data() + 16 * b, 16);
            ssh_cipher_free(c);
            EXPECT_EQ(tohex(whole), tohex(piecewise)) << blocks << " " << alg->text_name;
            // Encrypting the result must return the input; this catches an error that both
            // decryption paths share.
            EXPECT_EQ(tohex(cipher_run(alg, key, iv, whole)), tohex(ct)) << alg->text_name;
        }
    }
}

// GCM counter blocks: fixed || invocation || block counter; next_message steps the invocation
// (wrapping) and restarts the block counter at 1.
TEST(Aes, GcmCounterBlocks)
{
    Bytes key(16, 0x11);
    Bytes iv = unhex("01020304ffffffffffffffff");
    // With zero input, SDCTR outputs the encryption of its initial counter, so passing a GCM
    // counter block as IV gives that block's expected keystream without using the GCM tables.
    auto ecb = [&](const Bytes &block) {
        // The keystream block for a counter block, through the SDCTR table.
        return cipher_run(&ssh_aes128_sdctr_sw, key, block, Bytes(16, 0));
    };
    for (const cipher_alg *alg : aes_variants(&ssh_aes128_gcm)) {
        ssh_cipher *c = ssh_cipher_new(alg);
        ssh_cipher_setkey(c, key.data());
        ssh_cipher_setiv(c, iv.data());
        Bytes b(32, 0);
        // No MAC is attached here, so the data starts at block counter 1, the block that GCM
        // reserves for masking the tag.
        ssh_cipher_encrypt(c, b.data(), 32);
        EXPECT_EQ(tohex(Bytes(b.begin(), b.begin() + 16)),
                  tohex(ecb(unhex("01020304ffffffffffffffff00000001"))));
        EXPECT_EQ(tohex(Bytes(b.begin() + 16, b.end())),
                  tohex(ecb(unhex("01020304ffffffffffffffff00000002"))));
        // The eight invocation bytes go from all FF to zero without carrying into the fixed
        // 01020304, and the block counter drops back to 1 after having used 2.
        ssh_cipher_next_message(c);
        std::fill(b.begin(), b.end(), 0);
        ssh_cipher_encrypt(c, b.data(), 16);
        EXPECT_EQ(tohex(Bytes(b.begin(), b.begin() + 16)),
                  tohex(ecb(unhex("01020304000000000000000000000001")))) << alg->text_name;
        ssh_cipher_free(c);
    }
}

TEST(Aes, EncryptBlockIgnoresModeState)
{
    Bytes key = unhex("000102030405060708090a0b0c0d0e0f");
    for (const cipher_alg *alg : aes_variants(&ssh_aes128_gcm)) {
        ssh_cipher *c = ssh_cipher_new(alg);
        ssh_cipher_setkey(c, key.data());
        // A nonzero IV is set so that the output would differ from the plain block encryption if
        // encrypt_block mixed it in.
        ssh_cipher_setiv(c, Bytes(12, 5).data());
        Bytes blk = unhex("00112233445566778899aabbccddeeff");
        static_cast<const AesImplExtra *>(alg->extra)->encrypt_block(c, blk.data());
        EXPECT_EQ(tohex(blk), "69c4e0d86a7b0430d8cdb78070b4c55a") << alg->text_name;  // FIPS 197 C.1
        ssh_cipher_free(c);
    }
}

TEST(Aes, DecryptBufferHelper)
{
    Bytes key(32, 0x5A), iv(16, 0xA5), pt(48);
    for (size_t i = 0; i < pt.size(); i++)
        pt[i] = (unsigned char)i;
    Bytes ct = cipher_run(&ssh_aes256_cbc_sw, key, iv, pt);
    aes256_cbc_decrypt_buffer(key.data(), iv.data(), ct.data(), int(ct.size()));
    EXPECT_EQ(tohex(ct), tohex(pt));
    // Zero length must do nothing: the array is shorter than one block, so handling even a single
    // block would run past it.
    unsigned char untouched[4] = {1, 2, 3, 4};
    aes256_cbc_decrypt_buffer(key.data(), iv.data(), untouched, 0);
    EXPECT_EQ(tohex(untouched, 4), "01020304");
}

}  // namespace
