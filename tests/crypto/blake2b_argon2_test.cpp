// BLAKE2b (RFC 7693, the vector package's file, hashlib values) and Argon2 (RFC 9106).
#include <gtest/gtest.h>

#include "crypto/argon2.h"
#include "crypto/blake2b.h"
#include "crypto_test_util.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

Bytes blake(size_t len, const Bytes &msg)
{
    ssh_hash *h = blake2b_new_general(len);
    put_data(h->sink, msg.data(), msg.size());
    Bytes out(len);
    hash_finish(h, out.data());
    return out;
}

TEST(Blake2b, VectorFile)
{
    auto recs = read_rsp(crypto_data_path("hashes/blake2b.txt"));
    ASSERT_FALSE(recs.empty());
    for (const auto &r : recs) {
        Bytes msg = rsp_message(r);
        EXPECT_EQ(tohex(hash_bytes(&ssh_blake2b, msg)), r.get("MD")) << msg.size();
    }
}

TEST(Blake2b, Rfc7693AndBlockBoundaries)
{
    Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(tohex(blake(64, abc)),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc"
              "252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // Output length enters h[0]: a 32-byte digest is not a prefix of the 64-byte one.
    // Expected values from Python's hashlib.blake2b.
    EXPECT_EQ(tohex(blake(32, abc)),
              "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
    EXPECT_EQ(tohex(blake(1, abc)), "6b");
    // 128 bytes fill one block exactly. BLAKE2b marks its final block, so a full buffer has to be
    // held until more input or the finish shows whether it is the last; 129 bytes spill one byte
    // into a second block. The value 0x80 continues the run 0 to 127.
    Bytes b128(128), b129(129);
    for (int i = 0; i < 128; i++)
        b128[i] = b129[i] = (unsigned char)i;
    b129[128] = 0x80;
    EXPECT_EQ(tohex(blake(64, b128)),
              "2319e3789c47e2daa5fe807f61bec2a1a6537fa03f19ff32e87eecbfd64b7e0e8ccff439ac333b040"
              "f19b0c4ddd11a61e24ac1fe0f10a039806c5dcc0da3d115");
    EXPECT_EQ(tohex(blake(64, b129)),
              "f59711d44a031d5f97a9413c065d1e614c417ede998590325f49bad2fd444d3e4418be19aec4e1144"
              "9ac1a57207898bc57d76a1bcf3566292c20c683a5c4648f");
    EXPECT_STREQ(ssh_blake2b.text_name, "BLAKE2b-64");
}

// One derivation and its expected tag. mem is in KiB, and tag is hex, so it holds two characters
// for each of the taglen bytes.
struct ArgonCase {
    Argon2Flavour flavour;
    uint32_t mem, passes, lanes, taglen;
    std::string P, S, K, X;
    const char *tag;
};

// c is a byte value: rep(1, 32) is 32 bytes of value 1, not of the character '1'.
std::string rep(char c, size_t n)
{
    return std::string(n, c);
}

// Points into s without copying, so s must outlive the result.
ptrlen spl(const std::string &s)
{
    return ptrlen_make(s.data(), s.size());
}

TEST(Argon2, Rfc9106AndOracleVectors)
{
    // Argon2 rounds memory down to a multiple of 4 x lanes: 37 with 1 lane works as 36, 149 with 3
    // as 144 and 300 with 2 as 296, though the figure as given still enters the hash.
    const ArgonCase cases[] = {
        // RFC 9106 sections 5.1 to 5.3.
        {Argon2d, 32, 3, 4, 32, rep(1, 32), rep(2, 16), rep(3, 8), rep(4, 12),
         "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
        {Argon2i, 32, 3, 4, 32, rep(1, 32), rep(2, 16), rep(3, 8), rep(4, 12),
         "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
        {Argon2id, 32, 3, 4, 32, rep(1, 32), rep(2, 16), rep(3, 8), rep(4, 12),
         "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
        // From Python's cryptography package: a 100-byte tag (chained H'), memory that is
        // not a multiple of 4 x lanes, a 4-byte tag, and several lanes with Argon2d.
        {Argon2id, 37, 2, 1, 100, "password", "saltsalt", "", "",
         "7191b368e8ea0b8cf685fe0f30aea69b13cb9fecdf108af3cad31eacfbf5f9719ce18415723948d5bc77d"
         "1272a4c8cc2283c1fcfc505fbc5ada012787a334bf5d74be52edc618b47f00aa986c6cc459eb73201e99c"
         "e231754f447fd73622d062055d1ded"},
        {Argon2i, 149, 1, 3, 4, "pw", "somesalt", "", "", "3bf9f8e5"},
        {Argon2d, 300, 2, 2, 64, "pw", "somesalt", "", "",
         "a810ea423dee2c7ee30ebb445d7fb4fec3a814163c25771055d7bc6de84a79391cec082de43c606002bb"
         "dcff0de19cae8e18917c3f54f3b5e155fb515a58a195"},
    };
    for (const auto &c : cases) {
        StrbufPtr out(strbuf_new());
        put_byte(out.get(), 'x');  // derive appends
        argon2_derive(c.flavour, c.mem, c.passes, c.lanes, c.taglen, spl(c.P), spl(c.S),
                      spl(c.K), spl(c.X), out.get());
        // The byte put in first must still be there, so the length is 1 + taglen and the
        // comparison starts one byte in. ASSERT stops before a shorter buffer is read.
        ASSERT_EQ(out->len, 1 + c.taglen);
        EXPECT_EQ(tohex(out->u + 1, c.taglen), c.tag) << c.flavour << " " << c.mem;
    }
}

// An empty result means the parameters are accepted, which argon2_params_bad signals with null.
// Otherwise its message must be freed here, so it is copied first. The default lengths pass,
// leaving the cost arguments to decide.
std::string bad_text(uint32_t mem, uint32_t passes, uint32_t parallel, uint32_t taglen,
                     size_t pl = 0, size_t sl = 8, size_t kl = 0, size_t xl = 0)
{
    char *t = argon2_params_bad(mem, passes, parallel, taglen, pl, sl, kl, xl);
    std::string s = t ? t : "";
    mem_free(t);
    return s;
}

TEST(Argon2, ParameterChecksInOrder)
{
    EXPECT_EQ(bad_text(8192, 21, 1, 80), "");
    EXPECT_EQ(bad_text(32, 3, 4, 32), "");  // mem = 8 x parallel
    // The minimum is 8 KiB per lane: 4 lanes need 32, and the 16777215 lanes further down need 8 x
    // 16777215 = 134217720.
    EXPECT_EQ(bad_text(31, 3, 4, 32),
              "memory requirement 31 must be at least 32 for parallelism level 4");
    EXPECT_EQ(bad_text(8192, 1, 0, 32), "parallelism level must be at least 1");
    // 0x1000000 is 2^24, one over the limit. This memory figure is above ARGON2_MAX_MEM_KIB too,
    // so the parallelism test has to come first.
    EXPECT_EQ(bad_text(0xFFFFFFFF, 1, 0x1000000, 32), "parallelism level 16777216 exceeds 2^24-1");
    // 0xFFFFFF passes the parallelism test and fails on memory.
    EXPECT_EQ(bad_text(8, 1, 0xFFFFFF, 32),
              "memory requirement 8 must be at least 134217720 for parallelism level 16777215");
    EXPECT_EQ(bad_text(8192, 1, 1, 3), "tag length 3 must be at least 4");
    EXPECT_EQ(bad_text(8192, 1, 1, 4), "");
    EXPECT_EQ(bad_text(8192, 0, 1, 32), "number of passes must be at least 1");
    // 2^32 can be held only where size_t is wider than 32 bits. Just the lengths are passed, so no
    // buffer of that size is needed.
    if (sizeof(size_t) > 4) {
        size_t big = size_t(0xFFFFFFFFu) + 1;
        EXPECT_EQ(bad_text(8192, 1, 1, 32, big), "passphrase length 4294967296 exceeds 2^32-1");
        EXPECT_EQ(bad_text(8192, 1, 1, 32, 0, big), "salt length 4294967296 exceeds 2^32-1");
        EXPECT_EQ(bad_text(8192, 1, 1, 32, 0, 8, big), "secret length 4294967296 exceeds 2^32-1");
        EXPECT_EQ(bad_text(8192, 1, 1, 32, 0, 8, 0, big),
                  "associated data length 4294967296 exceeds 2^32-1");
        // The first failing test decides.
        EXPECT_EQ(bad_text(8192, 0, 0, 32, big, big), "passphrase length 4294967296 exceeds 2^32-1");
    }
}

TEST(Argon2, CraftedCostsAreRefusedWithAnError)
{
    // Costs a key file may state that would exhaust memory or run practically forever.
    EXPECT_EQ(bad_text(0xFFFFFFFF, 1, 1, 32),
              "memory requirement 4294967295 KiB exceeds the limit of 1048576 KiB");
    // The limit itself is accepted; with one pass the work is also far below its own limit.
    EXPECT_EQ(bad_text(ARGON2_MAX_MEM_KIB, 1, 1, 32), "");
    EXPECT_EQ(bad_text(8192, 0xFFFFFFFF, 1, 32),
              "number of passes 4294967295 exceeds the limit of 1000");
    EXPECT_EQ(bad_text(8192, ARGON2_MAX_PASSES, 1, 32), "");
    // Each figure is within its own limit, but the product is not: 33 x 1048576 = 34603008,
    // against 33554432, which is 32 passes at full memory.
    EXPECT_EQ(bad_text(ARGON2_MAX_MEM_KIB, 33, 1, 32),
              "33 passes over 1048576 KiB exceed the work limit of 33554432 KiB");
    // Far above what key files use: 8 MiB and a few dozen passes.
    EXPECT_EQ(bad_text(8192, 100, 1, 80), "");
}

TEST(Argon2, ChoosePassesWithNoTimeTargetStopsAfterOnePass)
{
    StrbufPtr out(strbuf_new());
    // Starts at 0 so that the 1 checked below can only have come from the call.
    uint32_t passes = 0;
    argon2_choose_passes(Argon2id, 64, 0, &passes, 1, 32, ptrlen_of("pw"), ptrlen_of("saltsalt"),
                         ptrlen_make("", 0), ptrlen_make("", 0), out.get());
    EXPECT_EQ(passes, 1u);
    // A single 32-byte tag, and the same one that a direct derivation with the chosen pass count
    // gives, so the caller needs no second run.
    EXPECT_EQ(out->len, 32u);
    StrbufPtr again(strbuf_new());
    argon2_derive(Argon2id, 64, 1, 1, 32, ptrlen_of("pw"), ptrlen_of("saltsalt"),
                  ptrlen_make("", 0), ptrlen_make("", 0), again.get());
    EXPECT_EQ(tohex(out->u, out->len), tohex(again->u, again->len));
}

}  // namespace
