// HMAC (RFC 2202, RFC 4231) and the SSH-2 MAC tables and helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/mac.h"
#include "crypto_test_util.h"

namespace {

// Checks MAC objects against published vectors, then the table constants, names, truncated
// variants and packet helpers. An object comes from a MAC table or from hmac_new_for_hash, is
// keyed, started, fed through its sink and asked for a result, and must be freed by the test.
// mac_bytes does the steps between creation and freeing, so one object can be keyed again and
// reused. It sizes the result from the object's own table, which is why truncated variants return
// fewer bytes. The hash implementation is settled when the object is created, so software must be
// forced before that.
Bytes mac_bytes(ssh_mac *m, const Bytes &key, const Bytes &msg)
{
    ssh2_mac_setkey(m, pl(key));
    ssh2_mac_start(m);
    put_data(m->sink, msg.data(), msg.size());
    Bytes out(m->vt->len);
    ssh2_mac_genresult(m, out.data());
    return out;
}

struct RfcFile {
    const char *file;
    const mac_alg *table;     // null: hmac_new_for_hash on `hash`
    const hash_alg *hash;
};
const RfcFile rfc_files[] = {
    {"hmac/rfc-2202-md5.txt", &ssh_hmac_md5, &ssh_md5},
    {"hmac/rfc-2202-sha1.txt", &ssh_hmac_sha1, &ssh_sha1},
    {"hmac/rfc-4231-sha256.txt", &ssh_hmac_sha256, &ssh_sha256},
    {"hmac/rfc-4231-sha384.txt", nullptr, &ssh_sha384},
    {"hmac/rfc-4231-sha512.txt", &ssh_hmac_sha512, &ssh_sha512},
};

class HmacRfc : public ::testing::TestWithParam<RfcFile> {};

void run_rfc(const RfcFile &f, const char *how)
{
    auto recs = read_rsp(crypto_data_path(f.file));
    ASSERT_FALSE(recs.empty());
    std::vector<const hash_alg *> hashes = hash_variants(f.hash);
    // The table named in the entry is added after its variants, so hmac_new_for_hash is also
    // tested with a selector, which it has to resolve itself.
    hashes.push_back(f.hash);
    for (const auto &r : recs) {
        // The RFC keys vary in length and some exceed the hash block, in which case HMAC hashes
        // the key first. Setting a key must therefore accept lengths other than the table's
        // keylen.
        Bytes key = unhex(r.get("Key")), msg = rsp_message(r);
        // SHA-384 has no MAC table in the list, so it is checked only through hmac_new_for_hash.
        if (f.table) {
            ssh_mac *m = ssh2_mac_new(f.table, nullptr);
            EXPECT_EQ(tohex(mac_bytes(m, key, msg)), r.get("MD")) << f.file << " " << how;
            ssh2_mac_free(m);
        }
        // The same through an HMAC built for each implementation.
        for (const hash_alg *h : hashes) {
            ssh_mac *m = hmac_new_for_hash(h);
            EXPECT_EQ(tohex(mac_bytes(m, key, msg)), r.get("MD"))
                << f.file << " " << how << " " << h->text_name << " keylen " << key.size();
            ssh2_mac_free(m);
        }
    }
}

TEST_P(HmacRfc, AsProbed)
{
    run_rfc(GetParam(), "as probed");
}

TEST_P(HmacRfc, SoftwareForced)
{
    ForceSoftwareHashes force;
    run_rfc(GetParam(), "software forced");
}

INSTANTIATE_TEST_SUITE_P(Vectors, HmacRfc, ::testing::ValuesIn(rfc_files), [](const auto &info) {
    // "hmac/rfc-2202-md5.txt" becomes "rfc_2202_md5"; dashes are not allowed in GoogleTest
    // parameter names.
    std::string s = info.param.file;
    s = s.substr(s.find('/') + 1);
    s = s.substr(0, s.find('.'));
    for (char &c : s)
        if (c == '-')
            c = '_';
    return s;
});

TEST(SshMacs, TableProperties)
{
    // Truncation shortens len but not keylen: hmac-sha1-96 sends 96 / 8 = 12 bytes and still takes
    // a 20-byte key. The bug-compatible rows share their names with the standard ones and differ
    // by the 16-byte key and the absent EtM name, so a lookup by name alone cannot tell them
    // apart.
    struct {
        const mac_alg *m;
        const char *name, *etm;
        uint32_t len, keylen;
    } rows[] = {
        {&ssh_hmac_sha256, "hmac-sha2-256", "hmac-sha2-256-etm@openssh.com", 32, 32},
        {&ssh_hmac_sha512, "hmac-sha2-512", "hmac-sha2-512-etm@openssh.com", 64, 64},
        {&ssh_hmac_sha1, "hmac-sha1", "hmac-sha1-etm@openssh.com", 20, 20},
        {&ssh_hmac_sha1_96, "hmac-sha1-96", "hmac-sha1-96-etm@openssh.com", 12, 20},
        {&ssh_hmac_md5, "hmac-md5", "hmac-md5-etm@openssh.com", 16, 16},
        {&ssh_hmac_sha1_buggy, "hmac-sha1", nullptr, 20, 16},
        {&ssh_hmac_sha1_96_buggy, "hmac-sha1-96", nullptr, 12, 16},
    };
    for (const auto &r : rows) {
        EXPECT_STREQ(r.m->name, r.name);
        if (r.etm)
            EXPECT_STREQ(r.m->etm_name, r.etm);
        else
            EXPECT_EQ(r.m->etm_name, nullptr);
        EXPECT_EQ(r.m->len, r.len);
        EXPECT_EQ(r.m->keylen, r.keylen);
    }
}

std::string name_of(const mac_alg *alg)
{
    ssh_mac *m = ssh2_mac_new(alg, nullptr);
    // Copied into a string before the object is freed, so the result cannot point at memory the
    // object owned.
    std::string s = ssh2_mac_text_name(m);
    ssh2_mac_free(m);
    return s;
}

TEST(SshMacs, TextNames)
{
    // Read before software is forced below, so it describes the processor; only the SHA-1 and
    // SHA-256 names depend on it.
    const char *accel = cpu_has_sha_ni() ? "SHA-NI accelerated" : "unaccelerated";
    EXPECT_EQ(name_of(&ssh_hmac_sha256), std::string("HMAC-SHA-256 (") + accel + ")");
    EXPECT_EQ(name_of(&ssh_hmac_sha1_96_buggy),
              std::string("HMAC-SHA-1-96 (bug-compatible, ") + accel + ")");
    EXPECT_EQ(name_of(&ssh_hmac_md5), "HMAC-MD5");
    EXPECT_EQ(name_of(&ssh_hmac_sha512), "HMAC-SHA-512 (unaccelerated)");
    // Affects the objects created from here to the end of the test; the checks above needed the
    // normal choice.
    ForceSoftwareHashes force;
    EXPECT_EQ(name_of(&ssh_hmac_sha256), "HMAC-SHA-256 (unaccelerated)");
    EXPECT_EQ(name_of(&ssh_hmac_sha1_96_buggy), "HMAC-SHA-1-96 (bug-compatible, unaccelerated)");
    EXPECT_EQ(name_of(&ssh_hmac_sha1), "HMAC-SHA-1 (unaccelerated)");
    // An HMAC built straight from a hash still has a text name and a length, but no SSH protocol
    // name, so vt->name is null.
    ssh_mac *m = hmac_new_for_hash(&ssh_sha3_256);
    EXPECT_STREQ(ssh2_mac_text_name(m), "HMAC-SHA3-256");
    EXPECT_EQ(m->vt->len, 32u);
    EXPECT_EQ(m->vt->name, nullptr);
    ssh2_mac_free(m);
}

TEST(SshMacs, TruncatedAndBugCompatibleVariants)
{
    Bytes key20(20, 0x0b), key16(16, 0x42), msg{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
    ssh_mac *full = ssh2_mac_new(&ssh_hmac_sha1, nullptr);
    ssh_mac *trunc = ssh2_mac_new(&ssh_hmac_sha1_96, nullptr);
    Bytes f = mac_bytes(full, key20, msg), t = mac_bytes(trunc, key20, msg);
    // The 96-bit variant is the first 12 of the 20 bytes of the full MAC, under the same key.
    EXPECT_EQ(t, Bytes(f.begin(), f.begin() + 12));
    // The bug-compatible tables are standard HMAC-SHA-1 keyed with 16 bytes.
    ssh_mac *buggy = ssh2_mac_new(&ssh_hmac_sha1_buggy, nullptr);
    ssh_mac *buggy96 = ssh2_mac_new(&ssh_hmac_sha1_96_buggy, nullptr);
    // Keying the same object again must replace the 20-byte key completely, or this reference
    // value would be wrong.
    Bytes std16 = mac_bytes(full, key16, msg);
    EXPECT_EQ(mac_bytes(buggy, key16, msg), std16);
    EXPECT_EQ(mac_bytes(buggy96, key16, msg), Bytes(std16.begin(), std16.begin() + 12));
    for (ssh_mac *m : {full, trunc, buggy, buggy96})
        ssh2_mac_free(m);
}

TEST(SshMacs, PacketAppendCheckAndRepeatedResults)
{
    // 64 bytes cover the longest keylen in the loop, that of hmac-sha2-512; the other tables use a
    // prefix.
    Bytes key(64, 0x11);
    Bytes packet(100);
    for (size_t i = 0; i < packet.size(); i++)
        packet[i] = (unsigned char)(i * 7);
    // Four different bytes make the byte order visible: the MAC input must begin 1, 2, 3, 4, most
    // significant byte first.
    const uint32_t seq = 0x01020304;
    for (const mac_alg *alg : {&ssh_hmac_sha256, &ssh_hmac_sha512, &ssh_hmac_sha1_96, &ssh_hmac_md5}) {
        ssh_mac *m = ssh2_mac_new(alg, nullptr);
        ssh2_mac_setkey(m, ptrlen_make(key.data(), alg->keylen));
        Bytes buf = packet;
        // ssh2_mac_append writes the MAC right after the packet, so the buffer needs alg->len
        // spare bytes or the write would run past its end.
        buf.resize(packet.size() + alg->len);
        ssh2_mac_append(m, buf.data(), packet.size(), seq);

        // The MAC covers the sequence number followed by the packet.
        Bytes covered{1, 2, 3, 4};
        covered.insert(covered.end(), packet.begin(), packet.end());
        Bytes expect(alg->len);
        mac_oneshot(alg, ptrlen_make(key.data(), alg->keylen), pl(covered), expect.data());
        EXPECT_EQ(Bytes(buf.begin() + packet.size(), buf.end()), expect) << alg->name;

        EXPECT_TRUE(ssh2_mac_check(m, buf.data(), packet.size(), seq));
        // The sequence number is not stored in the buffer, so the same bytes checked under another
        // number must fail.
        EXPECT_FALSE(ssh2_mac_check(m, buf.data(), packet.size(), seq + 1));
        // Flips one bit in the first and then in the last MAC byte, showing that the comparison
        // covers the full length. For hmac-sha2-256 these are positions 100 and 131.
        for (size_t pos : {packet.size(), buf.size() - 1}) {
            Bytes bad = buf;
            bad[pos] ^= 1;
            EXPECT_FALSE(ssh2_mac_check(m, bad.data(), packet.size(), seq)) << pos;
        }

        // genresult leaves the running state alone: twice gives the same, and data may follow.
        ssh2_mac_start(m);
        put_data(m->sink, "abc", 3);
        Bytes r1(alg->len), r2(alg->len), r3(alg->len);
        ssh2_mac_genresult(m, r1.data());
        ssh2_mac_genresult(m, r2.data());
        EXPECT_EQ(r1, r2);
        put_data(m->sink, "def", 3);
        ssh2_mac_genresult(m, r3.data());
        Bytes r4(alg->len);
        // The third result must cover "abcdef" as a whole; a MAC of "def" alone would mean that
        // taking a result had restarted the message.
        mac_oneshot(alg, ptrlen_make(key.data(), alg->keylen), ptrlen_of("abcdef"), r4.data());
        EXPECT_EQ(r3, r4);
        ssh2_mac_next_message(m);
        ssh2_mac_free(m);
    }
}

TEST(SshMacs, OneshotHmacMd5)
{
    // RFC 2202 test case 2.
    unsigned char out[16];
    // The 4-byte key is shorter than the table's 16-byte keylen; mac_oneshot uses the length it is
    // given.
    mac_oneshot(&ssh_hmac_md5, ptrlen_of("Jefe"), ptrlen_of("what do ya want for nothing?"), out);
    EXPECT_EQ(tohex(out, 16), "750c783e6ab0b503eaa86e310a5db738");
}

}  // namespace
