// ChaCha20-Poly1305 in the SSH layout: RFC 7539 ChaCha20 and Poly1305 vectors on the parts,
// packets checked against an oracle, and the shared-object and key-half rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cipher_test_util.h"
#include "crypto/chacha20_poly1305.h"
#include "crypto/mpint.h"
#include "tests/common/heap_use.h"

namespace {

// The key-stream variants for long runs this processor can use, each forced in turn; "one block"
// turns both off, so that everything goes through chacha20_block.
struct ChaChaVariant {
    const char *name;
    bool ssse3, sse2;
};

std::vector<ChaChaVariant> chacha_variants()
{
    std::vector<ChaChaVariant> v;
    if (cpu_has_ssse3())
        v.push_back({"SSSE3", true, true});
    if (chacha20_sse2_available())
        v.push_back({"SSE2", false, true});
    v.push_back({"one block", false, false});
    return v;
}

struct ForceChaCha {
    explicit ForceChaCha(const ChaChaVariant &v)
    {
        probe_cache_force(&chacha20_ssse3_probe_cache, v.ssse3);
        probe_cache_force(&chacha20_sse2_probe_cache, v.sse2);
    }
    ~ForceChaCha()
    {
        probe_cache_forget(&chacha20_ssse3_probe_cache);
        probe_cache_forget(&chacha20_sse2_probe_cache);
    }
};

// RFC 7539 uses a 32-bit counter and a 96-bit nonce: word 13 is then the nonce's first word.
void rfc_state(ChaCha20 *c, const Bytes &key, const Bytes &nonce, uint32_t counter)
{
    chacha20_key(c, key.data());
    auto le = [&](size_t o) {
        return uint32_t(nonce[o]) | uint32_t(nonce[o + 1]) << 8 | uint32_t(nonce[o + 2]) << 16 |
               uint32_t(nonce[o + 3]) << 24;
    };
    c->state[12] = counter;
    c->state[13] = le(0);
    c->state[14] = le(4);
    c->state[15] = le(8);
}

TEST(ChaCha20, Rfc7539KeyStream)
{
    auto recs = read_vectors(cipher_data("chacha20-rfc7539.txt"));
    ASSERT_EQ(recs.size(), 3u);
    for (const auto &v : chacha_variants()) {
        ForceChaCha force(v);
        for (const auto &r : recs) {
            Bytes key = r.bytes("KEY"), nonce = r.bytes("NONCE");
            uint32_t counter = uint32_t(std::stoul(r.get("INITIAL_BLOCK_COUNTER")));
            Bytes data = r.bytes("PLAINTEXT");
            // Uneven pieces: the key stream is consumed byte by byte across blocks.
            ChaCha20 c;
            rfc_state(&c, key, nonce, counter);
            for (size_t off = 0, n = 1; off < data.size(); off += n, n = n * 2 + 1)
                chacha20_xor(&c, data.data() + off, std::min(n, data.size() - off));
            EXPECT_EQ(tohex(data), tohex(r.bytes("CIPHERTEXT"))) << r.get("COUNT") << " " << v.name;
            // In one call: whole 256-byte chunks where the text is long enough.
            data = r.bytes("PLAINTEXT");
            rfc_state(&c, key, nonce, counter);
            chacha20_xor(&c, data.data(), data.size());
            EXPECT_EQ(tohex(data), tohex(r.bytes("CIPHERTEXT"))) << r.get("COUNT") << " " << v.name;
        }
    }
}

TEST(ChaCha20, CounterCarriesIntoSecondWord)
{
    ChaCha20 c;
    Bytes key(32, 1);
    chacha20_key(&c, key.data());
    c.state[12] = 0xFFFFFFFF;
    c.state[13] = 4;
    chacha20_block(&c);
    EXPECT_EQ(c.state[12], 0u);
    EXPECT_EQ(c.state[13], 5u);
}

// Long runs (made four blocks at a time) give the key stream of single blocks, also when the
// counter carries into word 13 inside a run, with every variant.
TEST(ChaCha20, LongRunsMatchSingleBlocks)
{
    Bytes key(32);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = (unsigned char)(i * 9 + 1);
    for (const auto &v : chacha_variants()) {
        ForceChaCha force(v);
        for (uint32_t start : {0u, 0xFFFFFFFEu, 0xFFFFFFF9u}) {
            ChaCha20 a, b;
            for (ChaCha20 *c : {&a, &b}) {
                chacha20_key(c, key.data());
                c->state[12] = start;
                c->state[13] = 7;
                c->state[14] = 0x01020304;
                c->state[15] = 0x05060708;
            }
            Bytes x(3000, 0x3C), y = x;
            chacha20_xor(&a, x.data(), 1000);  // three chunks and a tail
            chacha20_xor(&a, x.data() + 1000, 24);  // finishes the tail's block
            chacha20_xor(&a, x.data() + 1024, 1976);
            for (size_t off = 0; off < y.size(); off += 50)
                chacha20_xor(&b, y.data() + off, 50);
            EXPECT_EQ(tohex(x), tohex(y)) << start << " " << v.name;
            EXPECT_EQ(a.state[12], b.state[12]) << v.name;
            EXPECT_EQ(a.state[13], b.state[13]) << v.name;
        }
    }
}

// The SSSE3 probe reads CPUID leaf 1, ECX bit 9.
TEST(ChaCha20, Ssse3ProbeFollowsCpuid)
{
    for (uint32_t ecx : {0u, 1u << 9}) {
        static uint32_t leaf1_ecx;
        leaf1_ecx = ecx;
        cpu_set_cpuid_for_testing([](uint32_t leaf, uint32_t, uint32_t regs[4]) {
            regs[0] = leaf == 0 ? 1 : 0;
            regs[1] = regs[3] = 0;
            regs[2] = leaf == 1 ? leaf1_ecx : 0;
        });
        EXPECT_EQ(cpu_has_ssse3(), ecx != 0);
    }
    cpu_set_cpuid_for_testing(nullptr);
}

TEST(Poly1305, Rfc7539Vectors)
{
    auto recs = read_vectors(crypto_data_path("ciphers/poly1305-rfc7539.txt"));
    ASSERT_GE(recs.size(), 10u);
    for (const auto &r : recs) {
        Bytes key = r.bytes("KEY"), msg = r.bytes("MSG");
        for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(16)}) {
            Poly1305 p;
            poly1305_init(&p, key.data());
            if (piece == 0) {
                poly1305_feed(&p, msg.data(), msg.size());
            } else {
                for (size_t off = 0; off < msg.size(); off += piece)
                    poly1305_feed(&p, msg.data() + off, std::min(piece, msg.size() - off));
            }
            Bytes tag(16);
            poly1305_finish(&p, tag.data());
            EXPECT_EQ(tohex(tag), tohex(r.bytes("TAG"))) << r.get("COUNT") << " " << piece;
        }
    }
}

// Poly1305 by its definition with the big-integer code: blocks with their 1 byte appended,
// h = (h + block) r mod 2^130 - 5, tag = h + s mod 2^128.
Bytes poly1305_by_definition(const Bytes &key, const Bytes &msg)
{
    Bytes rb(key.begin(), key.begin() + 16);
    static const unsigned char clamp[16] = {0xff, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f,
                                            0xfc, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f};
    for (size_t i = 0; i < 16; i++)
        rb[i] &= clamp[i];
    mp_int *p = mp_power_of_2(130);
    mp_sub_integer_into(p, p, 5);
    mp_int *r = mp_from_bytes_le(pl(rb));
    mp_int *h = mp_from_word(0);
    for (size_t off = 0; off < msg.size(); off += 16) {
        Bytes blk(msg.begin() + long(off), msg.begin() + long(std::min(off + 16, msg.size())));
        blk.push_back(1);
        mp_int *m = mp_from_bytes_le(pl(blk));
        mp_int *sum = mp_modadd(h, m, p);
        mp_free(h);
        h = mp_modmul(sum, r, p);
        mp_free(sum);
        mp_free(m);
    }
    mp_int *s = mp_from_bytes_le(ptrlen_make(key.data() + 16, 16));
    mp_int *t = mp_add(h, s);
    Bytes tag(16);
    for (size_t i = 0; i < 16; i++)
        tag[i] = mp_get_byte(t, i);
    for (mp_int *x : {p, r, h, s, t})
        mp_free(x);
    return tag;
}

// Random keys and messages, and the extremes: all-ones message words (the largest sums and
// carries) with the largest clamped r and s, and an all-zero r. Fed whole and in odd pieces.
TEST(Poly1305, MatchesDefinition)
{
    std::mt19937 rng(1305);
    for (int round = 0; round < 60; round++) {
        Bytes key(32), msg(size_t(round < 40 ? round * 7 : rng() % 2000));
        int kind = round % 3;
        for (auto &b : key)
            b = kind == 0 ? 0xff : (unsigned char)rng();
        if (kind == 2)
            std::fill(key.begin(), key.begin() + 16, 0);
        for (auto &b : msg)
            b = kind == 0 ? 0xff : (unsigned char)rng();
        Bytes want = poly1305_by_definition(key, msg);
        for (size_t piece : {msg.size(), size_t(13)}) {
            Poly1305 p;
            poly1305_init(&p, key.data());
            for (size_t off = 0; off < msg.size(); off += piece)
                poly1305_feed(&p, msg.data() + off, std::min(piece, msg.size() - off));
            Bytes tag(16);
            poly1305_finish(&p, tag.data());
            EXPECT_EQ(tohex(tag), tohex(want)) << round << " " << piece;
        }
    }
}

TEST(Poly1305, EmptyMessageGivesS)
{
    Bytes key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    Poly1305 p;
    poly1305_init(&p, key.data());
    Bytes tag(16);
    poly1305_finish(&p, tag.data());
    EXPECT_EQ(tohex(tag), "0103808afb0db2fd4abff6af4149f51b");
}

struct Pair {
    ssh_cipher *c;
    ssh_mac *m;
    explicit Pair(const Bytes &key)
    {
        c = ssh_cipher_new(&ssh2_chacha20_poly1305);
        ssh_cipher_setkey(c, key.data());
        m = ssh2_mac_new(ssh2_chacha20_poly1305.required_mac, c);
        ssh2_mac_setkey(m, ptrlen_make(nullptr, 0));
    }
    ~Pair()
    {
        ssh_cipher_free(c);
        ssh2_mac_free(m);
    }
    // Sends one packet: length, payload, then the MAC over the encrypted packet.
    Bytes send(const Bytes &packet, uint32_t seq)
    {
        Bytes out = packet;
        out.resize(packet.size() + 16);
        ssh_cipher_encrypt_length(c, out.data(), 4, seq);
        ssh_cipher_encrypt(c, out.data() + 4, int(packet.size() - 4));
        ssh2_mac_append(m, out.data(), packet.size(), seq);
        ssh_cipher_next_message(c);
        ssh2_mac_next_message(m);
        return out;
    }
};

TEST(ChaCha20Poly1305, SshPacketsMatchOracle)
{
    auto recs = read_vectors(cipher_data("chacha20-poly1305-ssh.txt"));
    ASSERT_EQ(recs.size(), 4u);
    for (const auto &r : recs) {
        uint32_t seq = uint32_t(std::stoul(r.get("SEQ")));
        Bytes key = r.bytes("KEY"), packet = r.bytes("PACKET");
        Pair p(key);
        Bytes out = p.send(packet, seq);
        EXPECT_EQ(tohex(out), r.get("ENCRYPTED") + r.get("TAG")) << r.get("COUNT");
        // Same packet number again: same output.
        EXPECT_EQ(tohex(p.send(packet, seq)), tohex(out));

        // Receiving: length first, then check the MAC, then decrypt the rest.
        Pair q(key);
        Bytes in = out;
        Bytes len(in.begin(), in.begin() + 4);
        ssh_cipher_decrypt_length(q.c, len.data(), 4, seq);
        EXPECT_EQ(tohex(len), tohex(Bytes(packet.begin(), packet.begin() + 4)));
        EXPECT_TRUE(ssh2_mac_check(q.m, in.data(), packet.size(), seq));
        ssh_cipher_decrypt(q.c, in.data() + 4, int(packet.size() - 4));
        EXPECT_EQ(tohex(Bytes(in.begin() + 4, in.begin() + long(packet.size()))),
                  tohex(Bytes(packet.begin() + 4, packet.end())));
        in[5] ^= 1;
        EXPECT_FALSE(ssh2_mac_check(q.m, in.data(), packet.size(), seq));
    }
}

TEST(ChaCha20Poly1305, SequenceBytesOneAtATime)
{
    Bytes key(64);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = (unsigned char)i;
    Bytes packet = unhex("000000080102030405060708");
    Pair p(key);
    Bytes whole = p.send(packet, 0x01020304);
    Pair q(key);
    Bytes enc = packet;
    ssh_cipher_encrypt_length(q.c, enc.data(), 4, 0x01020304);
    ssh_cipher_encrypt(q.c, enc.data() + 4, 8);
    ssh2_mac_start(q.m);
    for (unsigned char b : {0x01, 0x02, 0x03, 0x04})
        put_byte(q.m->sink, b);
    put_data(q.m->sink, enc.data(), enc.size());
    Bytes tag(16);
    ssh2_mac_genresult(q.m, tag.data());
    enc.insert(enc.end(), tag.begin(), tag.end());
    EXPECT_EQ(tohex(enc), tohex(whole));
}

TEST(ChaCha20Poly1305, KeyHalvesHaveTheirRoles)
{
    Bytes key(64), swapped(64);
    for (size_t i = 0; i < 64; i++)
        key[i] = (unsigned char)(i * 5 + 3);
    std::memcpy(swapped.data(), key.data() + 32, 32);
    std::memcpy(swapped.data() + 32, key.data(), 32);
    Bytes packet(4 + 32, 0);
    packet[3] = 32;
    Pair a(key), b(swapped);
    Bytes x = a.send(packet, 9), y = b.send(packet, 9);
    for (size_t i = 0; i < x.size(); i++)
        EXPECT_NE(x[i], y[i]) << i;

    // The length goes under bytes 32-63: a ChaCha20 with that half and counter 0.
    ChaCha20 c;
    chacha20_key(&c, key.data() + 32);
    c.state[12] = c.state[13] = c.state[14] = 0;
    c.state[15] = 0x09000000;
    Bytes len(packet.begin(), packet.begin() + 4);
    chacha20_xor(&c, len.data(), 4);
    EXPECT_EQ(tohex(Bytes(x.begin(), x.begin() + 4)), tohex(len));
}

// The MAC shares the cipher's state: either may be freed first, and the pair (or a cipher that
// never had a MAC) gives back everything it took.
TEST(ChaCha20Poly1305, FreeInEitherOrder)
{
    if (!heap_use_counted())
        GTEST_SKIP() << "no count of heap bytes on this platform";
    Bytes key(64, 7);
    for (int order = 0; order < 3; order++) {
        SCOPED_TRACE(order);
        size_t before = heap_in_use();
        ssh_cipher *c = ssh_cipher_new(&ssh2_chacha20_poly1305);
        ssh_cipher_setkey(c, key.data());
        ssh_mac *m = order < 2 ? ssh2_mac_new(&ssh2_poly1305, c) : nullptr;
        EXPECT_GT(heap_in_use(), before);
        if (order == 0) {
            ssh2_mac_free(m);
            ssh_cipher_free(c);
        } else {
            ssh_cipher_free(c);
            if (m)
                ssh2_mac_free(m);
        }
        EXPECT_EQ(heap_in_use(), before);
    }
}

TEST(ChaCha20Poly1305, NoOpSlotsAndTables)
{
    Bytes key(64, 0x21);
    Bytes packet = unhex("0000000461626364");
    Pair a(key), b(key);
    ssh_cipher_setiv(b.c, Bytes(64, 0xEE).data());
    ssh_cipher_next_message(b.c);
    ssh2_mac_setkey(b.m, ptrlen_make("zzzz", 4));
    ssh2_mac_next_message(b.m);
    EXPECT_EQ(tohex(a.send(packet, 3)), tohex(b.send(packet, 3)));
    EXPECT_STREQ(ssh2_chacha20_poly1305.text_name, "ChaCha20");
    EXPECT_STREQ(ssh2_mac_text_name(a.m), "Poly1305");
    EXPECT_STREQ(ssh2_poly1305.etm_name, "");
    EXPECT_EQ(ssh2_ccp.nciphers, 1);
    EXPECT_EQ(ssh2_chacha20_poly1305.padded_keybytes, 64u);
}

}  // namespace
