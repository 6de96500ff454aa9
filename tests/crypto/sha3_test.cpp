// SHAKE (NIST CAVP files and FIPS 202 values), SHAKE streams, Keccak padding, and CRC-32.
#include <gtest/gtest.h>

#include "crypto/crc32.h"
#include "crypto/sha3.h"
#include "crypto_test_util.h"

namespace {

// Opens a stream on msg, takes n bytes in a single read and frees the stream, so the caller owns
// nothing but the returned bytes.
Bytes shake_read(bool is128, const Bytes &msg, size_t n)
{
    ShakeStream *st = is128 ? shake128_stream_new(pl(msg)) : shake256_stream_new(pl(msg));
    Bytes out(n);
    shake_stream_read(st, out.data(), n);
    shake_stream_free(st);
    return out;
}

// Output length in bits from "[Outputlen = N]" or a record's "Outputlen".
size_t output_bits(const RspRecord &r)
{
    // A record's own Outputlen wins over the section's. From a section such as "Outputlen = 128",
    // the +2 steps over "= ", and stoul stops at the first non-digit, so a closing bracket would
    // not matter.
    if (r.has("Outputlen"))
        return std::stoul(r.get("Outputlen"));
    size_t eq = r.section.find("= ");
    return std::stoul(r.section.substr(eq + 2));
}

struct ShakeFile {
    const char *file;
    bool is128;
};
const ShakeFile shake_files[] = {
    {"hashes/SHAKE128ShortMsg.rsp", true},   {"hashes/SHAKE128LongMsg.rsp", true},
    {"hashes/SHAKE128VariableOut.rsp", true}, {"hashes/SHAKE256ShortMsg.rsp", false},
    {"hashes/SHAKE256LongMsg.rsp", false},   {"hashes/SHAKE256VariableOut.rsp", false},
};

class ShakeVectors : public ::testing::TestWithParam<ShakeFile> {};

TEST_P(ShakeVectors, StreamOutput)
{
    auto recs = read_rsp(crypto_data_path(GetParam().file));
    int n = 0;
    for (const auto &r : recs) {
        // Entries without both a message and an output have nothing to compare.
        if (!r.has("Msg") || !r.has("Output"))
            continue;
        // Where a Len is given, rsp_message builds the message from the whole record; otherwise
        // the Msg hex is taken in full.
        Bytes msg = r.has("Len") ? rsp_message(r) : unhex(r.get("Msg"));
        size_t bytes = output_bits(r) / 8;
        EXPECT_EQ(tohex(shake_read(GetParam().is128, msg, bytes)), r.get("Output"))
            << GetParam().file << " len " << msg.size();
        // The fixed-length SHAKE256 table gives the first 32 bytes.
        if (!GetParam().is128 && bytes == 32) {
            EXPECT_EQ(tohex(hash_bytes(&ssh_shake256_32bytes, msg)), r.get("Output"));
        }
        n++;
    }
    // Without this count, a file that yields no usable records would pass unnoticed.
    EXPECT_GT(n, 0);
}

INSTANTIATE_TEST_SUITE_P(Vectors, ShakeVectors, ::testing::ValuesIn(shake_files),
                         [](const auto &info) {
                             // Googletest allows only letters, digits and underscores in these
                             // names, so "hashes/SHAKE128ShortMsg.rsp" becomes "SHAKE128ShortMsg".
                             std::string s = info.param.file;
                             s = s.substr(s.find('/') + 1);
                             return s.substr(0, s.find('.'));
                         });

TEST(Sha3, Shake256With114BytesAndTableProperties)
{
    // FIPS 202 SHAKE256 of the empty message, first 114 bytes.
    EXPECT_EQ(tohex(hash_bytes(&ssh_shake256_114bytes, Bytes())),
              "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200"
              "cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be141e96616fb13957692cc7edd0b45ae3"
              "dc07223c8e92937bef84bc0eab862853349ec75546f58fb7c2775c38462c5010d846");
    EXPECT_EQ(ssh_shake256_114bytes.hlen, MAX_HASH_LEN);
    EXPECT_EQ(ssh_shake256_114bytes.blocklen, 0u);
    EXPECT_EQ(ssh_shake256_32bytes.blocklen, 0u);
    EXPECT_STREQ(ssh_sha3_256.text_name, "SHA3-256");
    // The block length is the sponge rate, 200 state bytes less twice the digest size: 200 - 2 *
    // 32 = 136 here, and 144, 104 and 72 for the 28, 48 and 64-byte digests below.
    EXPECT_EQ(ssh_sha3_256.blocklen, 136u);
    EXPECT_EQ(ssh_sha3_224.blocklen, 144u);
    EXPECT_EQ(ssh_sha3_384.blocklen, 104u);
    EXPECT_EQ(ssh_sha3_512.blocklen, 72u);
}

TEST(Sha3, OneByteShortOfTheRateUsesTheCombinedPaddingByte)
{
    // 135 bytes leave one byte of the 136-byte rate: padding 0x86 (SHA-3) or 0x9F (SHAKE).
    // Expected values from Python's hashlib.
    Bytes a(135, 'a');
    // The domain suffix and the closing 0x80 bit land in the same byte and have to be combined:
    // 0x06 | 0x80 = 0x86 and 0x1F | 0x80 = 0x9F.
    EXPECT_EQ(tohex(hash_bytes(&ssh_sha3_256, a)),
              "8094bb53c44cfb1e67b7c30447f9a1c33696d2463ecc1d9c92538913392843c9");
    EXPECT_EQ(tohex(hash_bytes(&ssh_shake256_32bytes, a)),
              "55b991ece1e567b6e7c2c714444dd201cd51f4f3832d08e1d26bebc63e07a3d7");
    KeccakState s;
    // A capacity of 512 bits leaves 1600 - 512 = 1088 bits, the 136-byte rate; 256 is the digest
    // length in bits, hence out[32].
    keccak_init(&s, 256, 512, 0x06);
    keccak_absorb(&s, a.data(), a.size());
    EXPECT_EQ(s.used, 135u);
    unsigned char out[32];
    keccak_output(&s, out);
    EXPECT_EQ(s.used, 0u);
}

TEST(Sha3, StreamReadsOfAnySizeGiveTheSameBytes)
{
    Bytes msg{'x', 'y', 'z'};
    Bytes whole = shake_read(true, msg, 1000);
    // 168 is the SHAKE128 rate, (1600 - 256) / 8. A chunk of 7 ends exactly on that boundary after
    // 24 reads, 168 always does, and 169 crosses it on the first read.
    for (size_t chunk : {1, 7, 168, 169, 1000}) {
        ShakeStream *st = shake128_stream_new(pl(msg));
        Bytes got;
        while (got.size() < 1000) {
            // The last read is cut to what is left, for example 6 bytes after 142 reads of 7.
            size_t n = std::min(chunk, 1000 - got.size());
            Bytes part(n);
            shake_stream_read(st, part.data(), n);
            got.insert(got.end(), part.begin(), part.end());
        }
        shake_stream_free(st);
        EXPECT_EQ(got, whole) << chunk;
    }
    EXPECT_EQ(tohex(shake_read(true, Bytes(), 32)),
              "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

TEST(Crc32, CheckValuesAndContinuation)
{
    EXPECT_EQ(crc32_span(ptrlen_make("", 0)), 0u);
    // The usual CRC-32 gives 0xCBF43926 for this string, so a stock CRC routine cannot stand in
    // for crc32_span.
    EXPECT_EQ(crc32_span(ptrlen_of("123456789")), 0x2DFD2D88u);
    EXPECT_EQ(crc32_span(ptrlen_of("abc")), 0xCA6598D0u);
    const char *text = "The quick brown fox jumps over the lazy dog";
    // The cuts run from 0 to 40 in this 43-character text. An earlier result is passed on as it
    // is, and cut 0 shows that the CRC of nothing is a valid starting value.
    for (size_t cut = 0; cut <= strlen(text); cut += 5) {
        uint32_t a = crc32_span(ptrlen_make(text, cut));
        EXPECT_EQ(crc32_update(a, ptrlen_of(text + cut)), crc32_span(ptrlen_of(text)));
    }
}

}  // namespace
