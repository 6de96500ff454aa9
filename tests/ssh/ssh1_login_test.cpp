// The SSH-1 login layer's first steps against a scripted server in memory: the public-key
// packet's faults, a host-key answer that comes later, and the cipher choice that no stored
// preference list can reach.
#include <gtest/gtest.h>

#include <string>

#include "ssh/kexinit.h"
#include "tests/ssh/ssh1_harness.h"

namespace {

// An SSH-1 integer: bit count, then the big-endian bytes.
std::string mp1(const std::string &bytes)
{
    unsigned bits = static_cast<unsigned>(bytes.size()) * 8;
    for (unsigned char top = static_cast<unsigned char>(bytes[0]); !(top & 0x80); top <<= 1)
        bits--;
    return std::string{static_cast<char>(bits >> 8), static_cast<char>(bits & 0xFF)} + bytes;
}
// An odd modulus of that many bytes, top bit set; not a real key, but the arithmetic takes it.
std::string modulus(size_t len, char fill)
{
    std::string n(len, fill);
    n[0] = static_cast<char>(0xC1);
    n[len - 1] = static_cast<char>(0x01);
    return n;
}
std::string pubkey(uint32_t declared_bits, const std::string &n)
{
    return ua_u32(declared_bits) + mp1(std::string("\x01\x00\x01", 3)) + mp1(n);
}
std::string keys_packet(uint32_t cipher_mask, uint32_t serv_declared = 768)
{
    return std::string(8, 'c') + pubkey(serv_declared, modulus(96, 's')) +
           pubkey(1024, modulus(128, 'h')) + ua_u32(0) + ua_u32(cipher_mask) +
           ua_u32(1u << SSH1_AUTH_PASSWORD);
}

TEST(Ssh1Login, PublicKeyPacketFaultsEndTheConnection)
{
    const struct {
        int type;
        std::string body, want;
    } cases[] = {
        {SSH1_SMSG_SUCCESS, "", "Public key packet not received"},
        {SSH1_SMSG_PUBLIC_KEY, std::string(8, 'c') + ua_u32(768), "Bad SSH-1 public key packet"},
        {SSH1_SMSG_PUBLIC_KEY, keys_packet(1u << SSH1_CIPHER_3DES) + "x",
         "Bad SSH-1 public key packet"},
        // A key declaring more bits than its modulus holds.
        {SSH1_SMSG_PUBLIC_KEY, keys_packet(1u << SSH1_CIPHER_3DES, 1024),
         "SSH-1 public keys were badly formatted"},
    };
    for (auto &c : cases) {
        Ssh1Harness h;
        h.server_packet(c.type, c.body);
        ASSERT_EQ(h.useat.fatal.size(), 1u) << c.want;
        EXPECT_EQ(h.useat.fatal[0], c.want);
        EXPECT_TRUE(h.useat.questions.empty()) << c.want;
    }
}

TEST(Ssh1Login, TheSessionKeyWaitsForALaterHostKeyAnswer)
{
    Ssh1Harness h;
    h.server_packet(SSH1_SMSG_PUBLIC_KEY, keys_packet(1u << SSH1_CIPHER_3DES));
    ASSERT_EQ(h.useat.questions.size(), 1u);
    EXPECT_EQ(h.useat.questions[0].keytype, "rsa");
    EXPECT_EQ(h.types(), std::vector<int>{});
    RecQuestion q = h.useat.questions[0];
    q.callback(q.ctx, seat_prompt_result(SPRK_ANSWERED));
    h.pump();
    ClientPacket p = h.next();
    ASSERT_EQ(p.type, SSH1_CMSG_SESSION_KEY);
    // Cipher, cookie, the key under both moduli (as long as the larger), the flags.
    EXPECT_EQ(p.body.size(), 1u + 8 + 2 + 128 + 4);
    EXPECT_EQ(static_cast<unsigned char>(p.body[0]), SSH1_CIPHER_3DES);
    EXPECT_EQ(p.body.substr(1, 8), std::string(8, 'c'));
    EXPECT_EQ(p.body.substr(9, 2), std::string("\x04\x00", 2));
    EXPECT_EQ(p.body.substr(p.body.size() - 4), ua_u32(1));
    EXPECT_TRUE(h.lp.has("Initialised triple-DES inner-CBC encryption"));
}

// With 3DES offered and absent from the preference list, the refusal is ours, not a server
// fault.
TEST(Ssh1Login, NoPreferredCipherOfferedIsALocalFailure)
{
    const struct {
        uint32_t mask;
        std::string want;
    } cases[] = {
        {1u << SSH1_CIPHER_3DES, "No supported ciphers found"},
        {1u << 1, "Server violates SSH-1 protocol by not supporting 3DES encryption"},
    };
    for (auto &c : cases) {
        Ssh1Harness h(true, [](Conf *conf) {
            for (int i = 0; i < CIPHER_MAX; i++)
                conf_set_int_int(conf, CONF_Cipher, i, i % 2 ? CIPHER_AES : CIPHER_CHACHA20);
        });
        h.useat.question_answer = [](const RecQuestion &) {
            return seat_prompt_result(SPRK_ANSWERED);
        };
        h.server_packet(SSH1_SMSG_PUBLIC_KEY, keys_packet(c.mask));
        ASSERT_EQ(h.useat.fatal.size(), 1u) << c.want;
        EXPECT_EQ(h.useat.fatal[0], c.want);
    }
}

}  // namespace
