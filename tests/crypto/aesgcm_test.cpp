// AES-GCM: CAVP GCM vectors (96-bit IV, 128-bit tag) through every cipher and GHASH
// implementation, with the header lengths set for each record, and the SSH packet framing.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher_test_util.h"

namespace {

const cipher_alg *gcm_selector(size_t keylen)
{
    return keylen == 16 ? &ssh_aes128_gcm : keylen == 24 ? &ssh_aes192_gcm : &ssh_aes256_gcm;
}

// A cipher and the MAC built on it, ready for one message. It owns both objects through raw
// pointers and frees them in its destructor, so a copy would free them twice; pass it by
// reference.
struct GcmPair {
    ssh_cipher *cipher;
    ssh_mac *mac;
    GcmPair(const cipher_alg *calg, const mac_alg *malg, const Bytes &key, const Bytes &iv)
    {
        cipher = ssh_cipher_new(calg);
        ssh_cipher_setkey(cipher, key.data());
        ssh_cipher_setiv(cipher, iv.data());
        mac = ssh2_mac_new(malg, cipher);
        // The MAC has no key of its own (its keylen is 0) and works from the cipher, so the cipher
        // must already have its key and IV when this runs.
        ssh2_mac_setkey(mac, ptrlen_make(nullptr, 0));
    }
    ~GcmPair()
    {
        // The MAC was created with a pointer to the cipher, so it is freed first.
        ssh2_mac_free(mac);
        ssh_cipher_free(cipher);
    }
    // skip counts leading bytes that the MAC ignores; aad counts the bytes after them that are
    // authenticated but not encrypted. Callers here set both before ssh2_mac_start.
    void headers(size_t skip, size_t aad)
    {
        static_cast<const GcmImplExtra *>(mac->vt->extra)->set_header_lengths(mac, skip, aad);
    }
};

// Whole blocks only go through the cipher; the tail is padded and cut.
Bytes ctr_crypt(ssh_cipher *c, const Bytes &in)
{
    Bytes b = in;
    // 13 bytes become (13 + 15) / 16 * 16 = 16, and empty input stays empty. The same call
    // decrypts, since counter mode XORs the same keystream either way.
    b.resize((in.size() + 15) / 16 * 16);
    ssh_cipher_encrypt(c, b.data(), int(b.size()));
    b.resize(in.size());
    return b;
}

// Encrypts (or decrypts) one AEAD message; returns the tag, output in `out`.
Bytes gcm_aead(const cipher_alg *calg, const mac_alg *malg, const Bytes &key, const Bytes &iv,
               const Bytes &aad, const Bytes &in, bool encrypt, Bytes &out)
{
    GcmPair p(calg, malg, key, iv);
    p.headers(0, aad.size());
    ssh2_mac_start(p.mac);
    put_data(p.mac->sink, aad.data(), aad.size());
    out = ctr_crypt(p.cipher, in);
    // GHASH runs over ciphertext in both directions: the fresh output when encrypting, the input
    // when decrypting. It must follow the AAD, whose length given to headers() marks where the
    // ciphertext begins.
    const Bytes &ct = encrypt ? out : in;
    put_data(p.mac->sink, ct.data(), ct.size());
    Bytes tag(16);
    ssh2_mac_genresult(p.mac, tag.data());
    return tag;
}

TEST(AesGcm, CavpEncrypt)
{
    for (const char *f : {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp"}) {
        auto recs = read_vectors(cipher_data(f));
        ASSERT_GT(recs.size(), 50u) << f;
        for (const auto &r : recs) {
            Bytes key = r.bytes("KEY");
            for (const cipher_alg *calg : aes_variants(gcm_selector(key.size())))
                for (const mac_alg *malg : gcm_mac_variants()) {
                    Bytes ct;
                    Bytes tag = gcm_aead(calg, malg, key, r.bytes("IV"), r.bytes("AAD"), r.bytes("PT"),
                                         true, ct);
                    EXPECT_EQ(tohex(ct), tohex(r.bytes("CT"))) << f << " " << r.get("COUNT");
                    EXPECT_EQ(tohex(tag), tohex(r.bytes("TAG"))) << f << " " << r.section << " " << r.get("COUNT")
                                                        << " " << calg->text_name << " "
                                                        << ssh2_mac_text_name(nullptr ? nullptr : nullptr);
                }
        }
    }
}

TEST(AesGcm, CavpDecryptRejectsForgeries)
{
    for (const char *f : {"gcmDecrypt128.rsp", "gcmDecrypt256.rsp"}) {
        auto recs = read_vectors(cipher_data(f));
        ASSERT_GT(recs.size(), 50u) << f;
        int fails = 0;
        for (const auto &r : recs) {
            Bytes key = r.bytes("KEY");
            // Counted once per record, outside the variant loops, so the check after the loop
            // proves that the file held more than ten forgeries for the MAC to refuse.
            fails += r.fail;
            for (const cipher_alg *calg : aes_variants(gcm_selector(key.size())))
                for (const mac_alg *malg : gcm_mac_variants()) {
                    GcmPair p(calg, malg, key, r.bytes("IV"));
                    Bytes aad = r.bytes("AAD"), ct = r.bytes("CT");
                    p.headers(0, aad.size());
                    ssh2_mac_start(p.mac);
                    put_data(p.mac->sink, aad.data(), aad.size());
                    put_data(p.mac->sink, ct.data(), ct.size());
                    Bytes tag = r.bytes("TAG");
                    // A record marked as failing must be refused and an unmarked one accepted,
                    // before its ciphertext is decrypted.
                    EXPECT_EQ(ssh2_mac_check_result(p.mac, tag.data()), !r.fail) << f << " " << r.get("COUNT");
                    // A failing record has no plaintext to compare with.
                    if (!r.fail) {
                        EXPECT_EQ(tohex(ctr_crypt(p.cipher, ct)), tohex(r.bytes("PT")));
                    }
                }
        }
        EXPECT_GT(fails, 10) << f;
    }
}

// SSH framing: 4 skipped bytes (the sequence number), 4 bytes of associated data (the length),
// then ciphertext. The tag equals the AEAD tag with the length as AAD.
struct PacketCase {
    size_t ctlen;
};

TEST(AesGcm, SshPacketsAndPieces)
{
    Bytes key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    Bytes iv = unhex("cafebabefacedbaddecaf888");
    for (const cipher_alg *calg : aes_variants(&ssh_aes256_gcm))
        for (const mac_alg *malg : gcm_mac_variants())
            for (size_t ctlen : {0, 15, 16, 17, 64}) {
                // Body lengths of 0, 15, 16, 17 and 64 cover an empty body, both sides of a block
                // boundary and several whole blocks.
                Bytes packet(4 + ctlen);
                for (size_t i = 0; i < packet.size(); i++)
                    packet[i] = (unsigned char)(i * 31 + 7);
                Bytes aad(packet.begin(), packet.begin() + 4), body(packet.begin() + 4, packet.end());
                Bytes dummy;
                // The body already counts as ciphertext, so false makes gcm_aead authenticate it
                // as it stands; the decrypted output in dummy is not needed.
                Bytes expect = gcm_aead(calg, malg, key, iv, aad, body, false, dummy);

                // Piece 0 sends the message in one call. The others make calls end inside a field:
                // with 3, the second call carries the last sequence-number byte and two length
                // bytes; with 17, the first carries the 8 header bytes and up to 9 of ciphertext.
                for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(17)}) {
                    // headers() is not called here, so the MAC's default split of 4 skipped and 4
                    // associated bytes is what gets tested.
                    GcmPair p(calg, malg, key, iv);
                    ssh2_mac_start(p.mac);
                    Bytes msg = unhex("deadbeef");  // the sequence number: never authenticated
                    msg.insert(msg.end(), packet.begin(), packet.end());
                    if (piece == 0) {
                        put_data(p.mac->sink, msg.data(), msg.size());
                    } else {
                        for (size_t off = 0; off < msg.size(); off += piece)
                            put_data(p.mac->sink, msg.data() + off, std::min(piece, msg.size() - off));
                    }
                    Bytes tag(16);
                    ssh2_mac_genresult(p.mac, tag.data());
                    EXPECT_EQ(tohex(tag), tohex(expect)) << ctlen << " " << piece << " " << calg->text_name;
                }
            }
}

// Two packets in a row: the second's mask and data use invocation + 1.
TEST(AesGcm, SecondPacketUsesNextInvocation)
{
    Bytes key(16, 0x33);
    // The last eight bytes are the invocation counter, 7 and then 8, so a fresh pair on iv2 stands
    // for the state that one step from iv1 must reach.
    Bytes iv1 = unhex("000000010000000000000007"), iv2 = unhex("000000010000000000000008");
    Bytes packet(4 + 32, 0x61);
    for (const cipher_alg *calg : aes_variants(&ssh_aes128_gcm))
        for (const mac_alg *malg : gcm_mac_variants()) {
            auto run_packet = [&](GcmPair &p, uint32_t seq) {
                Bytes pk = packet;
                // Room for the 16-byte tag, which ssh2_mac_append writes straight after the
                // packet.
                pk.resize(packet.size() + 16);
                ssh_cipher_encrypt(p.cipher, pk.data() + 4, 32);
                ssh2_mac_append(p.mac, pk.data(), packet.size(), seq);
                return pk;
            };
            GcmPair p(calg, malg, key, iv1);
            Bytes first = run_packet(p, 0);
            ssh_cipher_next_message(p.cipher);
            ssh2_mac_next_message(p.mac);
            Bytes with_tag = run_packet(p, 1);
            GcmPair q(calg, malg, key, iv2);
            Bytes ref_tag = run_packet(q, 1);
            // Same packet, different invocation: equal output would mean that the step had no
            // effect.
            EXPECT_NE(tohex(first), tohex(with_tag));
            EXPECT_EQ(tohex(with_tag), tohex(ref_tag)) << calg->text_name;
        }
}

TEST(AesGcm, SkippedBytesDoNotMatter)
{
    Bytes key(32, 0x77), iv(12, 0x01), packet(4 + 48, 0x22);
    for (const mac_alg *malg : gcm_mac_variants()) {
        Bytes t1(packet.size() + 16), t2(packet.size() + 16);
        {
            // A fresh pair for each run, so the two appends differ in the sequence number and
            // nothing else.
            GcmPair p(&ssh_aes256_gcm_sw, malg, key, iv);
            std::memcpy(t1.data(), packet.data(), packet.size());
            ssh2_mac_append(p.mac, t1.data(), packet.size(), 0);
        }
        {
            GcmPair p(&ssh_aes256_gcm_sw, malg, key, iv);
            std::memcpy(t2.data(), packet.data(), packet.size());
            ssh2_mac_append(p.mac, t2.data(), packet.size(), 0xFFFFFFFF);
        }
        EXPECT_EQ(tohex(t1), tohex(t2));
    }
}

TEST(AesGcm, MacTablesAndSelection)
{
    EXPECT_EQ(ssh2_aesgcm_mac.len, 16u);
    EXPECT_EQ(ssh2_aesgcm_mac.keylen, 0u);
    EXPECT_STREQ(ssh2_aesgcm_mac.name, "");
    Bytes key(16, 1), iv(12, 2);
    {
        ForceSoftwareCiphers sw;
        // The cipher is the software table here and below, so the MAC's choice is seen to depend
        // on the processor and the override, not on the cipher's implementation.
        GcmPair p(&ssh_aes128_gcm_sw, &ssh2_aesgcm_mac, key, iv);
        EXPECT_EQ(p.mac->vt, &ssh2_aesgcm_mac_sw);
        EXPECT_STREQ(ssh2_mac_text_name(p.mac), "AES-GCM (unaccelerated)");
    }
    if (cpu_has_clmul()) {
        GcmPair p(&ssh_aes128_gcm_sw, &ssh2_aesgcm_mac, key, iv);
        EXPECT_EQ(p.mac->vt, &ssh2_aesgcm_mac_clmul);
        EXPECT_STREQ(ssh2_mac_text_name(p.mac), "AES-GCM (CLMUL accelerated)");
    }
}

}  // namespace
