// The hash interface: selectors, names, probes, copying, splitting and resetting.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/hash.h"
#include "crypto_test_util.h"

namespace {

// Exercises the hash vtable layer: which implementation an object gets, and whether every way of
// feeding it data gives the same digest. A selector such as ssh_sha256 creates objects whose vt is
// a concrete table, chosen from a CPUID probe whose answer is cached. Those settings belong to the
// process rather than to one test, so a test that changes them has to put them back. The list here
// holds concrete tables and leaves out the SHA-1 and SHA-2 selectors.
const hash_alg *const all_impls[] = {
    &ssh_md5,      &ssh_sha1_sw,  &ssh_sha1_ni,  &ssh_sha256_sw, &ssh_sha256_ni,
    &ssh_sha384_sw, &ssh_sha512_sw, &ssh_sha3_224, &ssh_sha3_256,  &ssh_sha3_384,
    &ssh_sha3_512, &ssh_shake256_32bytes, &ssh_shake256_114bytes, &ssh_blake2b,
};

std::vector<const hash_alg *> usable_impls()
{
    std::vector<const hash_alg *> v;
    for (const hash_alg *a : all_impls) {
        // The SHA-NI tables return null from new_ on a processor without the instructions, so they
        // must not reach tests that use the object unchecked.
        if ((a == &ssh_sha1_ni || a == &ssh_sha256_ni) && !cpu_has_sha_ni())
            continue;
        v.push_back(a);
    }
    return v;
}

TEST(HashInterface, EmptyMessageDigests)
{
    struct {
        const hash_alg *alg;
        const char *hex;
    } cases[] = {
        {&ssh_md5, "d41d8cd98f00b204e9800998ecf8427e"},
        {&ssh_sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {&ssh_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {&ssh_sha384, "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe7"
                      "6f65fbd51ad2f14898b95b"},
        {&ssh_sha512, "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d"
                      "85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    };
    for (const auto &c : cases) {
        for (const hash_alg *impl : hash_variants(c.alg)) {
            Bytes out(impl->hlen);
            // With no input, the digest depends only on the initial state and the padding.
            hash_oneshot(impl, ptrlen_make("", 0), out.data());
            EXPECT_EQ(tohex(out), c.hex) << impl->text_name;
        }
    }
}

TEST(HashInterface, SelectorTablesAndObjectNames)
{
    struct {
        const hash_alg *sel;
        const char *base;
        size_t hlen, blocklen;
    } sels[] = {
        {&ssh_sha1, "SHA-1", 20, 64},
        {&ssh_sha256, "SHA-256", 32, 64},
        {&ssh_sha384, "SHA-384", 48, 128},
        {&ssh_sha512, "SHA-512", 64, 128},
    };
    for (const auto &s : sels) {
        EXPECT_STREQ(s.sel->text_basename, s.base);
        EXPECT_STREQ(s.sel->annotation, "dummy selector vtable");
        EXPECT_EQ(std::string(s.sel->text_name), std::string(s.base) + " (dummy selector vtable)");
        EXPECT_EQ(s.sel->hlen, s.hlen);
        EXPECT_EQ(s.sel->blocklen, s.blocklen);
        // A selector only creates objects and never becomes an object's vt, so its reset slot can
        // stay null. Calling reset through the selector itself would jump to null.
        EXPECT_EQ(s.sel->reset, nullptr);
        ssh_hash *h = hash_start(s.sel);
        EXPECT_NE(h->vt, s.sel);
        // Only SHA-1 and SHA-256 have a SHA-NI table here; the SHA-384 and SHA-512 selectors must
        // report software on every processor.
        bool accel = (s.sel == &ssh_sha1 || s.sel == &ssh_sha256) && cpu_has_sha_ni();
        EXPECT_EQ(std::string(h->vt->text_name),
                  std::string(s.base) + (accel ? " (SHA-NI accelerated)" : " (unaccelerated)"));
        hash_free(h);
    }
}

TEST(HashInterface, ForcedSoftwareGivesUnacceleratedObjectsAndNiTablesRefuse)
{
    // This has to come before hash_start, because the implementation is fixed when the object is
    // created.
    ForceSoftwareHashes force;
    ssh_hash *h = hash_start(&ssh_sha256);
    EXPECT_STREQ(h->vt->text_name, "SHA-256 (unaccelerated)");
    hash_free(h);
    h = hash_start(&ssh_sha1);
    EXPECT_STREQ(h->vt->text_name, "SHA-1 (unaccelerated)");
    hash_free(h);
    // Asked for directly, a SHA-NI table gives null instead of falling back to software, so a
    // caller that bypasses the selector must check the result.
    EXPECT_EQ(ssh_sha256_ni.new_(&ssh_sha256_ni), nullptr);
    EXPECT_EQ(ssh_sha1_ni.new_(&ssh_sha1_ni), nullptr);
}

// The CPUID hook is a plain function without a context argument, so the fake takes its answers
// from these globals. Set them before the probe that should see them.
uint32_t fake_leaf7_ebx;
uint32_t fake_max_leaf;
// Leaf 0 reports the highest supported leaf in EAX and leaf 7 the feature bits in EBX; other
// leaves read as zero, and the subleaf is ignored.
void fake_cpuid(uint32_t leaf, uint32_t, uint32_t regs[4])
{
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    if (leaf == 0)
        regs[0] = fake_max_leaf;
    else if (leaf == 7)
        regs[1] = fake_leaf7_ebx;
}

TEST(HashInterface, ShaNiProbeReadsLeaf7OnlyWhenSupported)
{
    // Bit 29 of EBX in leaf 7 announces the SHA extensions. With a highest leaf of 6 the bit is
    // set but has no meaning, so the probe must still say no.
    fake_leaf7_ebx = 1u << 29;
    fake_max_leaf = 6;
    cpu_set_cpuid_for_testing(fake_cpuid);
    EXPECT_FALSE(cpu_has_sha_ni());
    // cpu_has_sha_ni reads CPUID afresh on each call, so changing a global is enough here; the
    // selector's cached answer behaves differently, as tested below.
    fake_max_leaf = 7;
    EXPECT_TRUE(cpu_has_sha_ni());
    // Every bit but 29 is set, so a probe that tests the wrong bit would wrongly say yes.
    fake_leaf7_ebx = ~(1u << 29);
    EXPECT_FALSE(cpu_has_sha_ni());

    // A processor without SHA-NI: the selector probes once and picks software.
    probe_cache_forget(&sha256_ni_probe_cache);
    ssh_hash *h = hash_start(&ssh_sha256);
    EXPECT_STREQ(h->vt->text_name, "SHA-256 (unaccelerated)");
    hash_free(h);
    EXPECT_EQ(ssh_sha256_ni.new_(&ssh_sha256_ni), nullptr);
    // The answer is remembered even when the processor would now say otherwise.
    fake_leaf7_ebx = 1u << 29;
    h = hash_start(&ssh_sha256);
    EXPECT_STREQ(h->vt->text_name, "SHA-256 (unaccelerated)");
    hash_free(h);

    // Both steps are needed. If the remembered "no" stayed, later tests in this process would get
    // software SHA-256 even on a processor with SHA-NI.
    cpu_set_cpuid_for_testing(nullptr);
    probe_cache_forget(&sha256_ni_probe_cache);
}

TEST(HashInterface, SplitCopyAndResetGiveTheSameDigest)
{
    // A fixed seed gives the same message on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    // 1000 is 15 * 64 + 40 and 7 * 128 + 104, so both block sizes end with a partly filled buffer.
    Bytes msg(1000);
    for (auto &b : msg)
        b = (unsigned char)rng();
    for (const hash_alg *alg : usable_impls()) {
        Bytes whole = hash_bytes(alg, msg);

        // Byte by byte.
        ssh_hash *h = hash_start(alg);
        for (unsigned char b : msg)
            put_byte(h->sink, b);
        Bytes out(alg->hlen);
        // hash_digest leaves the object usable for the reset below, whereas hash_finish is the
        // last call made on an object in these tests.
        hash_digest(h, out.data());
        EXPECT_EQ(out, whole) << alg->text_name;

        // Reset after digest, with old bytes still in the buffer.
        hash_reset(h);
        put_data(h->sink, msg.data(), msg.size());
        hash_digest(h, out.data());
        EXPECT_EQ(out, whole) << alg->text_name << " after reset";

        // A copy taken mid-message, both continued the same way.
        hash_reset(h);
        // 333 is 5 * 64 + 13 and 2 * 128 + 77, so the copy is taken mid-block and must carry the
        // buffered bytes as well as the chaining state.
        put_data(h->sink, msg.data(), 333);
        ssh_hash *c = hash_copy(h);
        EXPECT_EQ(c->vt, h->vt);
        put_data(h->sink, msg.data() + 333, msg.size() - 333);
        // If the copy shared state with the original, the tail would be hashed twice and both
        // digests would be wrong.
        put_data(c->sink, msg.data() + 333, msg.size() - 333);
        Bytes out2(alg->hlen);
        hash_finish(h, out.data());
        hash_finish(c, out2.data());
        EXPECT_EQ(out, whole) << alg->text_name << " original";
        EXPECT_EQ(out2, whole) << alg->text_name << " copy";
    }
}

TEST(HashInterface, ShaNiAndSoftwareAgreeOnRandomInputs)
{
    if (!cpu_has_sha_ni())
        GTEST_SKIP() << "no SHA-NI on this processor";
    std::mt19937 rng(42);
    Bytes msg(4096);
    for (auto &b : msg)
        b = (unsigned char)rng();
    // Trying every length puts the end of the message at each offset within a 64-byte block,
    // including those where the padding spills into an extra block.
    for (size_t len = 0; len <= 4096; len++) {
        Bytes m(msg.begin(), msg.begin() + len);
        ASSERT_EQ(hash_bytes(&ssh_sha256_ni, m), hash_bytes(&ssh_sha256_sw, m)) << len;
        ASSERT_EQ(hash_bytes(&ssh_sha1_ni, m), hash_bytes(&ssh_sha1_sw, m)) << len;
    }
    // Random splits of random messages.
    for (int trial = 0; trial < 200; trial++) {
        // The range is 0 to 4096 inclusive; at 0 the split loop never runs and the empty message
        // is compared.
        size_t len = rng() % 4097;
        ssh_hash *a = hash_start(&ssh_sha256_ni), *b = hash_start(&ssh_sha256_sw);
        ssh_hash *c = hash_start(&ssh_sha1_ni), *d = hash_start(&ssh_sha1_sw);
        for (size_t pos = 0; pos < len;) {
            // n can be 0, which checks that an empty put changes nothing; pos then stays put and
            // the loop draws again.
            size_t n = std::min<size_t>(len - pos, rng() % 200);
            for (ssh_hash *h : {a, b, c, d})
                put_data(h->sink, msg.data() + pos, n);
            pos += n;
        }
        unsigned char o1[32], o2[32], o3[20], o4[20];
        hash_finish(a, o1);
        hash_finish(b, o2);
        hash_finish(c, o3);
        hash_finish(d, o4);
        ASSERT_EQ(0, memcmp(o1, o2, 32)) << len;
        ASSERT_EQ(0, memcmp(o3, o4, 20)) << len;
    }
}

}  // namespace
