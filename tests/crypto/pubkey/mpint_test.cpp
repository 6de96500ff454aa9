// mp_int: the committed differential cases (made with Python's integers), wire-form tables and
// the edge cases of each operation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/mpint.h"
#include "crypto/mpint_ifma.h"
#include "tests/crypto/pubkey/mpint_eval.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

using MpPtr = std::unique_ptr<mp_int, MpFree>;
using StrbufP = StrbufPtr;

// With nw zero the value keeps the width the parser gave it. Otherwise it is copied into exactly
// nw words, so a test can ask for leading zero words: hex("5", 2) is 5 held in 128 bits. Many
// operations take their result width or wrap-around point from the word count, so the choice
// matters to the caller.
MpPtr hex(const char *text, size_t nw = 0)
{
    MpPtr v(mp_parse_hex(text));
    if (!nw)
        return v;
    MpPtr r(mp_alloc(nw));
    mp_copy_into(r.get(), v.get());
    return r;
}

std::string hexs(const mp_int *x)
{
    return mpeval::hex_of(x);
}

std::string text_of(char *t)
{
    return mpeval::take_text(t);
}

std::string bytes_hex(const strbuf *sb)
{
    return mpeval::hex_bytes(sb);
}

// Two digits make one byte. An odd last digit is dropped, because the loop needs a full pair, and
// an empty string gives no bytes at all. A pair that does not start with a hex digit makes
// std::stoi throw, which fails the test.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Each line of the data file is an operation, " => " and the expected text. mpeval::eval runs the
// left side and its answer is compared as a string, so the formatting has to match as well as the
// number.
TEST(MpintCases, CommittedDifferentialCases)
{
    std::ifstream in(VT_TEST_DATA_DIR "/pubkey/mpint_cases.txt");
    ASSERT_TRUE(in.good());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank lines and lines starting with # are not counted, so n holds only the cases that
        // were really evaluated.
        if (line.empty() || line[0] == '#')
            continue;
        size_t sep = line.find(" => ");
        ASSERT_NE(sep, std::string::npos);
        // The separator is four characters long, hence sep + 4. The split is at its first
        // occurrence, so the operation itself must not contain it.
        std::string c = line.substr(0, sep), want = line.substr(sep + 4);
        EXPECT_EQ(mpeval::eval(c), want) << c;
        n++;
    }
    // A file holding only comments would pass every comparison above, so at least one case is
    // required.
    EXPECT_GT(n, 0u);
}

// Both members are hex text. The encoding covers the whole output, the four length bytes included.
struct Ssh2Write {
    const char *value;
    const char *encoding;
};

TEST(MpintWire, Ssh2Writes)
{
    // Zero has an empty body. A value whose top bit would fall on the first bit of the body gets a
    // 00 byte in front, so that it does not read as negative: 80 becomes 00 80 with length 2,
    // while 7f stays one byte. 100 needs no padding, because its leading byte is 01.
    const Ssh2Write cases[] = {
        {"0", "00000000"},
        {"7f", "000000017f"},
        {"80", "000000020080"},
        {"ff", "0000000200ff"},
        {"100", "000000020100"},
        {"8000000000000000", "00000009008000000000000000"},
        {"123456789abcdef0123", "0000000a0123456789abcdef0123"},
    };
    for (const auto &c : cases) {
        for (size_t nw : {0, 3}) {  // the word count does not show in the encoding
            MpPtr x = hex(c.value, nw);
            StrbufP sb(strbuf_new());
            mp_put_ssh2(sb.get(), x.get());
            EXPECT_EQ(bytes_hex(sb.get()), c.encoding) << c.value;
        }
    }
}

// One row of a read table, used for both the SSH-2 and the SSH-1 format. In the rows with an error
// the expected value is 0, since a failed read still returns a number.
struct WireRead {
    const char *encoding;
    int err;              // source error after the read
    const char *value;    // result
};

TEST(MpintWire, Ssh2Reads)
{
    // Only the shortest form of a non-negative number is accepted. 00 80 is valid because the zero
    // byte keeps the sign bit clear; 00 7f is not, because 7f alone would do. Bad content and
    // missing bytes give different error codes, and the last rows end inside the body, inside the
    // length field and before it.
    const WireRead cases[] = {
        {"00000000", SOURCE_OK, "0"},
        {"000000017f", SOURCE_OK, "7f"},
        {"000000020080", SOURCE_OK, "80"},
        {"0000000200ff", SOURCE_OK, "ff"},
        {"0000000100", SOURCE_INVALID, "0"},        // non-minimal zero
        {"00000002007f", SOURCE_INVALID, "0"},      // needless leading zero
        {"0000000200000080", SOURCE_INVALID, "0"},  // (length 2 reads 00 00)
        {"0000000180", SOURCE_INVALID, "0"},        // negative
        {"00000002ff01", SOURCE_INVALID, "0"},      // negative
        {"00000003", SOURCE_OUT_OF_DATA, "0"},      // truncated body
        {"000000", SOURCE_OUT_OF_DATA, "0"},        // truncated length
        {"", SOURCE_OUT_OF_DATA, "0"},
    };
    for (const auto &c : cases) {
        // The source is built on a pointer into this string, so the string has to live as long as
        // the reads do.
        std::string data = unhex(c.encoding);
        ByteSource src = byte_source_of(ptrlen_make(data.data(), data.size()));
        MpPtr x(mp_get_ssh2(&src));
        EXPECT_EQ(src.err, c.err) << c.encoding;
        // The result is formatted in the error rows too, so the reader has to return a usable zero
        // there and not a null pointer.
        EXPECT_EQ(hexs(x.get()), c.value) << c.encoding;
    }
}

TEST(MpintWire, Ssh2ReadAfterFailedSourceIsZero)
{
    std::string data = unhex("000000017f");
    ByteSource src = byte_source_of(ptrlen_make(data.data(), data.size()));
    // The bytes are a valid encoding of 7f, so the zero result can only come from the error set
    // here beforehand. The read must keep that error and leave the position where it was.
    src.err = SOURCE_OUT_OF_DATA;
    MpPtr x(mp_get_ssh2(&src));
    EXPECT_EQ(hexs(x.get()), "0");
    EXPECT_EQ(src.err, SOURCE_OUT_OF_DATA);
    EXPECT_EQ(src.pos, 0u);
}

TEST(MpintWire, Ssh2ReadWordCountFollowsLength)
{
    // The body is nine bytes, a padding zero and eight ff bytes. The value fits in one word, yet
    // two are expected: the width is taken from the length on the wire and not from the value, so
    // it says nothing about how large the number is.
    std::string data = unhex("0000000900ffffffffffffffff");
    ByteSource src = byte_source_of(ptrlen_make(data.data(), data.size()));
    MpPtr x(mp_get_ssh2(&src));
    EXPECT_EQ(src.err, SOURCE_OK);
    EXPECT_EQ(x->nw, 2u);
    EXPECT_EQ(hexs(x.get()), "ffffffffffffffff");
}

TEST(MpintWire, Ssh1WritesAndReads)
{
    // The SSH-1 form is a two-byte count of bits followed by just enough bytes to hold them. 100
    // has 9 bits, so it is written as 0009 and then the two bytes 01 00. The last value has 18
    // full digits below a leading 1, which makes 73 bits, or hex 49.
    const struct {
        const char *value, *encoding;
    } writes[] = {
        {"0", "0000"}, {"1", "000101"}, {"ff", "0008ff"}, {"100", "00090100"},
        {"123456789abcdef0123", "00490123456789abcdef0123"},
    };
    for (const auto &c : writes) {
        // Two words are used even for the small values, so the count written has to be that of the
        // value and not of its storage.
        MpPtr x = hex(c.value, 2);
        StrbufP sb(strbuf_new());
        mp_put_ssh1(sb.get(), x.get());
        EXPECT_EQ(bytes_hex(sb.get()), c.encoding) << c.value;
    }
    // The count fixes how many bytes are read, and the value may not need more bits than declared.
    // 0007 reads one byte: 03 fits in 7 bits, 80 needs 8 and is refused. 0010 asks for two bytes,
    // so a single ff is a truncated body.
    const WireRead reads[] = {
        {"0000", SOURCE_OK, "0"},
        {"000101", SOURCE_OK, "1"},
        {"00100001", SOURCE_OK, "1"},       // declared count above the value's is accepted
        {"0008ff", SOURCE_OK, "ff"},
        {"000703", SOURCE_OK, "3"},
        {"000780", SOURCE_INVALID, "0"},    // 8 bits of value, 7 declared
        {"0001ff", SOURCE_INVALID, "0"},
        {"00090201", SOURCE_INVALID, "0"},  // 10 bits of value, 9 declared
        {"0010ff", SOURCE_OUT_OF_DATA, "0"},
        {"00", SOURCE_OUT_OF_DATA, "0"},
    };
    for (const auto &c : reads) {
        std::string data = unhex(c.encoding);
        ByteSource src = byte_source_of(ptrlen_make(data.data(), data.size()));
        MpPtr x(mp_get_ssh1(&src));
        EXPECT_EQ(src.err, c.err) << c.encoding;
        EXPECT_EQ(hexs(x.get()), c.value) << c.encoding;
    }
}

TEST(MpintCore, BitCounts)
{
    // The temporary MpPtr lives until the end of the full expression, so the raw pointer stays
    // valid during the call. Many tests here rely on that. Three zero words still count as 0 bits.
    EXPECT_EQ(mp_bit_count(MpPtr(mp_alloc(3)).get()), 0u);
    EXPECT_EQ(mp_bit_count(MpPtr(mp_from_word(1)).get()), 1u);
    // 2^64 is the smallest value that needs a second word. Its bit count is 65, while mp_max_bits
    // reports the capacity, 2 * 64 = 128.
    MpPtr two64(mp_power_of_2(64));
    EXPECT_EQ(two64->nw, 2u);
    EXPECT_EQ(mp_bit_count(two64.get()), 65u);
    EXPECT_EQ(mp_max_bits(two64.get()), 128u);
    EXPECT_EQ(MpPtr(mp_alloc_bits(65))->nw, 2u);
}

TEST(MpintCore, AddCarryAndSubWrap)
{
    // ffffffffffffffff + 2 is 2^64 + 1. In a one-word target that leaves 1 and a carry of 1, while
    // mp_add returns a second word that keeps the carry.
    MpPtr a = hex("ffffffffffffffff"), b = hex("2"), r(mp_alloc(1));
    EXPECT_EQ(mp_add_into(r.get(), a.get(), b.get()), 1u);
    EXPECT_EQ(hexs(r.get()), "1");
    MpPtr big(mp_add(a.get(), b.get()));
    EXPECT_EQ(big->nw, 2u);
    EXPECT_EQ(hexs(big.get()), "10000000000000001");
    // a < b: 2^(64 nw) - (b - a)
    MpPtr s(mp_sub(hex("5", 2).get(), hex("7").get()));
    // The wider operand has two words, so 5 - 7 wraps at 128 bits and gives 2^128 - 2.
    EXPECT_EQ(hexs(s.get()), "fffffffffffffffffffffffffffffffe");
    MpPtr t(mp_alloc(1));
    // 3 - 5 in one word is 2^64 - 2. Adding 2 in place then wraps to 0, which also shows that the
    // target may be the operand.
    mp_sub_integer_into(t.get(), hex("3").get(), 5);
    EXPECT_EQ(hexs(t.get()), "fffffffffffffffe");
    mp_add_integer_into(t.get(), t.get(), 2);
    EXPECT_EQ(hexs(t.get()), "0");
}

TEST(MpintCore, SelectSwapClear)
{
    // Both values get two words because mp_cond_swap asserts equal widths. The flag is 0 or 1, and
    // each operation is tried both ways, or with the case that has a visible effect.
    MpPtr a = hex("1234", 2), b = hex("abcdef0123456789abcdef", 2), r(mp_alloc(2));
    mp_select_into(r.get(), a.get(), b.get(), 0);
    EXPECT_EQ(hexs(r.get()), "1234");
    mp_select_into(r.get(), a.get(), b.get(), 1);
    EXPECT_EQ(hexs(r.get()), "abcdef0123456789abcdef");
    mp_cond_swap(a.get(), b.get(), 0);
    EXPECT_EQ(hexs(a.get()), "1234");
    mp_cond_swap(a.get(), b.get(), 1);
    EXPECT_EQ(hexs(a.get()), "abcdef0123456789abcdef");
    EXPECT_EQ(hexs(b.get()), "1234");
    mp_cond_clear(a.get(), 0);
    EXPECT_EQ(hexs(a.get()), "abcdef0123456789abcdef");
    mp_cond_clear(a.get(), 1);
    EXPECT_EQ(hexs(a.get()), "0");
    MpPtr c(mp_alloc(2));
    // With flag 0 the sum is only the first operand, so c becomes b. With flag 1 below, b - b
    // leaves 0.
    mp_cond_add_into(c.get(), b.get(), b.get(), 0);
    EXPECT_EQ(hexs(c.get()), "1234");
    mp_cond_sub_into(c.get(), b.get(), b.get(), 1);
    EXPECT_EQ(hexs(c.get()), "0");
    // Comparisons return 1 or 0 as an unsigned value. mp_hs_integer means higher or same, so it
    // holds at 0x1234 and fails one above.
    EXPECT_EQ(mp_eq_integer(b.get(), 0x1234), 1u);
    EXPECT_EQ(mp_hs_integer(b.get(), 0x1235), 0u);
    EXPECT_EQ(mp_hs_integer(b.get(), 0x1234), 1u);
}

TEST(MpintCore, TruncatedProductsAroundKaratsuba)
{
    // Products into targets shorter than both inputs together, below and above 24 words.
    for (size_t n : {8, 23, 24, 25, 40}) {
        // All-ones words in a give long carry chains. The words of b are multiples of one odd
        // constant, so they differ from each other, and a part multiplied at the wrong offset
        // changes the result.
        MpPtr a(mp_alloc(n)), b(mp_alloc(n));
        for (size_t i = 0; i < n; i++) {
            a->w[i] = ~static_cast<BignumInt>(0);
            b->w[i] = 0x9e3779b97f4a7c15ULL * (i + 1);
        }
        MpPtr full(mp_mul(a.get(), b.get()));
        // A short target must hold the product modulo 2^(64 rw). The widths go from half of one
        // input to a single word less than the full product; for n = 8 they are 4, 8, 9 and 15.
        for (size_t rw : {n / 2, n, n + 1, 2 * n - 1}) {
            MpPtr r(mp_alloc(rw));
            mp_mul_into(r.get(), a.get(), b.get());
            // mp_copy_into drops the words that do not fit, which turns the full product into the
            // expected low part.
            MpPtr want(mp_alloc(rw));
            mp_copy_into(want.get(), full.get());
            EXPECT_EQ(mp_cmp_eq(r.get(), want.get()), 1u) << n << " " << rw;
        }
        // In place, r being one of the inputs.
        MpPtr c(mp_copy(a.get()));
        // The target is also an operand, so its words must not be overwritten while they are still
        // needed. Only the low n words of the product fit.
        mp_mul_into(c.get(), c.get(), b.get());
        MpPtr want(mp_alloc(n));
        mp_copy_into(want.get(), full.get());
        EXPECT_EQ(mp_cmp_eq(c.get(), want.get()), 1u);
    }
}

TEST(MpintCore, ShiftsAndBits)
{
    // The high word is 80 and the low word is 1ff, so a shift by 64 leaves exactly 80.
    MpPtr x = hex("8000000000000001ff", 2);
    // 200 is more than the 128 bits held. The count must give zero here and must not be taken
    // modulo the width.
    MpPtr r(mp_rshift_safe(x.get(), 200));
    EXPECT_EQ(hexs(r.get()), "0");
    MpPtr s(mp_rshift_fixed(x.get(), 64));
    EXPECT_EQ(s->nw, 1u);
    EXPECT_EQ(hexs(s.get()), "80");
    // Shifting by more than the whole number still leaves one word, as an mp_int may not have zero
    // words.
    MpPtr t(mp_rshift_fixed(x.get(), 1000));
    EXPECT_EQ(t->nw, 1u);
    // Keeping 4 bits turns 1ff into f. Setting bit 127 and clearing bit 0 afterwards give the
    // 8000...e checked below.
    mp_reduce_mod_2to(x.get(), 4);
    EXPECT_EQ(hexs(x.get()), "f");
    mp_set_bit(x.get(), 127, 1);
    EXPECT_EQ(mp_get_bit(x.get(), 127), 1u);
    // Reading a bit or byte beyond the width gives 0, whereas setting such a bit is an assertion
    // failure, as the death test shows.
    EXPECT_EQ(mp_get_bit(x.get(), 500), 0u);
    mp_set_bit(x.get(), 0, 0);
    EXPECT_EQ(hexs(x.get()), "8000000000000000000000000000000e");
    EXPECT_EQ(mp_get_byte(x.get(), 15), 0x80);
    EXPECT_EQ(mp_get_byte(x.get(), 16), 0);
    EXPECT_EQ(mp_get_low_word(x.get()), 0xeu);
    // 70 bits take two words, the same as before, but bit 127 must still go: the resize cuts at
    // the bit and not at the word, which leaves e.
    MpPtr big(mp_resize_bits(mp_copy(x.get()), 70));
    EXPECT_EQ(big->nw, 2u);
    EXPECT_EQ(hexs(big.get()), "e");
}

TEST(MpintBytes, FromBytes)
{
    // Nine bytes spill into a second word. The same array is read in both byte orders, so the
    // leading digit is 1 in one result and 9 in the other.
    const unsigned char be[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    MpPtr a(mp_from_bytes_be(ptrlen_make(be, sizeof be)));
    EXPECT_EQ(a->nw, 2u);
    EXPECT_EQ(hexs(a.get()), "10203040506070809");
    MpPtr b(mp_from_bytes_le(ptrlen_make(be, sizeof be)));
    EXPECT_EQ(hexs(b.get()), "90807060504030201");
    // No input bytes still give a valid one-word zero.
    MpPtr z(mp_from_bytes_be(ptrlen_make(be, 0)));
    EXPECT_EQ(z->nw, 1u);
    EXPECT_EQ(hexs(z.get()), "0");
}

TEST(MpintDivision, EdgeCases)
{
    // Numerator, divisor, quotient and remainder, all in hex. The rows cover a divisor larger than
    // the numerator, equal to it, a power of two, and divisors with an all-ones top word, where a
    // quotient estimate is most easily off by one. (2^64 - 1)^2 is
    // fffffffffffffffe0000000000000001, so it divides with nothing left and the next number leaves
    // 1.
    struct {
        const char *n, *d, *q, *r;
    } cases[] = {
        {"5", "7", "0", "5"},
        {"7", "7", "1", "0"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffff", "3", "555555555555555555555555555555555555555555555555", "0"},
        {"123456789abcdef0123456789abcdef0123456789abcdef", "10000000000000000",
         "123456789abcdef0123456789abcdef", "123456789abcdef"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffff", "ffffffffffffffff0000000000000001",
         "10000000000000000", "fffffffffffffffeffffffffffffffff"},
        {"1", "ffffffffffffffffffffffffffffffff", "0", "1"},
        // d dividing n, and one more, with d's top word all ones
        {"fffffffffffffffe0000000000000001", "ffffffffffffffff", "ffffffffffffffff", "0"},
        {"fffffffffffffffe0000000000000002", "ffffffffffffffff", "ffffffffffffffff", "1"},
        {"123456789abcdeefffffffffffffffffa4fa4fa4fa4fa56", "fffffffffffffffffffffffffffffffb",
         "123456789abcdef", "1"},
    };
    for (const auto &c : cases) {
        // The divisor is padded to three words, so its leading zero words must not disturb the
        // result. q and r are wide enough for every row.
        MpPtr n = hex(c.n), d = hex(c.d, 3), q(mp_alloc(4)), r(mp_alloc(3));
        mp_divmod_into(n.get(), d.get(), q.get(), r.get());
        EXPECT_EQ(hexs(q.get()), c.q) << c.n << " / " << c.d;
        EXPECT_EQ(hexs(r.get()), c.r) << c.n << " % " << c.d;
        // Remainder in place, quotient absent.
        MpPtr n2 = hex(c.n, 3);
        // A null quotient means that it is not wanted. The remainder is written over the
        // numerator, which must therefore be read before it is replaced.
        mp_divmod_into(n2.get(), d.get(), nullptr, n2.get());
        EXPECT_EQ(hexs(n2.get()), c.r);
    }
    // The modulus has one word and the operand six. Each result has the width of the modulus,
    // whatever the operands are.
    MpPtr m = hex("fffffffb");
    MpPtr big = hex("123456789abcdef0123456789abcdef0123456789abcdef0123456789", 6);
    EXPECT_EQ(MpPtr(mp_mod(big.get(), m.get()))->nw, 1u);
    EXPECT_EQ(MpPtr(mp_modadd(big.get(), big.get(), m.get()))->nw, 1u);
    EXPECT_EQ(MpPtr(mp_modmul(big.get(), big.get(), m.get()))->nw, 1u);
}

TEST(MpintInverse, KnownValues)
{
    EXPECT_EQ(hexs(MpPtr(mp_invert(hex("3").get(), hex("7").get())).get()), "5");
    // 3 * 171 = 513 = 2 * 256 + 1, so 171 is the inverse of 3 modulo 2^8.
    MpPtr i2(mp_invert_mod_2to(hex("3").get(), 8));
    EXPECT_EQ(hexs(i2.get()), "ab");  // 171
    EXPECT_EQ(i2->nw, 1u);
    // Modulo 2 an odd number is 1, and so is its inverse.
    EXPECT_EQ(hexs(MpPtr(mp_invert_mod_2to(hex("12345").get(), 1)).get()), "1");
    // 129 bits need three words, so the width follows the requested power of two and not the
    // one-word input.
    EXPECT_EQ(MpPtr(mp_invert_mod_2to(hex("3").get(), 129))->nw, 3u);
}

TEST(MpintMontgomery, ModpowEdgeCases)
{
    MpPtr m = hex("fffffffffffffffffffffffffffffff1");  // odd
    // An exponent of zero skips all multiplication by the base and still has to come out as 1, and
    // not as its Montgomery form.
    EXPECT_EQ(hexs(MpPtr(mp_modpow(hex("1234").get(), hex("0").get(), m.get())).get()), "1");
    // This base is longer than the modulus. Reducing it first must not change the power, and the
    // result takes the width of the modulus in either case.
    MpPtr base = hex("123456789abcdef0123456789abcdef0123456789abcdef");
    MpPtr reduced(mp_mod(base.get(), m.get()));
    MpPtr e = hex("10001");
    MpPtr r1(mp_modpow(base.get(), e.get(), m.get()));
    MpPtr r2(mp_modpow(reduced.get(), e.get(), m.get()));
    EXPECT_EQ(r1->nw, m->nw);
    EXPECT_EQ(mp_cmp_eq(r1.get(), r2.get()), 1u);
    // 2^(p-1) = 1 mod p for p = 2^127 - 1.
    MpPtr p = hex("7fffffffffffffffffffffffffffffff");
    MpPtr pm1 = hex("7ffffffffffffffffffffffffffffffe");
    EXPECT_EQ(hexs(MpPtr(mp_modpow(hex("2").get(), pm1.get(), p.get())).get()), "1");
}

// The vector exponentiation (where the processor has it) against the word-by-word code, for
// every modulus size it has code for, on the values at the edges of its ranges.
TEST(MpintMontgomery, VectorCodeAgreesOnEdgeValues)
{
    // A zero from ifma_limbs means there is no vector path for 16 words. Without it both runs
    // below would take the same code and the comparison would show nothing.
    if (!mpi::ifma_limbs(16))
        GTEST_SKIP() << "no vector integer multiply-add on this processor";
    // These are moduli of 1024, 2048, 3072, 4096 and 8192 bits.
    for (size_t nw : {16, 32, 48, 64, 128}) {
        SCOPED_TRACE(nw);
        // Sets every word to mid and then overwrites the two ends, so low and top win. For a
        // modulus, low has to be odd, because Montgomery arithmetic needs an odd modulus.
        auto filled = [nw](BignumInt low, BignumInt mid, BignumInt top) {
            MpPtr x(mp_alloc(nw));
            for (size_t i = 0; i < nw; i++)
                x->w[i] = mid;
            x->w[0] = low;
            x->w[nw - 1] = top;
            return x;
        };
        const BignumInt ones = ~static_cast<BignumInt>(0);
        std::vector<MpPtr> moduli;
        moduli.push_back(filled(ones, ones, ones));                   // 2^(64 nw) - 1
        moduli.push_back(filled(1, 0, static_cast<BignumInt>(1) << 63));  // 2^(64 nw - 1) + 1
        moduli.push_back(filled(3, 0, 0));                            // tiny value, full size
        moduli.push_back(filled(0x9e3779b97f4a7c15, 0x243f6a8885a308d3, 0x13198a2e03707344));
        for (const MpPtr &m : moduli) {
            MpPtr m_minus_1(mp_copy(m.get()));
            // Each modulus is odd, so this only clears the lowest bit and no borrow runs up the
            // words.
            mp_sub_integer_into(m_minus_1.get(), m_minus_1.get(), 1);
            std::vector<MpPtr> bases;
            // The bases are 0, a one-word 1 that is narrower than the modulus, m - 1, an all-ones
            // value and a mixed pattern. For the first modulus the all-ones base equals m itself,
            // so it has to reduce to 0.
            bases.push_back(MpPtr(mp_alloc(nw)));
            bases.push_back(MpPtr(mp_from_word(1)));
            bases.push_back(MpPtr(mp_copy(m_minus_1.get())));
            bases.push_back(filled(ones, ones, ones));  // at least m
            bases.push_back(filled(0x0123456789abcdef, 0xfedcba9876543210, 0x0f0f0f0f0f0f0f0f));
            std::vector<MpPtr> exponents;
            // The largest size runs short exponents: full-length ones take minutes here.
            const bool short_exponents = nw > 64;
            // A zero exponent that still has its full width, so the loop over its bits runs
            // without a single set bit. Together with the zero base it covers 0^0, where both
            // paths must agree too.
            exponents.push_back(MpPtr(mp_alloc(short_exponents ? 2 : nw)));
            exponents.push_back(MpPtr(mp_from_word(1)));
            exponents.push_back(MpPtr(mp_from_word(2)));
            if (short_exponents)
                exponents.push_back(hex("ffffffffffffffffffffffffffffffff"));
            else
                exponents.push_back(filled(ones, ones, ones));
            for (const MpPtr &b : bases) {
                for (const MpPtr &e : exponents) {
                    MpPtr vec(mp_modpow(b.get(), e.get(), m.get()));
                    // Forcing the cached probe result to false sends the second mp_modpow down the
                    // word-by-word path. The first call ran with the processor's own answer.
                    probe_cache_force(&mpi::ifma_probe_cache, false);
                    MpPtr words(mp_modpow(b.get(), e.get(), m.get()));
                    // Must come before the ASSERT below, which leaves the test on failure.
                    // Otherwise the forced result would stay in place for the tests that follow.
                    probe_cache_forget(&mpi::ifma_probe_cache);
                    ASSERT_EQ(hexs(vec.get()), hexs(words.get()))
                        << hexs(m.get()) << " " << hexs(b.get()) << " " << hexs(e.get());
                }
            }
            // (m - 1)^2 = 1.
            MpPtr sq(mp_modpow(m_minus_1.get(), MpPtr(mp_from_word(2)).get(), m.get()));
            // The loop only shows that two paths agree. This compares with a known answer, so a
            // mistake common to both would be seen.
            EXPECT_EQ(hexs(sq.get()), "1");
        }
    }
}

TEST(MpintMontgomery, IdentityAndRoundTrip)
{
    MpPtr m = hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    mont_ctx *mc = mont_ctx_new(m.get());
    // The identity is 1 in Montgomery form, so exporting it gives a plain 1.
    MpPtr one(mont_export(mc, mont_identity(mc)));
    EXPECT_EQ(hexs(one.get()), "1");
    MpPtr x = hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    MpPtr xm(mont_import(mc, x.get()));
    MpPtr back(mont_export(mc, xm.get()));
    EXPECT_EQ(mp_cmp_eq(back.get(), x.get()), 1u);
    // Input and output are both in Montgomery form. That is why the product is compared with
    // mont_identity and not with the number 1.
    MpPtr inv(mont_invert(mc, xm.get()));
    MpPtr prod(mont_mul(mc, inv.get(), xm.get()));
    EXPECT_EQ(mp_cmp_eq(prod.get(), mont_identity(mc)), 1u);
    // mont_identity(mc) was used without being freed here, so the context is released only after
    // its last use.
    mont_ctx_free(mc);
}

TEST(MpintSqrt, NonSquareZeroAndSquare)
{
    // p = 2^224 - 2^96 + 1: 2^96 divides p - 1, the hard case for Tonelli-Shanks.
    MpPtr p = hex("ffffffffffffffffffffffffffffffff000000000000000000000001");
    MpPtr z = hex("b");  // 11 is a non-residue modulo this p
    modsqrt_ctx *sc = modsqrt_ctx_new(p.get(), z.get());
    // This context is borrowed from sc, so there is no mont_ctx_free for it; modsqrt_ctx_free at
    // the end is the only release. The square root takes and returns values in its Montgomery
    // form.
    mont_ctx *mc = modsqrt_mont(sc);
    // 7 is neither answer, so the first check proves that the call wrote the flag.
    unsigned ok = 7;
    MpPtr zm(mont_import(mc, z.get()));
    // The non-residue has no root by definition, so the flag must be 0. A number is returned even
    // then, and MpPtr frees it.
    MpPtr r0(mp_modsqrt(sc, zm.get(), &ok));
    EXPECT_EQ(ok, 0u);
    // Zero is the same in and out of Montgomery form, so no import is needed. It is a square with
    // the single root 0.
    MpPtr zero(mp_alloc(p->nw));
    MpPtr r1(mp_modsqrt(sc, zero.get(), &ok));
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(hexs(r1.get()), "0");
    MpPtr y = hex("123456789abcdef");
    MpPtr ym(mont_import(mc, y.get()));
    MpPtr sq(mont_mul(mc, ym.get(), ym.get()));
    MpPtr r2(mp_modsqrt(sc, sq.get(), &ok));
    EXPECT_EQ(ok, 1u);
    // A square has two roots, y and p - y, and either may be returned. The root is therefore
    // squared again instead of being compared with y.
    MpPtr r2sq(mont_mul(mc, r2.get(), r2.get()));
    EXPECT_EQ(mp_cmp_eq(r2sq.get(), sq.get()), 1u);
    modsqrt_ctx_free(sc);
}

TEST(MpintText, FormatAndParse)
{
    EXPECT_EQ(text_of(mp_format_decimal(MpPtr(mp_alloc(1)).get())), "0");
    // The largest one-word value, and two lines below the smallest two-word one, so the decimal
    // conversion is tested on both sides of the word boundary.
    EXPECT_EQ(text_of(mp_format_decimal(MpPtr(mp_from_word(~0ULL)).get())), "18446744073709551615");
    EXPECT_EQ(text_of(mp_format_decimal(MpPtr(mp_from_word(1000)).get())), "1000");
    EXPECT_EQ(text_of(mp_format_decimal(MpPtr(mp_power_of_2(64)).get())), "18446744073709551616");
    // Leading zero words are not printed: two of them still give a single 0.
    EXPECT_EQ(text_of(mp_format_hex(MpPtr(mp_alloc(2)).get())), "0");
    EXPECT_EQ(text_of(mp_format_hex(MpPtr(mp_from_word(255)).get())), "ff");
    EXPECT_EQ(text_of(mp_format_hex(MpPtr(mp_from_word(0xABCDEF)).get())), "abcdef");
    // Leading zero digits do not change the value, and four digits fit in one word.
    MpPtr h(mp_parse_hex("00ff"));
    EXPECT_EQ(h->nw, 1u);
    EXPECT_EQ(mp_get_low_word(h.get()), 255u);
    EXPECT_EQ(hexs(MpPtr(mp_parse_hex("DeadBeef")).get()), "deadbeef");
    EXPECT_EQ(hexs(MpPtr(mp_parse_hex("")).get()), "0");
    EXPECT_EQ(hexs(MpPtr(mp_parse_decimal("")).get()), "0");
    EXPECT_EQ(hexs(MpPtr(mp_parse_decimal("18446744073709551616")).get()), "10000000000000000");
}

// A deterministic byte generator that counts what it was asked for.
size_t drawn_bytes;
// Carries over from one call to the next and is not reset between draws, so each pass of a loop
// sees other bytes while a whole run stays repeatable.
unsigned char next_byte;
// The step is taken modulo 256. From a start of 0 the bytes are 13, 136, 197 and so on.
void counting_gen(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; i++) {
        next_byte = static_cast<unsigned char>(next_byte * 167 + 13);
        p[i] = next_byte;
    }
    drawn_bytes += len;
}
// The largest possible draw. Bits that should have been masked off show up at once.
void ones_gen(void *buf, size_t len)
{
    std::memset(buf, 0xff, len);
    drawn_bytes += len;
}

TEST(MpintRandom, BitsAndRanges)
{
    for (int i = 0; i < 50; i++) {
        MpPtr a(mp_random_bits(1, counting_gen));
        EXPECT_LE(mp_get_low_word(a.get()), 1u);
        // Cleared before the draw under test, because the generators only ever add to the count.
        drawn_bytes = 0;
        // 9 bits take two bytes. The 7 surplus bits have to be dropped, which keeps the value
        // below 512.
        MpPtr b(mp_random_bits(9, counting_gen));
        EXPECT_EQ(drawn_bytes, 2u);
        EXPECT_LT(mp_get_low_word(b.get()), 512u);
    }
    drawn_bytes = 0;
    // Two ff bytes are ffff, and keeping 9 bits gives 1ff.
    MpPtr c(mp_random_bits(9, ones_gen));
    EXPECT_EQ(hexs(c.get()), "1ff");
    MpPtr big(mp_random_bits(130, ones_gen));
    EXPECT_EQ(big->nw, 3u);
    EXPECT_EQ(mp_bit_count(big.get()), 130u);

    // The bounds are 2^64 - 16 and 2^64 + 16, so the 32 possible results lie on both sides of a
    // word boundary. Only hi has three words, and the result takes the wider width.
    MpPtr lo = hex("fffffffffffffff0"), hi = hex("10000000000000010", 3);
    for (int i = 0; i < 200; i++) {
        drawn_bytes = 0;
        MpPtr r(mp_random_in_range(lo.get(), hi.get(), counting_gen));
        EXPECT_EQ(r->nw, 3u);
        // 40 bytes on each pass, although the range has only 32 values. A fixed count means one
        // draw is reduced into the range, with no retry that would depend on the bytes drawn.
        EXPECT_EQ(drawn_bytes, 8u * 3 + 16);
        // The lower bound is included and the upper one is not.
        EXPECT_EQ(mp_cmp_hs(r.get(), lo.get()), 1u);
        EXPECT_EQ(mp_cmp_hs(r.get(), hi.get()), 0u);
    }
}

TEST(MpintModulusCheck, RejectsEvenAndSmall)
{
    // The second argument is the least number of bits. With 0 there, only the demands for an odd
    // value above 1 are left.
    EXPECT_FALSE(mp_modulus_usable(hex("0").get(), 0));
    EXPECT_FALSE(mp_modulus_usable(hex("1").get(), 0));
    EXPECT_TRUE(mp_modulus_usable(hex("3").get(), 0));
    // 2^80 has bits enough but is even. 2^80 + 1 has 81 bits, so it passes at 81 and fails at 82;
    // the four words of storage do not count.
    EXPECT_FALSE(mp_modulus_usable(hex("100000000000000000000", 4).get(), 2));
    EXPECT_TRUE(mp_modulus_usable(hex("100000000000000000001", 4).get(), 81));
    EXPECT_FALSE(mp_modulus_usable(hex("100000000000000000001", 4).get(), 82));
}

#ifndef _WIN32
// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run. The
// second argument is a regular expression matched against the error output, hence the escaped
// brackets. It quotes the assertion's text, so rewording an assertion means changing it here as
// well.
TEST(MpintDeathTest, InternalChecks)
{
    EXPECT_DEATH(mp_alloc(0), "nw");
    EXPECT_DEATH(mp_modpow(hex("2").get(), hex("3").get(), hex("10").get()), "modulus->w\\[0\\] & 1");
    // Bit 64 would be in the second word, and the number has one.
    EXPECT_DEATH(mp_set_bit(MpPtr(mp_alloc(1)).get(), 64, 1), "word < x->nw");
    EXPECT_DEATH(mp_cond_swap(MpPtr(mp_alloc(1)).get(), MpPtr(mp_alloc(2)).get(), 1), "x0->nw == x1->nw");
    // (2^64 - 1) * 2 does not fit in one word, and this function asserts instead of dropping the
    // carry.
    EXPECT_DEATH(mp_mul_integer_into(MpPtr(mp_alloc(1)).get(), hex("ffffffffffffffff").get(), 2), "!carry");
    EXPECT_DEATH(mp_divmod_into(hex("5").get(), hex("0").get(), nullptr, nullptr), "!mp_eq_integer\\(d, 0\\)");
    EXPECT_DEATH(mp_invert_mod_2to(hex("4").get(), 8), "x->w\\[0\\] & 1");
    // 2^65536 has 65537 bits, more than the two-byte count of the SSH-1 form can state; the
    // largest is 65535.
    MpPtr huge(mp_power_of_2(0x10000));
    StrbufP sb(strbuf_new());
    EXPECT_DEATH(mp_put_ssh1(sb.get(), huge.get()), "bits < 0x10000");
}
#endif

}  // namespace
