// RSA keys: the CAVP PKCS#1 v1.5 signature file (verification of every case, and signing of
// the passing ones with the file's private keys), the PKCS#1 v1.5 signature vectors of odd-sized
// keys, the PKCS#1 OAEP vectors with their seeds,
// the refusals of unusable keys, and the SSH-1 operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crypto/key_components.h"
#include "crypto/random.h"
#include "tests/crypto/pubkey/rsa_test_util.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// A 512-bit key made by openssl genrsa.
const char *k512_n =
    "b3e4cd258030971537ff1a5bd9de9729cce10a69d9b46da7bd18c7f122ee24130de04d90f9fbbaeea0371a7e62b9"
    "adf48aa3cc2f00ed5564cf9ff9fb435332d7";
const char *k512_d =
    "54f3d6e13fc13287e5b2c5dadc6f5e8971e4504b9e70b35c0453c0902283bd6aab718ccf52bf1cf49899e7b40288"
    "7702c3f41d8c3a9988361dc99729ad3d4131";
// The larger prime is k512_p. Both are written in lower case without leading zeros, so they can be
// compared directly with mp_hex() output.
const char *k512_p = "d7a3253a1753ef634eb103a92798c5ba1f8cdcd1c8f47d80b7b82dee1a2d8b9f";
const char *k512_q = "d590e7fa82d0f5186103321af7ad69de438f6ca0a3cb972f42118fa860168dc9";

// With swap the primes are written in the other order, and rsa_priv_blob() computes the inverse
// for the order it is given, so that blob is consistent too. The result is null if the key is
// refused; otherwise the caller must free it, usually through KeyOwner. The temporary blobs live
// until the call returns.
ssh_key *key512(const key_alg *alg, bool swap = false)
{
    return ssh_key_new_priv(alg, pl(rsa_pub_blob(k512_n, "10001")),
                            pl(swap ? rsa_priv_blob(k512_d, k512_q, k512_p)
                                    : rsa_priv_blob(k512_d, k512_p, k512_q)));
}

struct SigVerCase {
    std::string n, p, q, e, d, sha, msg, s;
    bool pass;
};

std::vector<SigVerCase> sigver_cases()
{
    std::vector<SigVerCase> out;
    // The file gives these once for a group of cases, so they are kept across records and copied
    // into each case that follows.
    std::string n, p, q;
    for (const RspRecord &r : read_rsp(pubkey_data_path("rsa/SigVer15_186-3.rsp"))) {
        if (r.has("n"))
            n = r.get("n");
        if (r.has("p"))
            p = r.get("p");
        if (r.has("q"))
            q = r.get("q");
        // A record without a hash name is no test case; it has done its work by updating the
        // values above.
        if (!r.has("SHAAlg"))
            continue;
        // The first letter of the result decides, so a reason written after it has no effect.
        out.push_back({n, p, q, r.get("e"), r.get("d"), r.get("SHAAlg"), r.get("Msg"),
                       r.get("S"), r.get("Result")[0] == 'P'});
    }
    return out;
}

TEST(RsaVectors, CavpSigVer15VerifiesAndSigns)
{
    auto cases = sigver_cases();
    // Without a minimum, an empty or cut-off list would let the loop pass with nothing tested.
    ASSERT_GT(cases.size(), 200u);
    int signed_cases = 0;
    for (const SigVerCase &c : cases) {
        // Names other than SHA1 and SHA256 select the SHA-512 table, so the file may hold just
        // these three hashes.
        const key_alg *alg = c.sha == "SHA1" ? &ssh_rsa : c.sha == "SHA256" ? &ssh_rsa_sha256
                                                                            : &ssh_rsa_sha512;
        Bytes msg = unhex(c.msg), s = unhex(c.s);
        KeyOwner pub(ssh_key_new_pub(alg, pl(rsa_pub_blob(c.n, c.e))));
        ASSERT_TRUE(pub.key) << c.n;
        EXPECT_EQ(ssh_key_verify(pub.key, pl(sig_blob(alg->ssh_id, s)), pl(msg)), c.pass)
            << c.sha << " " << c.msg;
        // A failing case has no correct signature to reproduce, so it ends after verification.
        if (!c.pass)
            continue;
        KeyOwner priv(ssh_key_new_priv(alg, pl(rsa_pub_blob(c.n, c.e)),
                                       pl(rsa_priv_blob(c.d, c.p, c.q))));
        ASSERT_TRUE(priv.key);
        Bytes sig = key_sign_flags(priv.key, msg, 0);
        // Compare as numbers: an "ssh-rsa" signature drops leading zero bytes.
        EXPECT_EQ(mp_hex(mp_hex_value(tohex(sig_body(sig))).get()),
                  mp_hex(mp_hex_value(c.s).get()))
            << c.sha << " " << c.msg;
        // The fresh blob is checked with the public-only key, which also covers an "ssh-rsa" value
        // that came out shorter than the modulus.
        EXPECT_TRUE(ssh_key_verify(pub.key, pl(sig), pl(msg)));
        signed_cases++;
    }
    EXPECT_GT(signed_cases, 40);
}

// The RSA Laboratories files: "# Example" starts a key; "# Label:" lines are followed by lines
// of spaced hex bytes. Each example is its labelled values in file order.
using LabelledValues = std::vector<std::pair<std::string, std::string>>;

// Works line by line with one open label: hex is gathered in value until the next heading or the
// end of the text stores the pair. An unreadable file gives an empty list, which the size checks
// of the callers turn into a failure.
std::vector<LabelledValues> rsalabs_examples(const std::string &file)
{
    std::string text;
    std::vector<LabelledValues> out;
    if (!read_whole_file(pubkey_data_path(file), text))
        return out;
    std::string label, value;
    // Stores the pair only if it is complete and an example has begun, so headings without data
    // and text before the first example vanish. Clearing both strings makes a second call
    // harmless.
    auto flush = [&]() {
        if (!label.empty() && !value.empty() && !out.empty())
            out.back().push_back({label, value});
        label.clear();
        value.clear();
    };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // Trailing blanks and carriage returns go first; otherwise a label line from a CRLF file
        // would not end in a colon.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        // Tested before the label form, because an example heading also begins with "# ".
        if (line.rfind("# Example", 0) == 0) {
            flush();
            out.emplace_back();
        } else if (line.rfind("# ", 0) == 0 && line.back() == ':') {
            flush();
            // Cuts the two leading characters and the colon: "# Modulus:" has 10 characters, so 7
            // are taken from position 2, giving "Modulus".
            label = line.substr(2, line.size() - 3);
        } else if (!line.empty() && line[0] != '#' && line[0] != '=') {
            // Blanks are dropped and lines joined, so "a8 b3" followed by "c1" becomes "a8b3c1".
            for (char ch : line)
                if (ch != ' ')
                    value += ch;
        }
    }
    // The last value has no heading after it to store it.
    flush();
    return out;
}

// The n-th value of a label (from 0), or an empty text.
std::string labelled(const LabelledValues &ex, const std::string &label, int nth = 0)
{
    // The count goes down only on a matching label, because && stops earlier otherwise. With nth =
    // 1 the first "Exponent" lowers it to 0 and the second is returned.
    for (const auto &[l, v] : ex)
        if (l == label && nth-- == 0)
            return v;
    return "";
}

struct OaepKey {
    std::string n, e;
    struct Case {
        Bytes msg, seed, ct;
    };
    std::vector<Case> cases;
};

std::vector<OaepKey> oaep_vectors()
{
    std::vector<OaepKey> keys;
    for (const LabelledValues &ex : rsalabs_examples("rsa/oaep-vect.txt")) {
        OaepKey k{labelled(ex, "Modulus"), labelled(ex, "Exponent"), {}};
        // A "Message" opens a case, and the seed and ciphertext go into the newest one. This
        // relies on the message coming first; the empty() tests keep back() from being used on an
        // empty list.
        for (const auto &[l, v] : ex) {
            if (l == "Message")
                k.cases.push_back({unhex(v), {}, {}});
            else if (l == "Seed" && !k.cases.empty())
                k.cases.back().seed = unhex(v);
            else if (l == "Encryption" && !k.cases.empty())
                k.cases.back().ct = unhex(v);
        }
        keys.push_back(k);
    }
    return keys;
}

// SHA-1 signatures with keys of 1024 to 1031 bits, 1536 and 2048 bits: signing must give
// exactly the file's signature (as a number: "ssh-rsa" drops leading zero bytes).
TEST(RsaVectors, Pkcs1v15SignatureFile)
{
    auto examples = rsalabs_examples("rsa/pkcs1v15sign-vectors.txt");
    ASSERT_EQ(examples.size(), 15u);
    int n = 0;
    for (const LabelledValues &ex : examples) {
        std::string mod = labelled(ex, "Modulus"), e = labelled(ex, "Exponent");
        // "Exponent" occurs twice in an example: the first is the public one and the second, index
        // 1, the private one.
        KeyOwner key(ssh_key_new_priv(&ssh_rsa, pl(rsa_pub_blob(mod, e)),
                                      pl(rsa_priv_blob(labelled(ex, "Exponent", 1),
                                                       labelled(ex, "Prime 1"),
                                                       labelled(ex, "Prime 2")))));
        ASSERT_TRUE(key.key) << mod;
        // Written as i + 1 < size() so that ex[i + 1] stays in range and an empty example does not
        // wrap around, as size() - 1 would.
        for (size_t i = 0; i + 1 < ex.size(); i++) {
            if (ex[i].first != "Message to be signed")
                continue;
            ASSERT_EQ(ex[i + 1].first, "Signature");
            Bytes msg = unhex(ex[i].second);
            const std::string &want = ex[i + 1].second;
            Bytes sig = key_sign_flags(key.key, msg, 0);
            EXPECT_EQ(mp_hex(mp_hex_value(tohex(sig_body(sig))).get()),
                      mp_hex(mp_hex_value(want).get()));
            // The file's signature is verified at its full width, while the one produced above may
            // have lost leading zeros.
            EXPECT_TRUE(ssh_key_verify(key.key, pl(sig_blob("ssh-rsa", unhex(want))), pl(msg)));
            n++;
        }
    }
    // An average of 20 messages for each of the 15 keys. The total catches labels that silently
    // matched nothing.
    EXPECT_EQ(n, 300);
}

TEST(RsaVectors, OaepSha1WithTheFilesSeeds)
{
    auto keys = oaep_vectors();
    ASSERT_EQ(keys.size(), 10u);
    int n = 0;
    for (const OaepKey &k : keys) {
        RsaKey *key = rsa_kex_key_from_blob(pl(rsa_pub_blob(k.n, k.e)));
        ASSERT_TRUE(key);
        ASSERT_EQ(k.cases.size(), 6u);
        for (const auto &c : k.cases) {
            // OAEP's seed is as long as the digest, 20 bytes for SHA-1. It is passed below as a
            // bare pointer without a length, so its size has to be checked first.
            ASSERT_EQ(c.seed.size(), 20u);
            // A fixed seed makes OAEP deterministic, which allows a comparison byte for byte.
            strbuf *ct = rsa_oaep_encrypt_seeded(key, &ssh_sha1, pl(c.msg), c.seed.data());
            EXPECT_EQ(tohex(ct->u, ct->len), tohex(c.ct));
            strbuf_free(ct);
            n++;
        }
        rsa_kex_key_free(key);
    }
    EXPECT_EQ(n, 60);
}

// Holds a reference to the random pool during a test. Tests that draw random padding or seeds need
// it, since reading from the pool without a reference stops the program.
class RsaRandom : public ::testing::Test {
  protected:
    void SetUp() override { random_ref(); }
    void TearDown() override { random_unref(); }
};

TEST_F(RsaRandom, OaepOutputIsModulusLengthAndRandomised)
{
    RsaKey *key = rsa_kex_key_from_blob(pl(rsa_pub_blob(k512_n, "10001")));
    ASSERT_TRUE(key);
    // The longest message that fits: OAEP takes two digests and two bytes of the modulus length,
    // so 64 - 40 - 2 leaves 22.
    Bytes secret(64 - 2 * 20 - 2, 0x5a);
    strbuf *a = rsa_kex_encrypt_oaep(key, &ssh_sha1, pl(secret));
    strbuf *b = rsa_kex_encrypt_oaep(key, &ssh_sha1, pl(secret));
    EXPECT_EQ(a->len, 64u);
    // Key and message are the same, so the difference must come from a fresh seed in each call.
    EXPECT_NE(tohex(a->u, a->len), tohex(b->u, b->len));
    strbuf_free(a);
    strbuf_free(b);
    rsa_kex_key_free(key);
}

TEST(RsaKeys, UnusablePublicKeysAreRefused)
{
    struct {
        const char *what, *n, *e;
    } cases[] = {
        {"even modulus", "b3e4cd258030971537ff1a5bd9de9729cce10a69d9b46da7bd18c7f122ee24d6", "10001"},
        {"modulus 1", "1", "10001"},
        {"modulus 0", "", "10001"},
        {"exponent 1", k512_n, "1"},
        {"exponent 2", k512_n, "2"},
    };
    for (const auto &c : cases) {
        Bytes blob = rsa_pub_blob(c.n, c.e);
        for (const key_alg *alg : {&ssh_rsa, &ssh_rsa_sha256, &ssh_rsa_sha512}) {
            EXPECT_EQ(ssh_key_new_pub(alg, pl(blob)), nullptr) << c.what;
            EXPECT_EQ(ssh_key_public_bits(alg, pl(blob)), -1) << c.what;
        }
        ByteSource src = byte_source_of(pl(blob));
        get_string(&src);
        StrbufOwner ssh1;
        // The SSH-1 form starts with a 32-bit bit count. The exponent then goes before the
        // modulus, to match the order asked of the reader below.
        put_uint32(ssh1.sb, 512);
        MpPtr e = mp_hex_value(c.e), n = mp_hex_value(c.n);
        mp_put_ssh1(ssh1.sb, e.get());
        mp_put_ssh1(ssh1.sb, n.get());
        RsaKey k{};
        ByteSource s1 = byte_source_of(ptrlen_of(ssh1.sb));
        rsa_ssh1_read_public(&s1, &k, RSA_SSH1_EXPONENT_FIRST);
        // The SSH-1 reader returns no key pointer to test; a refusal shows as an error on the byte
        // source.
        EXPECT_TRUE(get_err(&s1)) << c.what;
        rsa_key_clear(&k);
    }
    // Wrong type name and truncation.
    Bytes good = rsa_pub_blob(k512_n, "10001");
    // Tries each proper prefix, from 0 bytes to one less than the whole, so a cut inside a length
    // field is covered as well as one inside a number.
    for (size_t cut = 0; cut < good.size(); cut++)
        EXPECT_EQ(ssh_key_new_pub(&ssh_rsa, ptrlen_make(good.data(), cut)), nullptr);
    Bytes renamed = good;
    // Bytes 0 to 3 are the length of the name, so index 4 is its first letter. The layout stays
    // valid and only the name is wrong.
    renamed[4] = 'X';
    EXPECT_EQ(ssh_key_new_pub(&ssh_rsa, pl(renamed)), nullptr);
    // The unaltered blob is accepted, which shows that the refusals above come from the changes
    // made to it.
    EXPECT_EQ(ssh_key_public_bits(&ssh_rsa, pl(good)), 512);
}

TEST(RsaKeys, SignatureAtOrAboveTheModulusIsRejected)
{
    KeyOwner key(key512(&ssh_rsa_sha256));
    ASSERT_TRUE(key.key);
    Bytes msg = {'h', 'i'};
    Bytes sig = key_sign_flags(key.key, msg, 0);
    ASSERT_TRUE(ssh_key_verify(key.key, pl(sig), pl(msg)));
    MpPtr s(mp_from_bytes_be(pl(sig_body(sig))));
    RsaKey *rk = rsa_of_key(key.key);
    // s + n is congruent to s modulo n, so raising it to the public exponent gives the same
    // result. Only a range check on the signature can tell the two apart.
    MpPtr big(mp_add(s.get(), rk->modulus));
    // Both terms are below 2^512, so the sum is below 2^513 and needs up to 65 bytes.
    Bytes bigbytes(65);
    // mp_get_byte() counts from the least significant byte, so i = 0 fetches byte 64, the top one,
    // and the array comes out big-endian.
    for (size_t i = 0; i < 65; i++)
        bigbytes[i] = mp_get_byte(big.get(), 64 - i);
    EXPECT_FALSE(ssh_key_verify(key.key, pl(sig_blob("rsa-sha2-256", bigbytes)), pl(msg)));
    // A value equal to the modulus is the smallest one outside the range.
    EXPECT_FALSE(ssh_key_verify(key.key, pl(sig_blob("rsa-sha2-256", unhex(k512_n))), pl(msg)));
}

TEST(RsaKeys, TooShortForTheHashAndTableNames)
{
    KeyOwner key(key512(&ssh_rsa));
    ASSERT_TRUE(key.key);
    EXPECT_EQ(ssh_key_invalid(key.key, 0), nullptr);
    EXPECT_EQ(ssh_key_invalid(key.key, SSH_AGENT_RSA_SHA2_256), nullptr);
    // PKCS#1 v1.5 adds a 19-byte hash prefix and at least 11 bytes of framing. SHA-256 needs 32 +
    // 19 + 11 = 62 bytes and fits in 64, while SHA-512 needs 64 + 19 + 11 = 94. Null means usable;
    // a returned text has to be freed by the caller.
    char *why = ssh_key_invalid(key.key, SSH_AGENT_RSA_SHA2_512);
    ASSERT_TRUE(why);
    EXPECT_STREQ(why, "512-bit RSA key is too short to generate rsa-sha2-512 signatures");
    mem_free(why);

    EXPECT_STREQ(ssh_rsa.alternate_ssh_id(&ssh_rsa, 0), "ssh-rsa");
    EXPECT_STREQ(ssh_rsa.alternate_ssh_id(&ssh_rsa, 2), "rsa-sha2-256");
    EXPECT_STREQ(ssh_rsa.alternate_ssh_id(&ssh_rsa, 4), "rsa-sha2-512");
    // Flag 2 asks for SHA-256 and 4 for SHA-512; with both set, SHA-512 wins.
    EXPECT_STREQ(ssh_rsa.alternate_ssh_id(&ssh_rsa, 6), "rsa-sha2-512");
    // This table is tied to one hash, so the flags do not change its name, and the SHA-512 table
    // below reports no supported flags.
    EXPECT_STREQ(ssh_rsa_sha256.alternate_ssh_id(&ssh_rsa_sha256, 4), "rsa-sha2-256");
    EXPECT_EQ(ssh_rsa.supported_flags(&ssh_rsa), 6u);
    EXPECT_EQ(ssh_rsa_sha512.supported_flags(&ssh_rsa_sha512), 0u);
    for (const key_alg *alg : {&ssh_rsa, &ssh_rsa_sha256, &ssh_rsa_sha512})
        EXPECT_STREQ(alg->cache_id, "rsa2");
}

TEST(RsaKeys, SignatureLengthsAndNames)
{
    KeyOwner sha1(key512(&ssh_rsa)), sha256(key512(&ssh_rsa_sha256));
    ASSERT_TRUE(sha1.key && sha256.key);
    // Look for a message whose signature value has a leading zero byte.
    bool short_seen = false;
    // The modulus starts with b3, so about one signature in 180 has a zero top byte, and 3000
    // tries should give some 16 of them. PKCS#1 v1.5 signing is deterministic, so a run finds the
    // same message each time.
    for (unsigned i = 0; i < 3000 && !short_seen; i++) {
        Bytes msg = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)};
        Bytes s1 = key_sign_flags(sha1.key, msg, 0);
        Bytes s2 = key_sign_flags(sha256.key, msg, 0);
        // The "rsa-sha2-256" form keeps the full modulus length, whatever the value; only the
        // "ssh-rsa" form shrinks to 63.
        EXPECT_EQ(sig_body(s2).size(), 64u);
        if (sig_body(s1).size() == 63) {
            short_seen = true;
            EXPECT_TRUE(ssh_key_verify(sha1.key, pl(s1), pl(msg)));
            Bytes s3 = key_sign_flags(sha1.key, msg, SSH_AGENT_RSA_SHA2_256);
            EXPECT_TRUE(ssh_key_verify(sha256.key, pl(s3), pl(msg)));
        }
    }
    EXPECT_TRUE(short_seen);
    Bytes msg = {'x'};
    // Signed without flags, so the blob carries the old name. The key is the same in both tables,
    // and the name alone must cause the refusal.
    Bytes s = key_sign_flags(sha1.key, msg, 0);
    EXPECT_FALSE(ssh_key_verify(sha256.key, pl(s), pl(msg)));  // named "ssh-rsa"
    // With the flag, the same "ssh-rsa" key hashes with SHA-256 and names the blob to match.
    Bytes s256 = key_sign_flags(sha1.key, msg, SSH_AGENT_RSA_SHA2_256);
    ByteSource src = byte_source_of(pl(s256));
    EXPECT_TRUE(ptrlen_equal_str(get_string(&src), "rsa-sha2-256"));
    EXPECT_TRUE(ssh_key_verify(sha256.key, pl(s256), pl(msg)));
}

TEST(RsaKeys, PrimesInEitherOrderLoadWithPGreaterThanQ)
{
    for (bool swap : {false, true}) {
        KeyOwner key(key512(&ssh_rsa, swap));
        ASSERT_TRUE(key.key);
        RsaKey *rk = rsa_of_key(key.key);
        EXPECT_EQ(mp_hex(rk->p), k512_p);
        EXPECT_EQ(mp_hex(rk->q), k512_q);
        // iqmp * q mod p must be 1. A swapped blob carries the inverse for the other order, so
        // this fails if the primes are exchanged without renewing it.
        MpPtr check(mp_modmul(rk->iqmp, rk->q, rk->p));
        EXPECT_EQ(mp_hex(check.get()), "1");
    }
    // A wrong private exponent fails the check.
    EXPECT_EQ(ssh_key_new_priv(&ssh_rsa, pl(rsa_pub_blob(k512_n, "10001")),
                               pl(rsa_priv_blob("1234567", k512_p, k512_q))),
              nullptr);
    // The OpenSSH record round-trips.
    KeyOwner key(key512(&ssh_rsa));
    StrbufOwner rec;
    ssh_key_openssh_blob(key.key, &rec.sb->sink);
    ByteSource src = byte_source_of(ptrlen_of(rec.sb));
    // Read back through another table than the one that wrote it: the record holds the key, and
    // the table given here decides the algorithm.
    KeyOwner again(ssh_key_new_priv_openssh(&ssh_rsa_sha512, &src));
    ASSERT_TRUE(again.key);
    EXPECT_EQ(ssh_key_alg(again.key), &ssh_rsa_sha512);
    char *cs = ssh_key_cache_str(again.key);
    EXPECT_EQ(std::string(cs), std::string("0x10001,0x") + k512_n);
    mem_free(cs);
}

TEST_F(RsaRandom, Ssh1EncryptPadsAndTheFormsRoundTrip)
{
    // A 1024-bit key: 128 bytes.
    auto keys = oaep_vectors();
    ASSERT_FALSE(keys.empty());
    RsaKey *pubkey = rsa_kex_key_from_blob(pl(rsa_pub_blob(keys[0].n, keys[0].e)));
    ASSERT_TRUE(pubkey);
    StrbufOwner ssh1;
    rsa_ssh1_write_public(ssh1.sb, pubkey, RSA_SSH1_MODULUS_FIRST);
    // Zero-filled, so the comment is null for the first fingerprint below.
    RsaKey k{};
    ByteSource src = byte_source_of(ptrlen_of(ssh1.sb));
    rsa_ssh1_read_public(&src, &k, RSA_SSH1_MODULUS_FIRST);
    ASSERT_FALSE(get_err(&src));
    EXPECT_EQ(k.bytes, 128u);
    EXPECT_EQ(k.bits, 1024u);

    unsigned char buf[128];
    memset(buf, 7, sizeof(buf));
    // The block needs 00 02, at least one nonzero padding byte and a 00 before the data, so 128
    // bytes leave room for 124.
    EXPECT_FALSE(rsa_ssh1_encrypt(buf, 125, &k));
    EXPECT_TRUE(rsa_ssh1_encrypt(buf, 124, &k));
    // The buffer is encrypted in place, so this call takes the previous output as its data. Only
    // the return value matters here.
    EXPECT_TRUE(rsa_ssh1_encrypt(buf, 16, &k));

    // The bit count, then MD5 over n's 128 bytes and e's 3 (01 00 01), as Python's hashlib gives
    // it for the file's first key; a comment follows after a blank.
    const char *md5 = "2f:a7:d8:27:48:26:52:5f:3c:09:ab:40:9b:ee:6f:58";
    char *fp = rsa_ssh1_fingerprint(&k);
    EXPECT_EQ(std::string(fp), std::string("1024 ") + md5);
    mem_free(fp);
    k.comment = str_dup("oaep key 1");
    fp = rsa_ssh1_fingerprint(&k);
    EXPECT_EQ(std::string(fp), std::string("1024 ") + md5 + " oaep key 1");
    mem_free(fp);
    char *ks = rsa_ssh1_key_string(&k);
    EXPECT_EQ(std::string(ks), "0x10001,0x" + mp_hex(k.modulus));
    mem_free(ks);
    rsa_key_clear(&k);
    rsa_kex_key_free(pubkey);
}

TEST_F(RsaRandom, Ssh1EncryptionDecryptsToTheBlock)
{
    KeyOwner key(key512(&ssh_rsa));
    ASSERT_TRUE(key.key);
    RsaKey *rk = rsa_of_key(key.key);
    // 512 bits are 64 bytes, the size of the block encrypted below.
    rk->bytes = 64;
    // 60 is the longest length allowed and leaves one padding byte; length 1 leaves 60.
    for (size_t len : {size_t(60), size_t(32), size_t(1)}) {
        unsigned char buf[64];
        for (size_t i = 0; i < len; i++)
            buf[i] = static_cast<unsigned char>(0xa0 + i);
        ASSERT_TRUE(rsa_ssh1_encrypt(buf, len, rk));
        MpPtr c(mp_from_bytes_be(ptrlen_make(buf, 64)));
        MpPtr m(rsa_ssh1_private_op(c.get(), rk));
        // Byte 63 is the most significant, so the block is read from the top down: 0, 2, padding,
        // 0, data.
        EXPECT_EQ(mp_get_byte(m.get(), 63), 0);
        EXPECT_EQ(mp_get_byte(m.get(), 62), 2);
        size_t npad = 64 - len - 3;
        // The padding must hold no zero, because the first zero after it marks where the data
        // begins. Length 32 gives 64 - 32 - 3 = 29 padding bytes, at positions 61 down to 33.
        for (size_t i = 0; i < npad; i++)
            EXPECT_NE(mp_get_byte(m.get(), 61 - i), 0) << i;
        // The data fills positions 0 to len - 1, so the separator sits at len.
        EXPECT_EQ(mp_get_byte(m.get(), len), 0);
        for (size_t i = 0; i < len; i++)
            EXPECT_EQ(mp_get_byte(m.get(), len - 1 - i), 0xa0 + i);
    }
}

TEST(RsaKeys, Components)
{
    KeyOwner key(key512(&ssh_rsa));
    KeyComponents *kc = ssh_key_components(key.key);
    std::vector<std::string> names;
    for (size_t i = 0; i < kc->count; i++)
        names.push_back(kc->entries[i].name);
    key_components_destroy(kc);
    // Compares the whole list, so a change in the order of the components fails as well as a
    // missing one.
    EXPECT_EQ(names, (std::vector<std::string>{"key_type", "public_modulus", "public_exponent",
                                               "private_exponent", "private_p", "private_q",
                                               "private_inverse_q_mod_p"}));
}

}  // namespace
