// Blowfish (the published reference vectors, SSH-1 byte order, counter mode) and Arcfour
// (RFC 6229 key streams after the 1536 discarded bytes).
#include <gtest/gtest.h>

#include <cstring>

#include "cipher_test_util.h"

namespace {

// Blowfish tables read padded_keybytes of key; a table with that many bytes repeats the key.
Bytes repeat_key(const Bytes &k, size_t n)
{
    Bytes out(n);
    // The index wraps at the end of the key: an 8-byte k with n = 16 comes out twice in a row. k
    // must not be empty, since its size is the divisor.
    for (size_t i = 0; i < n; i++)
        out[i] = k[i % k.size()];
    return out;
}

TEST(Blowfish, ReferenceEcbVectors)
{
    // read_vectors returns an empty list when the file can't be opened, so without the count check
    // the loop would pass having tested nothing.
    auto recs = read_vectors(cipher_data("bf-ecb.txt"));
    ASSERT_GE(recs.size(), 30u);
    for (const auto &r : recs) {
        // The key goes in cyclically, so a key repeated to 16 bytes schedules as the key itself
        // when its length divides 16; other lengths use a table reading exactly that many bytes.
        Bytes key = r.bytes("KEY"), pt = r.bytes("PLAINTEXT"), ct = r.bytes("CIPHERTEXT");
        // A fresh copy for each record lets the key length change without touching the shared
        // table. The table chains blocks, but with an all-zero IV the first block comes out as in
        // ECB.
        cipher_alg own = ssh_blowfish_ssh2;
        own.padded_keybytes = uint32_t(key.size());
        const cipher_alg *alg = &own;
        // An 8-byte key gives 16 % 8 = 0 and is doubled; a 24-byte key gives 16 % 24 = 16 and
        // keeps its own table.
        if (16 % key.size() == 0) {
            key = repeat_key(key, 16);
            alg = &ssh_blowfish_ssh2;
        }
        EXPECT_EQ(tohex(cipher_run(alg, key, Bytes(8, 0), pt)), tohex(ct)) << r.get("COUNT");
        EXPECT_EQ(tohex(cipher_run(alg, key, Bytes(8, 0), ct, false)), tohex(pt));
    }
}

TEST(Blowfish, ReferenceCbcVector)
{
    auto recs = read_vectors(cipher_data("bf-cbc.txt"));
    ASSERT_EQ(recs.size(), 1u);
    const auto &r = recs[0];
    EXPECT_EQ(tohex(cipher_run(&ssh_blowfish_ssh2, r.bytes("KEY"), r.bytes("IV"), r.bytes("PLAINTEXT"))),
              tohex(r.bytes("CIPHERTEXT")));
}

// Reverses the bytes inside each 32-bit word, so 00112233 44556677 becomes 33221100 77665544.
// Applying it twice gives the input back, and a tail shorter than 4 bytes stays as it is.
Bytes swap_halves(Bytes b)
{
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
        std::reverse(b.begin() + long(i), b.begin() + long(i) + 4);
    return b;
}

TEST(Blowfish, Ssh1IsByteSwappedCbc)
{
    Bytes key(32);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = (unsigned char)(i + 1);
    Bytes iv = unhex("0102030405060708"), pt = unhex("00112233445566778899aabbccddeeff0123456789abcdef");
    // The SSH-1 table reads all 32 key bytes; blowfish-ctr too.
    Bytes ssh1 = cipher_run(&ssh_blowfish_ssh1, key, iv, pt);
    const cipher_alg bf32 = [] {
        cipher_alg a = ssh_blowfish_ssh2;
        a.padded_keybytes = 32;
        return a;
    }();
    // IV, input and output are all swapped, but the key is not: the two forms differ only in how
    // they load and store data words.
    Bytes ssh2 = swap_halves(cipher_run(&bf32, key, swap_halves(iv), swap_halves(pt)));
    EXPECT_EQ(tohex(ssh1), tohex(ssh2));
    EXPECT_EQ(tohex(cipher_run(&ssh_blowfish_ssh1, key, iv, ssh1, false)), tohex(pt));
}

TEST(Blowfish, CounterWrapsAt64Bits)
{
    Bytes key(32, 0x3C);
    // The plaintext is zero, so the output is the bare key stream. Block one uses counter ff..ff
    // and block two must use 0, which the next run starts from.
    Bytes two = cipher_run(&ssh_blowfish_ssh2_ctr, key, Bytes(8, 0xFF), Bytes(16, 0));
    Bytes zero = cipher_run(&ssh_blowfish_ssh2_ctr, key, Bytes(8, 0), Bytes(8, 0));
    EXPECT_EQ(tohex(Bytes(two.begin() + 8, two.end())), tohex(zero));
    // Here the increment crosses the middle of the counter: 00000000ffffffff plus one must be
    // 0000000100000000, a carry from the low word into the high one.
    Bytes carry = cipher_run(&ssh_blowfish_ssh2_ctr, key, unhex("00000000ffffffff"), Bytes(16, 0));
    EXPECT_EQ(tohex(Bytes(carry.begin() + 8, carry.end())),
              tohex(cipher_run(&ssh_blowfish_ssh2_ctr, key, unhex("0000000100000000"), Bytes(8, 0))));
}

#ifndef _WIN32
TEST(BlowfishDeathTest, LengthNotMultipleOf8)
{
    Bytes key(16, 1);
    // 12 & 7 is 4, not zero, so the call must abort, and its error output must contain the quoted
    // condition.
    EXPECT_DEATH(cipher_run(&ssh_blowfish_ssh2, key, Bytes(8, 0), Bytes(12, 0)), "len & 7");
}
#endif

TEST(Arcfour, Rfc6229AfterDiscard)
{
    struct {
        const char *file;
        const cipher_alg *alg;
    } files[] = {{"rfc-6229-128.txt", &ssh_arcfour128_ssh2}, {"rfc-6229-256.txt", &ssh_arcfour256_ssh2}};
    for (const auto &f : files) {
        auto recs = read_vectors(cipher_data(f.file));
        ASSERT_FALSE(recs.empty());
        ssh_cipher *c = nullptr;
        Bytes key;
        size_t done = 0;
        int checked = 0;
        for (const auto &r : recs) {
            // One cipher object serves a run of records with the same key, and a key change
            // replaces it. Testing c as well makes the first record create one.
            if (r.bytes("KEY") != key || !c) {
                if (c)
                    ssh_cipher_free(c);
                key = r.bytes("KEY");
                ASSERT_EQ(key.size(), f.alg->padded_keybytes);
                c = ssh_cipher_new(f.alg);
                ssh_cipher_setkey(c, key.data());
                ssh_cipher_setiv(c, nullptr);
                // done counts in the file's offsets, where the first byte this cipher can deliver
                // is number 1536.
                done = 1536;
            }
            size_t off = std::stoul(r.get("OFFSET"));
            if (off < 1536)
                continue;
            // Encrypting zeros moves the stream up to the record. After 16 bytes at 1536, done is
            // 1552, so a record at 2032 skips 480. Offsets under one key must rise without
            // overlap, or this unsigned difference wraps.
            Bytes skip(off - done, 0);
            ssh_cipher_encrypt(c, skip.data(), int(skip.size()));
            Bytes data = r.bytes("PLAINTEXT");
            // Decrypting right after encrypting also shows that both directions draw on one key
            // stream.
            ssh_cipher_decrypt(c, data.data(), int(data.size()));
            done = off + data.size();
            EXPECT_EQ(tohex(data), tohex(r.bytes("CIPHERTEXT"))) << f.file << " offset " << off;
            checked++;
        }
        if (c)
            ssh_cipher_free(c);
        EXPECT_GE(checked, 4) << f.file;
    }
}

TEST(Arcfour, Tables)
{
    ASSERT_EQ(ssh2_arcfour.nciphers, 2);
    EXPECT_STREQ(ssh2_arcfour.list[0]->ssh2_id, "arcfour256");
    EXPECT_EQ(ssh_arcfour128_ssh2.padded_keybytes, 16u);
    EXPECT_EQ(ssh_arcfour128_ssh2.blksize, 1u);
    ASSERT_EQ(ssh2_blowfish.nciphers, 2);
    EXPECT_STREQ(ssh2_blowfish.list[0]->text_name, "Blowfish-256 SDCTR");
}

}  // namespace
