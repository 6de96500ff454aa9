// DES and triple DES: CAVP TDES CBC files (the single-key known-answer files also run through
// single DES), the SSH-1 inner-CBC construction, counters, and the one-call helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher_test_util.h"

namespace {

// Checks the DES tables by running them through cipher_run and comparing hex strings. Expected
// values come from vector records, from fixed example bytes, or from single-DES calls composed to
// rebuild what a triple-DES table must yield. The composed checks rest on ssh_des, so when several
// tests fail, look at the single-DES results first. Triple-DES keys travel as one K1, K2, K3
// string; tdes_key builds it from a record, repeating a lone KEYS field three times.
Bytes tdes_key(const VectorRecord &r)
{
    if (r.has("KEYS")) {
        Bytes k = r.bytes("KEYS");
        // k stays a separate vector because inserting a vector's own range into itself is not
        // allowed: growth would invalidate the iterators being read.
        Bytes out = k;
        out.insert(out.end(), k.begin(), k.end());
        out.insert(out.end(), k.begin(), k.end());
        return out;
    }
    Bytes out = r.bytes("KEY1"), k2 = r.bytes("KEY2"), k3 = r.bytes("KEY3");
    out.insert(out.end(), k2.begin(), k2.end());
    out.insert(out.end(), k3.begin(), k3.end());
    return out;
}

class TdesFile : public ::testing::TestWithParam<const char *> {};

TEST_P(TdesFile, KnownAnswers)
{
    auto recs = read_vectors(cipher_data(GetParam()));
    // Without this an unreadable or empty file would pass, since the loop would compare nothing.
    ASSERT_FALSE(recs.empty());
    for (const auto &r : recs) {
        Bytes key = tdes_key(r), iv = r.bytes("IV"), pt = r.bytes("PLAINTEXT"), ct = r.bytes("CIPHERTEXT");
        // The section string keeps its brackets. Whatever is not [ENCRYPT] runs as decryption,
        // with input and expected output swapped.
        bool enc = r.section == "[ENCRYPT]";
        Bytes in = enc ? pt : ct, out = enc ? ct : pt;
        EXPECT_EQ(tohex(cipher_run(&ssh_3des_ssh2, key, iv, in, enc)), tohex(out))
            << GetParam() << " " << r.section << " " << r.get("COUNT");
        if (r.has("KEYS")) {
            // Triple DES with K1 = K2 = K3 is single DES.
            Bytes k1(key.begin(), key.begin() + 8);
            EXPECT_EQ(tohex(cipher_run(&ssh_des, k1, iv, in, enc)), tohex(out));
            EXPECT_EQ(tohex(cipher_run(&ssh_des_sshcom_ssh2, k1, iv, in, enc)), tohex(out));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cavp, TdesFile,
                         ::testing::Values("TCBCinvperm.rsp", "TCBCpermop.rsp", "TCBCsubtab.rsp",
                                           "TCBCvarkey.rsp", "TCBCvartext.rsp", "TCBCMMT1.rsp",
                                           "TCBCMMT2.rsp", "TCBCMMT3.rsp"));

// The classic single-DES example of FIPS 81 / "Now is the time for all ".
TEST(Des, ClassicCbcExample)
{
    Bytes key = unhex("0123456789abcdef"), iv = unhex("1234567890abcdef");
    // 24 bytes make three blocks, so the second and third ciphertext blocks also prove the
    // chaining.
    Bytes pt = unhex("4e6f77206973207468652074696d6520666f7220616c6c20");
    EXPECT_EQ(tohex(cipher_run(&ssh_des, key, iv, pt)),
              "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
}

// With a zero IV, CBC over a single block XORs in nothing, so a CBC table yields the bare block
// cipher in either direction. A longer input would chain and break this.
Bytes ecb(const cipher_alg *alg, const Bytes &key, const Bytes &block, bool enc)
{
    return cipher_run(alg, key, Bytes(8, 0), block, enc);
}

TEST(Des, Ssh1InnerCbc)
{
    Bytes key = unhex("0123456789abcdef23456789abcdef01456789abcdef0123");
    Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16),
        k3(key.begin() + 16, key.end());
    Bytes x = unhex("6bc1bee22e409f96");
    // One block with a zero IV: E_K3(D_K2(E_K1(x))).
    Bytes expect = ecb(&ssh_des, k3, ecb(&ssh_des, k2, ecb(&ssh_des, k1, x, true), false), true);
    EXPECT_EQ(tohex(cipher_run(&ssh_3des_ssh1, key, Bytes(8, 0), x)), tohex(expect));
    EXPECT_EQ(tohex(cipher_run(&ssh_3des_ssh2, key, Bytes(8, 0), x)), tohex(expect));

    // Two blocks: each layer chains on its own, unlike outer CBC.
    Bytes two = unhex("6bc1bee22e409f96e93d7e117393172a");
    Bytes iv = unhex("0001020304050607");
    Bytes inner = cipher_run(&ssh_3des_ssh1, key, iv, two);
    // Three complete CBC passes, each over the whole message and each starting again from the same
    // IV; the K2 pass is a CBC decryption.
    Bytes layered = cipher_run(&ssh_des, k3, iv,
                               cipher_run(&ssh_des, k2, iv, cipher_run(&ssh_des, k1, iv, two), false));
    EXPECT_EQ(tohex(inner), tohex(layered));
    // Outer CBC applies the IV once, before K1, while inner CBC applies it in each layer. With
    // this nonzero IV the two must differ.
    EXPECT_NE(tohex(inner), tohex(cipher_run(&ssh_3des_ssh2, key, iv, two)));
    EXPECT_EQ(tohex(cipher_run(&ssh_3des_ssh1, key, iv, inner, false)), tohex(two));
}

TEST(Des, Ssh1KeyDecryptUsesK1K2K1)
{
    Bytes k16 = unhex("00112233445566778899aabbccddeeff"), pt = unhex("0102030405060708090a0b0c0d0e0f10");
    Bytes k24 = k16;
    // The third key is the first one again: K1 = 0011..77, K2 = 8899..ff, K3 = 0011..77.
    k24.insert(k24.end(), k16.begin(), k16.begin() + 8);
    Bytes ct = cipher_run(&ssh_3des_ssh1, k24, Bytes(8, 0), pt);
    des3_ssh1_key_decrypt(k16.data(), ct.data(), int(ct.size()));
    EXPECT_EQ(tohex(ct), tohex(pt));
}

TEST(Des, CounterWrapsAt64Bits)
{
    Bytes key(24);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = (unsigned char)(i * 17);
    // Encrypting zeros exposes the key stream. The counter starts at 2^64 - 1, so the second block
    // must come from counter 0, the first block of the run below.
    Bytes two = cipher_run(&ssh_3des_ssh2_ctr, key, Bytes(8, 0xFF), Bytes(16, 0));
    Bytes zero = cipher_run(&ssh_3des_ssh2_ctr, key, Bytes(8, 0), Bytes(8, 0));
    EXPECT_EQ(tohex(Bytes(two.begin() + 8, two.end())), tohex(zero));
    // Key stream block = E(counter).
    EXPECT_EQ(tohex(zero), tohex(cipher_run(&ssh_3des_ssh2, key, Bytes(8, 0), Bytes(8, 0))));
}

TEST(Des, XdmKeySpread)
{
    Bytes key7 = unhex("ffffffffffffff"), block = unhex("0011223344556677");
    Bytes a = block;
    des_xdm_encrypt(key7.data(), a.data(), 8);
    // Seven key bytes hold 56 bits, cut from the top into eight groups of 7. Each group fills the
    // upper bits of a DES key byte and the lowest bit is 0, so all ones give 0xfe eight times.
    EXPECT_EQ(tohex(a), tohex(cipher_run(&ssh_des, unhex("fefefefefefefefe"), Bytes(8, 0), block)));
    Bytes key7b = unhex("0123456789abcd"), b = block;
    // 0000000 1001000 1101000 1010110 0111100 0100110 1010111 1001101
    des_xdm_encrypt(key7b.data(), b.data(), 8);
    // The second group, 1001000, is the last bit of 0x01 and the top six bits of 0x23; with a 0
    // appended it becomes 0x90.
    EXPECT_EQ(tohex(b), tohex(cipher_run(&ssh_des, unhex("0090d0ac784cae9a"), Bytes(8, 0), block)));
    des_xdm_decrypt(key7b.data(), b.data(), 8);
    EXPECT_EQ(tohex(b), tohex(block));
}

TEST(Des, Tables)
{
    // ASSERT, not EXPECT, because the lines after it index the list and would read past a shorter
    // one.
    ASSERT_EQ(ssh2_3des.nciphers, 2);
    EXPECT_STREQ(ssh2_3des.list[0]->ssh2_id, "3des-ctr");
    EXPECT_STREQ(ssh2_3des.list[1]->ssh2_id, "3des-cbc");
    ASSERT_EQ(ssh2_des.nciphers, 2);
    EXPECT_STREQ(ssh2_des.list[1]->ssh2_id, "user@example.com");
    EXPECT_STREQ(ssh_3des_ssh1.text_name, "triple-DES inner-CBC");
    EXPECT_EQ(ssh_3des_ssh1.ssh2_id, nullptr);
    // A DES key is 8 bytes, but one bit in each is parity: 8 * 7 = 56.
    EXPECT_EQ(ssh_des.real_keybits, 56u);
}

}  // namespace
