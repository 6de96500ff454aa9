// Published vectors for MD5, SHA-1, SHA-2 and SHA-3 (RFC 1321, NIST CAVP), run on every
// implementation and through the selectors both as probed and with SHA-NI forced off.
// The CAVP short-message files cover every byte length up to two blocks, so the padding
// boundaries (55/56/63/64/65 and 111/112/127/128/129 bytes) are among them.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto_test_util.h"

namespace {

// Compares computed digests with the hex strings in record files, for each concrete implementation
// and through the table a caller would name. DigestFile hashes one message per record, while
// MonteCarlo feeds digests back as input for thousands of steps and compares only at checkpoints.
// An entry pairs a file with one table, and hash_variants expands that table into the
// implementations to run. Both suites also fail when a file yields no usable records.
struct VectorFile {
    const char *file;
    const hash_alg *alg;
};

const VectorFile digest_files[] = {
    {"hashes/rfc-1321.txt", &ssh_md5},
    {"hashes/SHA1ShortMsg.rsp", &ssh_sha1},
    {"hashes/SHA1LongMsg.rsp", &ssh_sha1},
    {"hashes/SHA256ShortMsg.rsp", &ssh_sha256},
    {"hashes/SHA256LongMsg.rsp", &ssh_sha256},
    {"hashes/SHA384ShortMsg.rsp", &ssh_sha384},
    {"hashes/SHA384LongMsg.rsp", &ssh_sha384},
    {"hashes/SHA512ShortMsg.rsp", &ssh_sha512},
    {"hashes/SHA512LongMsg.rsp", &ssh_sha512},
    {"hashes/SHA3_224ShortMsg.rsp", &ssh_sha3_224},
    {"hashes/SHA3_256ShortMsg.rsp", &ssh_sha3_256},
    {"hashes/SHA3_256LongMsg.rsp", &ssh_sha3_256},
    {"hashes/SHA3_384ShortMsg.rsp", &ssh_sha3_384},
    {"hashes/SHA3_512ShortMsg.rsp", &ssh_sha3_512},
    {"hashes/SHA3_512LongMsg.rsp", &ssh_sha3_512},
};

class DigestFile : public ::testing::TestWithParam<VectorFile> {};

// The how text only labels failures. A failing ASSERT returns from this helper alone, so
// EveryImplementation still goes on to its next table.
void check_file(const VectorFile &vf, const hash_alg *alg, const char *how)
{
    auto recs = read_rsp(crypto_data_path(vf.file));
    ASSERT_FALSE(recs.empty()) << vf.file;
    int n = 0;
    for (const auto &r : recs) {
        // Records without both a message and a digest are skipped, so n counts real comparisons;
        // the check after the loop fails if everything was skipped.
        if (!r.has("Msg") || !r.has("MD"))
            continue;
        Bytes msg = rsp_message(r);
        Bytes got = hash_bytes(alg, msg);
        EXPECT_EQ(tohex(got), r.get("MD")) << vf.file << " " << how << " len " << msg.size();
        n++;
    }
    EXPECT_GT(n, 0);
}

TEST_P(DigestFile, EveryImplementation)
{
    for (const hash_alg *impl : hash_variants(GetParam().alg))
        check_file(GetParam(), impl, impl->text_name);
}

TEST_P(DigestFile, SelectorAsProbed)
{
    check_file(GetParam(), GetParam().alg, "selector");
}

TEST_P(DigestFile, SelectorWithSoftwareForced)
{
    // Must exist before check_file creates any hash object, since the selector chooses at
    // creation.
    ForceSoftwareHashes force;
    check_file(GetParam(), GetParam().alg, "selector, software forced");
}

INSTANTIATE_TEST_SUITE_P(Vectors, DigestFile, ::testing::ValuesIn(digest_files),
                         [](const auto &info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and they must be unique. "hashes/rfc-1321.txt" becomes
                             // "rfc_1321_txt"; without a slash, npos + 1 wraps to 0 and the whole
                             // name is kept.
                             std::string s = info.param.file;
                             s = s.substr(s.find('/') + 1);
                             for (char &c : s)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return s;
                         });

// CAVP Monte Carlo: SHA-1/SHA-2 hash the last three digests, SHA-3 the last one.
struct MonteFile {
    const char *file;
    const hash_alg *alg;
    bool sha3;
};
const MonteFile monte_files[] = {
    {"hashes/SHA1Monte.rsp", &ssh_sha1, false},
    {"hashes/SHA256Monte.rsp", &ssh_sha256, false},
    {"hashes/SHA384Monte.rsp", &ssh_sha384, false},
    {"hashes/SHA512Monte.rsp", &ssh_sha512, false},
    {"hashes/SHA3_224Monte.rsp", &ssh_sha3_224, true},
    {"hashes/SHA3_256Monte.rsp", &ssh_sha3_256, true},
    {"hashes/SHA3_384Monte.rsp", &ssh_sha3_384, true},
    {"hashes/SHA3_512Monte.rsp", &ssh_sha3_512, true},
};

class MonteCarlo : public ::testing::TestWithParam<MonteFile> {};

TEST_P(MonteCarlo, Checkpoints)
{
    auto recs = read_rsp(crypto_data_path(GetParam().file));
    ASSERT_FALSE(recs.empty());
    Bytes seed;
    std::vector<std::string> expected;
    for (const auto &r : recs) {
        if (r.has("Seed"))
            seed = unhex(r.get("Seed"));
        if (r.has("MD"))
            expected.push_back(r.get("MD"));
    }
    // Each checkpoint continues from the one before, so 100 checkpoints of 1000 steps make 100,000
    // chained hashes per implementation.
    ASSERT_EQ(expected.size(), 100u);
    for (const hash_alg *impl : hash_variants(GetParam().alg)) {
        Bytes md = seed;
        for (size_t j = 0; j < expected.size(); j++) {
            if (GetParam().sha3) {
                for (int i = 0; i < 1000; i++)
                    md = hash_bytes(impl, md);
            } else {
                // A sliding window of three digests, all equal at first. From seed s, one step
                // leaves (s, s, d1), two leave (s, d1, d2) and three leave (d1, d2, d3). Each step
                // hashes the window in that order.
                Bytes a = md, b = md, c = md;
                for (int i = 0; i < 1000; i++) {
                    ssh_hash *h = hash_start(impl);
                    put_data(h->sink, a.data(), a.size());
                    put_data(h->sink, b.data(), b.size());
                    put_data(h->sink, c.data(), c.size());
                    Bytes d(impl->hlen);
                    hash_finish(h, d.data());
                    a = b;
                    b = c;
                    c = d;
                }
                // Only the newest digest survives a checkpoint; the next round refills all three
                // places with it.
                md = c;
            }
            // One wrong checkpoint spoils all that follow it, so the test stops at the first.
            ASSERT_EQ(tohex(md), expected[j]) << impl->text_name << " checkpoint " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, MonteCarlo, ::testing::ValuesIn(monte_files),
                         [](const auto &info) {
                             // "hashes/SHA3_224Monte.rsp" becomes "SHA3_224Monte". Nothing is
                             // replaced here, so a new file name with a dash would not be a valid
                             // test name.
                             std::string s = info.param.file;
                             s = s.substr(s.find('/') + 1);
                             return s.substr(0, s.find('.'));
                         });

}  // namespace
