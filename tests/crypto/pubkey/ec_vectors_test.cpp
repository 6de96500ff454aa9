// Published vectors: RFC 8032 (Ed25519, Ed448), RFC 7748 (X25519, X448, iterated), RFC 6979
// (deterministic nonces and ECDSA signatures).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "crypto/mac.h"
#include "tests/crypto/pubkey/ec_test_util.h"

namespace {

// Runs the curve code against published vectors, some parsed from data files with split or
// read_blocks and others kept as hex in tables. Signature vectors are turned into SSH key blobs,
// and the signature made from them must match byte for byte and then verify. The X25519 and X448
// vectors go below the key exchange layer: xdh clamps a scalar and works on raw bytes. RFC 6979
// nonces have their own test with the same private keys as the ECDSA signatures, so a wrong nonce
// can be told from wrong signing.
std::vector<std::string> split(const std::string &s, char c)
{
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s) {
        if (ch == c) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    // The last field has no separator after it, so it is added here even when empty: "a:b:" gives
    // "a", "b" and "". An empty input gives one empty field.
    out.push_back(cur);
    return out;
}

// Reads "KEY = VALUE" blocks separated by blank lines (NIST style).
std::vector<std::map<std::string, std::string>> read_blocks(const std::string &path)
{
    // A file that cannot be opened gives an empty result and no error, so callers check how many
    // blocks they got or ran.
    std::ifstream in(path);
    std::vector<std::map<std::string, std::string>> blocks;
    std::map<std::string, std::string> cur;
    std::string line;
    // Empty blocks are dropped, so several blank lines in a row act as one separator.
    auto flush = [&] {
        if (!cur.empty())
            blocks.push_back(cur);
        cur.clear();
    };
    while (std::getline(in, line)) {
        // With CRLF line ends a blank line would still hold "\r", and neighbouring blocks would
        // run together.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        // Only the spaces around the equals sign are trimmed. The split is at the first equals
        // sign, so a later one stays in the value.
        while (!k.empty() && k.back() == ' ')
            k.pop_back();
        while (!v.empty() && v.front() == ' ')
            v.erase(v.begin());
        // A key repeated within a block keeps its last value.
        cur[k] = v;
    }
    // Stores the last block when no blank line follows it.
    flush();
    return blocks;
}

// Signs with the seed and the public key, checks the signature against the vector and that
// it verifies; a one-bit change of the message must not verify.
void check_eddsa_vector(const key_alg *alg, const Bytes &seed, const Bytes &pub, const Bytes &msg,
                        const Bytes &sig, const std::string &what)
{
    Bytes pubblob = ec_public_blob(alg, pub);
    ssh_key *key = ssh_key_new_priv(alg, pl(pubblob), pl(string_blob(seed)));
    // A fatal check returns from this helper only. A caller that wants to stop as well has to ask
    // HasFatalFailure.
    ASSERT_NE(key, nullptr) << what;
    Bytes got = key_sign(key, msg);
    EXPECT_EQ(tohex(got), tohex(sig_blob(alg->ssh_id, sig))) << what;
    EXPECT_TRUE(ssh_key_verify(key, pl(got), pl(msg))) << what;
    // Appending a zero byte changes the message even when it is empty, which a flipped bit could
    // not do.
    Bytes other = msg;
    other.push_back(0);
    EXPECT_FALSE(ssh_key_verify(key, pl(got), pl(other))) << what;
    ssh_key_free(key);
}

TEST(EcVectors, Ed25519Rfc8032SignInput)
{
    std::ifstream in(pubkey_data_path("ec/ed25519_sign.input"));
    ASSERT_TRUE(in.good());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        auto f = split(line, ':');
        ASSERT_GE(f.size(), 4u);
        Bytes sk = unhex(f[0]), pub = unhex(f[1]), msg = unhex(f[2]), sigmsg = unhex(f[3]);
        // The first field begins with the 32-byte seed and the fourth with the 64-byte signature.
        // The bytes after them are ignored, and both fields must be at least that long.
        Bytes seed(sk.begin(), sk.begin() + 32), sig(sigmsg.begin(), sigmsg.begin() + 64);
        check_eddsa_vector(&ssh_ed25519, seed, pub, msg, sig, "line " + std::to_string(n + 1));
        // Stops at the first bad key instead of repeating the failure for the remaining lines.
        if (HasFatalFailure())
            return;
        n++;
    }
    EXPECT_EQ(n, 1024);
}

TEST(EcVectors, Ed448Rfc8032)
{
    auto blocks = read_blocks(pubkey_data_path("ec/ed448_rfc8032.txt"));
    int ran = 0;
    for (auto &b : blocks) {
        if (!b.count("SECRET"))
            continue;
        if (b.count("CONTEXT"))
            continue;  // the SSH form has an empty context
        // Indexing the map gives an empty string for an absent field, so a block without MESSAGE
        // is run with an empty message.
        check_eddsa_vector(&ssh_ed448, unhex(b["SECRET"]), unhex(b["PUBLIC"]), unhex(b["MESSAGE"]),
                           unhex(b["SIGNATURE"]), "COUNT " + b["COUNT"]);
        ran++;
    }
    // Skipped blocks are not counted, so a file with nothing usable fails here.
    EXPECT_GE(ran, 7);
}

// Clamps as RFC 7748 asks. X25519, with 255 bits and cofactor 8, has bit 255 cleared, bit 254 set
// and bits 0 to 2 cleared. X448 fills its bytes, so the first loop does nothing; bit 447 is set
// and bits 0 and 1 are cleared. The caller frees the result.
mp_int *clamped(const EccCurve *curve, const Bytes &k)
{
    mp_int *s = mp_from_bytes_le(pl(k));
    for (size_t i = curve->fieldBits; i < 8 * curve->fieldBytes; i++)
        mp_set_bit(s, i, 0);
    mp_set_bit(s, curve->fieldBits - 1, 1);
    for (size_t i = 0; i < curve->m.log2Cofactor; i++)
        mp_set_bit(s, i, 0);
    return s;
}

// X25519/X448 of RFC 7748 on raw bytes.
bool xdh(const EccCurve *curve, const Bytes &k, const Bytes &u, Bytes &out)
{
    mp_int *s = clamped(curve, k);
    // The buffer needs its full size before the call, which gets only a raw pointer to write
    // through.
    out.assign(curve->fieldBytes, 0);
    bool ok = ecdh_mont_shared(curve, s, pl(u), out.data());
    mp_free(s);
    return ok;
}

TEST(EcVectors, Rfc7748Functions)
{
    struct File {
        const char *name;
        const EccCurve *curve;
    } files[] = {{"ec/x25519_rfc7748.txt", curve_x25519()}, {"ec/x448_rfc7748.txt", curve_x448()}};
    for (auto &f : files) {
        auto blocks = read_blocks(pubkey_data_path(f.name));
        ASSERT_EQ(blocks.size(), 3u) << f.name;
        for (auto &b : blocks) {
            Bytes out;
            ASSERT_TRUE(xdh(f.curve, unhex(b["INPUT_SCALAR"]), unhex(b["INPUT_U"]), out));
            EXPECT_EQ(tohex(out), b["OUTPUT_U"]) << f.name << " COUNT " << b["COUNT"];
        }
    }
}

// k = u = base; repeatedly (k, u) = (X(k, u), k).
TEST(EcVectors, Rfc7748Iterated)
{
    struct Case {
        const EccCurve *curve;
        unsigned char base;
        const char *after1, *after1000;
    } cases[] = {
        {curve_x25519(), 9, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079",
         "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"},
        {curve_x448(), 5,
         "3f482c8a9f19b01e6c46ee9711d9dc14fd4bf67af30765c2ae2b846a4d23a8cd0db897086239492caf350b5"
         "1f833868b9bc2b3bca9cf4113",
         "aa3b4749d55b9daf1e5b00288826c467274ce3ebbdd5c17b975e09d4af6c67cf10d087202db88286e2b79fc"
         "eea3ec353ef54faa26e219f38"},
    };
    for (auto &c : cases) {
        Bytes k(c.curve->fieldBytes, 0);
        // Values are little-endian, so the base coordinate, 9 or 5, goes into the first byte.
        k[0] = c.base;
        Bytes u = k;
        for (int i = 1; i <= 1000; i++) {
            Bytes out;
            ASSERT_TRUE(xdh(c.curve, k, u, out));
            // u has to take the old k before k is replaced; in the other order both would hold the
            // new output.
            u = k;
            k = out;
            // The first step has its own expected value, so an error in the basic function shows
            // up apart from one that needs many rounds to appear.
            if (i == 1) {
                EXPECT_EQ(tohex(k), c.after1) << c.curve->textName;
            }
        }
        EXPECT_EQ(tohex(k), c.after1000) << c.curve->textName;
    }
}

TEST(EcVectors, Rfc7748X25519DiffieHellman)
{
    const EccCurve *c = curve_x25519();
    Bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Bytes base(32, 0);
    base[0] = 9;
    Bytes apub, bpub, s1, s2;
    ASSERT_TRUE(xdh(c, alice, base, apub));
    ASSERT_TRUE(xdh(c, bob, base, bpub));
    EXPECT_EQ(tohex(apub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(tohex(bpub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Each side uses its own scalar with the public value of the other. Only s1 is compared with
    // the published secret, and the equality below extends that to s2.
    ASSERT_TRUE(xdh(c, alice, bpub, s1));
    ASSERT_TRUE(xdh(c, bob, apub, s2));
    EXPECT_EQ(tohex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(s1, s2);
}

// RFC 6979 A.2.1 (DSA, 1024-bit, SHA-1) and A.2.5 to A.2.7 (P-256/SHA-256, P-384/SHA-384,
// P-521/SHA-512), messages "sample" and "test".
struct NonceCase {
    // q is the group order, x the private key and k the expected nonce. k is compared as text with
    // the output of mp_hex, so it is written in lower case without leading zeros.
    const hash_alg *hash;
    const char *q, *x, *msg, *k;
};
// Each Q_ and X_ pair is the order and the private key of one RFC 6979 example. X_256, X_384 and
// X_521 are also used in ecdsa_cases, so changing one affects both tables.
const char Q_DSA[] = "996f967f6c8e388d9e28d01e205fba957a5698b1";
const char X_DSA[] = "411602cb19a6ccc34494d79d98ef1e7ed5af25f7";
const char Q_256[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const char X_256[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char Q_384[] =
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";
const char X_384[] =
    "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5";
const char Q_521[] =
    "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5"
    "d03bb5c9b8899c47aebb6fb71e91386409";
const char X_521[] =
    "fad06daa62ba3b25d2fb40133da757205de67f5bb0018fee8c86e1b68c7e75caa896eb32f1f47c70855836a6d16fcc14"
    "66f6d8fbec67db89ec0c08b0e996b83538";
// P-521 with SHA-512 is the pair where the hash is shorter than the order, 512 bits against 521.
// One hash output cannot fill a nonce there, so the generator has to join several.
const NonceCase nonce_cases[] = {
    {&ssh_sha1, Q_DSA, X_DSA, "sample", "7bdb6b0ff756e1bb5d53583ef979082f9ad5bd5b"},
    {&ssh_sha1, Q_DSA, X_DSA, "test", "5c842df4f9e344ee09f056838b42c7a17f4a6433"},
    {&ssh_sha256, Q_256, X_256, "sample",
     "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60"},
    {&ssh_sha256, Q_256, X_256, "test",
     "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0"},
    {&ssh_sha384, Q_384, X_384, "sample",
     "94ed910d1a099dad3254e9242ae85abde4ba15168eaf0ca87a555fd56d10fbca2907e3e83ba95368623b8c4686915cf9"},
    {&ssh_sha384, Q_384, X_384, "test",
     "15ee46a5bf88773ed9123a5ab0807962d193719503c527b031b4c2d225092ada71f4a459bc0da98adb95837db8312ea"},
    {&ssh_sha512, Q_521, X_521, "sample",
     "1dae2ea071f8110dc26882d4d5eae0621a3256fc8847fb9022e2b7d28e6f10198b1574fdd03a9053c08a1854a168aa5a"
     "57470ec97dd5ce090124ef52a2f7ecbffd3"},
    {&ssh_sha512, Q_521, X_521, "test",
     "16200813020ec986863bedfc1b121f605c1215645018aea1a7b215a564de9eb1b38a67aa1128b80ce391c4fb71187654"
     "aaa3431027bfc7f395766ca988c964dc56d"},
};

TEST(EcVectors, Rfc6979Nonces)
{
    for (auto &c : nonce_cases) {
        mp_int *q = mp_parse_hex(c.q), *x = mp_parse_hex(c.x);
        // The function gets the message itself and not its hash, since it receives the hash
        // algorithm too.
        mp_int *k = rfc6979_nonce(c.hash, q, x, ptrlen_of(c.msg));
        EXPECT_EQ(mp_hex(k), c.k) << c.hash->text_name << " " << c.msg;
        mp_free(q);
        mp_free(x);
        mp_free(k);
    }
}

// The same keys sign: the signatures of RFC 6979 in the SSH form.
struct EcdsaCase {
    // Numbers may lack leading zeros, as in the second P-256 row, where s has 63 digits. The
    // coordinates are padded by fixed_be, while r and s are written as mpints and need no padding.
    const key_alg *alg;
    const char *x, *pubx, *puby, *msg, *r, *s;
};
// P-256 is run with both messages, P-384 and P-521 with "sample" only.
const EcdsaCase ecdsa_cases[] = {
    {&ssh_ecdsa_nistp256, X_256, "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6",
     "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299", "sample",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {&ssh_ecdsa_nistp256, X_256, "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6",
     "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299", "test",
     "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "19f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    {&ssh_ecdsa_nistp384, X_384,
     "ec3a4e415b4e19a4568618029f427fa5da9a8bc4ae92e02e06aae5286b300c64def8f0ea9055866064a254515480bc13",
     "8015d9b72d7d57244ea8ef9ac0c621896708a59367f9dfb9f54ca84b3f1c9db1288b231c3ae0d4fe7344fd2533264720",
     "sample",
     "94edbb92a5ecb8aad4736e56c691916b3f88140666ce9fa73d64c4ea95ad133c81a648152e44acf96e36dd1e80fabe46",
     "99ef4aeb15f178cea1fe40db2603138f130e740a19624526203b6351d0a3a94fa329c145786e679e7b82c71a38628ac8"},
    {&ssh_ecdsa_nistp521, X_521,
     "1894550d0785932e00eaa23b694f213f8c3121f86dc97a04e5a7167db4e5bcd371123d46e45db6b5d5370a7f20fb6331"
     "55d38ffa16d2bd761dcac474b9a2f5023a4",
     "493101c962cd4d2fddf782285e64584139c2f91b47f87ff82354d6630f746a28a0db25741b5b34a828008b22acc23f92"
     "4faafbd4d33f81ea66956dfeaa2bfdfcf5",
     "sample",
     "c328fafcbd79dd77850370c46325d987cb525569fb63c5d3bc53950e6d4c5f174e25a1ee9017b5d450606add152b5349"
     "31d7d4e8455cc91f9b15bf05ec36e377fa",
     "617cce7cf5064806c467f678d3b4080d6f1cc50af26ca209417308281b68af282623eaa63e5b5c0723d8b8c37ff0777b"
     "1a20f8ccb1dccc43997f1ee0e44da4a67a"},
};

// Writes exactly len bytes, most significant first. mp_get_byte counts from the low end, so output
// byte i takes index len - 1 - i, and "1" with len 2 becomes 00 01. The value must fit in len
// bytes, as higher ones are not copied.
Bytes fixed_be(const char *hex, size_t len)
{
    mp_int *v = mp_parse_hex(hex);
    Bytes b(len);
    for (size_t i = 0; i < len; i++)
        b[i] = mp_get_byte(v, len - 1 - i);
    mp_free(v);
    return b;
}

TEST(EcVectors, Rfc6979EcdsaSignatures)
{
    for (auto &c : ecdsa_cases) {
        const EccCurve *curve = static_cast<const EcAlgExtra *>(c.alg->extra)->curve();
        // 4 marks an uncompressed point, followed by x and y at full field width. The P-521 y here
        // has only 130 digits and would come out a byte short without the padding.
        Bytes point{4};
        for (const char *h : {c.pubx, c.puby}) {
            Bytes b = fixed_be(h, curve->fieldBytes);
            point.insert(point.end(), b.begin(), b.end());
        }
        StrbufOwner priv;
        mp_int *x = mp_parse_hex(c.x);
        mp_put_ssh2(priv.sb, x);
        mp_free(x);
        ssh_key *key = ssh_key_new_priv(c.alg, pl(ec_public_blob(c.alg, point)), pl(priv.bytes()));
        ASSERT_NE(key, nullptr);
        StrbufOwner body;
        // In the SSH signature r and s are mpints, not fixed-width fields. A value with its top
        // bit set gains a zero byte: the first r starts with ef and takes 33 bytes. The comparison
        // below therefore covers the encoding as well as the numbers.
        mp_int *r = mp_parse_hex(c.r), *s = mp_parse_hex(c.s);
        mp_put_ssh2(body.sb, r);
        mp_put_ssh2(body.sb, s);
        mp_free(r);
        mp_free(s);
        Bytes msg = bytes_of(c.msg);
        Bytes got = key_sign(key, msg);
        // The whole blob can be compared because the nonce depends only on the key and the
        // message; with a random nonce only the verify below would be possible.
        EXPECT_EQ(tohex(got), tohex(sig_blob(c.alg->ssh_id, body.bytes()))) << c.alg->ssh_id;
        EXPECT_TRUE(ssh_key_verify(key, pl(got), pl(msg)));
        ssh_key_free(key);
    }
}

}  // namespace
