// The zlib compression method: our compressor's output decoded by Python's zlib, streams made
// by Python's zlib decoded by ours at every split, the compressor's exact tokens, and the
// decoder's refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "ssh/compression.h"
#include "utils/memory.h"

namespace {

using Packets = std::vector<std::string>;

const char *const oracle_python = "/usr/bin/python3";

// Only the exact value "true" counts. It decides whether a missing oracle fails the test or merely
// skips it.
bool under_ci()
{
    const char *ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

std::string oracle_path()
{
    return std::string(VT_TEST_DATA_DIR) + "/../ssh/zlib_oracle.py";
}

bool have_oracle()
{
    // Importing the module checks in one go that the interpreter runs and that it has zlib.
    std::string cmd = std::string(oracle_python) + " -c 'import zlib' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

#ifdef _WIN32
// The oracle is a host program: under Wine these cases run on the host tree instead.
#define REQUIRE_ORACLE() GTEST_SKIP() << "the Python oracle runs on the host tree"
#else
// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// and that has to be the test body. Under CI, FAIL returns first, so the skip is reached only
// elsewhere.
#define REQUIRE_ORACLE()                                                          \
    do {                                                                          \
        if (!have_oracle()) {                                                     \
            if (under_ci())                                                       \
                FAIL() << oracle_python << " with zlib is missing";               \
            GTEST_SKIP() << oracle_python << " with zlib is missing";             \
        }                                                                         \
    } while (0)
#endif

// Puts a 4-byte big-endian length before each packet, so empty packets and packet borders survive
// the trip through one byte stream. "abc" becomes 00 00 00 03 61 62 63.
std::string framed(const Packets &ps)
{
    std::string s;
    for (const std::string &p : ps) {
        uint32_t n = static_cast<uint32_t>(p.size());
        s += static_cast<char>(n >> 24);
        s += static_cast<char>(n >> 16);
        s += static_cast<char>(n >> 8);
        s += static_cast<char>(n);
        s += p;
    }
    return s;
}

Packets unframed(const std::string &s)
{
    Packets ps;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and spoil
        // the length.
        const unsigned char *u = reinterpret_cast<const unsigned char *>(s.data() + pos);
        size_t n = (size_t(u[0]) << 24) | (size_t(u[1]) << 16) | (size_t(u[2]) << 8) | u[3];
        ps.push_back(s.substr(pos + 4, n));
        pos += 4 + n;
    }
    return ps;
}

// Runs the oracle script with the packets framed on its input.
Packets run_oracle(const std::string &args, const Packets &in)
{
    // mkstemp writes the final name into this array, so it cannot be a string constant.
    char inpath[] = "/tmp/vt_zlib_inXXXXXX";
    int fd = mkstemp(inpath);
    EXPECT_GE(fd, 0);
    std::string data = framed(in);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    // popen gives a pipe in one direction only. It is used for the output, and the input comes
    // from the temporary file.
    std::string cmd = std::string(oracle_python) + " " + oracle_path() + " " + args + " <" + inpath;
    FILE *f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    // pclose waits for the script and returns its status, so an error in the script fails the test
    // even if some output was read.
    EXPECT_EQ(pclose(f), 0) << cmd;
    unlink(inpath);
    return unframed(out);
}

Packets our_compress(const Packets &ps, size_t minlen = 0)
{
    // One compressor for all packets: later ones may refer back to earlier data, and bits that did
    // not fill a byte are carried into the next packet. The order of the packets therefore
    // matters.
    ssh_compressor *c = ssh_zlib.compress_new();
    Packets out;
    for (const std::string &p : ps) {
        unsigned char *o = nullptr;
        size_t olen = 0;
        ssh_zlib.compress(c, reinterpret_cast<const unsigned char *>(p.data()), p.size(), &o, &olen, minlen);
        out.emplace_back(reinterpret_cast<char *>(o), olen);
        // The buffer belongs to the caller, so it is copied first and then released with its
        // length.
        mem_wipe_free(o, olen);
    }
    ssh_zlib.compress_free(c);
    return out;
}

// Decodes the chunks with one decompressor; false at the first failure.
bool our_decompress(const Packets &chunks, Packets *out)
{
    ssh_decompressor *d = ssh_zlib.decompress_new();
    bool ok = true;
    for (const std::string &c : chunks) {
        unsigned char *o = nullptr;
        size_t olen = 0;
        if (!ssh_zlib.decompress(d, reinterpret_cast<const unsigned char *>(c.data()), c.size(), &o, &olen)) {
            // A failed call must not hand back a buffer. Output of the chunks before it stays in
            // *out.
            EXPECT_EQ(o, nullptr);
            ok = false;
            break;
        }
        out->emplace_back(reinterpret_cast<char *>(o), olen);
        mem_wipe_free(o, olen);
    }
    ssh_zlib.decompress_free(d);
    return ok;
}

std::string joined(const Packets &ps)
{
    std::string s;
    for (const std::string &p : ps)
        s += p;
    return s;
}

// Deterministic pseudo-random bytes.
std::string noise(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        // A linear congruential step, wrapping modulo 2^32. The byte is taken from bits 23 to 30
        // because the low bits of such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 23);
    }
    return s;
}

// Lines such as a terminal prints.
std::string termtext(size_t n, uint32_t seed)
{
    static const char *const words[] = {"total", "drwxr-xr-x", "root", "\x1b[01;34m", "\x1b[0m",
                                        "README.md", "-rw-r--r--", "4096", "Jan", "12:01", "src",
                                        "$ ", "make[1]:", "Entering", "directory", "\r\n"};
    std::string s;
    while (s.size() < n) {
        // The small word list makes repeats frequent, which gives the compressor many matches at
        // varying distances. The final resize cuts the last word, so the result is exactly n
        // bytes.
        seed = seed * 1103515245u + 12345u;
        s += words[(seed >> 16) % std::size(words)];
        s += (seed >> 8) % 5 ? " " : "\r\n";
    }
    s.resize(n);
    return s;
}

struct PacketCase {
    const char *name;
    Packets packets;
};

std::vector<PacketCase> packet_cases()
{
    std::string a1000(1000, 'a');
    // Used twice in the "32768 back" case: 1000 bytes of block and 31768 of noise put the second
    // copy exactly 32768 bytes after the first, the farthest distance the format allows.
    std::string block = noise(1000, 7);
    return {
        {"one empty packet", {""}},
        {"empty packets around text", {"", "hello", "", "", "hello hello hello", ""}},
        {"single and double bytes", {"a", "b", "ab", "c", "abc", "a", "bc", "abcabc"}},
        {"1000 equal bytes", {a1000}},
        {"equal bytes across packets", {std::string(5, 'x'), std::string(1, 'x'), std::string(300, 'x')}},
        {"noise larger than the window", {noise(40000, 1)}},
        {"terminal text in 16 KiB packets", {termtext(16384, 1), termtext(16384, 2), termtext(16384, 3)}},
        {"reference 32768 back", {block, noise(32768 - 1000, 9), block}},
        {"many small packets", [] {
             // Lengths run from 0 to 36 and start over, so empty packets recur (at 0, 37, 74 and
             // so on) in the middle of the stream.
             Packets ps;
             for (int i = 0; i < 300; i++)
                 ps.push_back(termtext(static_cast<size_t>(i % 37), static_cast<uint32_t>(i)));
             return ps;
         }()},
    };
}

TEST(Zlib, OurOutputDecodesWithPythonToTheSamePackets)
{
    REQUIRE_ORACLE();
    for (const PacketCase &c : packet_cases()) {
        Packets z = our_compress(c.packets);
        ASSERT_GE(z[0].size(), 2u);
        EXPECT_EQ(static_cast<unsigned char>(z[0][0]), 0x78) << c.name;
        EXPECT_EQ(static_cast<unsigned char>(z[0][1]), 0x9C) << c.name;
        // The packets come back one for one, which shows that each compressed packet can be
        // decoded in full without waiting for the next.
        Packets back = run_oracle("inflate", z);
        EXPECT_EQ(back, c.packets) << c.name;
        Packets ours;
        ASSERT_TRUE(our_decompress(z, &ours)) << c.name;
        EXPECT_EQ(ours, c.packets) << c.name;
    }
}

TEST(Zlib, FirstPacketAloneHasTheHeader)
{
    Packets z = our_compress({"", "", "abc"});
    // Read from the low bit, 02 08 is 010, seven zeros, 010 and three zeros: a fixed block is
    // opened, closed by its end code, and another one begins. What does not fill a byte waits for
    // the next packet.
    EXPECT_EQ(z[0], std::string("\x78\x9c\x02\x08", 4));
    for (size_t i = 1; i < z.size(); i++)
        EXPECT_FALSE(z[i].size() >= 2 && z[i][0] == '\x78' && z[i][1] == '\x9c');
    EXPECT_EQ(z[1].size(), 3u);  // seven bits held plus the 23-bit flush
}

TEST(Zlib, MinimumLengthIsReachedWithEmptyBlocks)
{
    REQUIRE_ORACLE();
    const size_t minlens[] = {0, 1, 5, 50, 51, 300};
    for (size_t minlen : minlens) {
        Packets in = {"abc", "defdefdef", ""};
        Packets z = our_compress(in, minlen);
        for (const std::string &p : z) {
            EXPECT_GE(p.size(), minlen);
            // Padding may overshoot the minimum by one byte at most: 50 allows 50 or 51. The 16
            // leaves room for packets whose natural size is already above a small minimum.
            EXPECT_LE(p.size(), std::max<size_t>(minlen + 1, 16)) << minlen;
        }
        EXPECT_EQ(run_oracle("inflate", z), in) << minlen;
    }
}

// Reads our fixed-code stream back into tokens: a literal is "L<byte>", a match "M<len>,<dist>".
struct TokenReader {
    // A reference, so the stream must outlive the reader.
    const std::string &s;
    size_t bit = 0;
    // Takes plain numbers, lowest bit first and starting from the low end of each byte. get(0)
    // reads nothing and returns 0, which suits codes without extra bits.
    unsigned get(int n)
    {
        unsigned v = 0;
        for (int i = 0; i < n; i++, bit++)
            v |= ((static_cast<unsigned char>(s[bit / 8]) >> (bit % 8)) & 1u) << i;
        return v;
    }
    // Huffman codes are stored with their highest bit first, unlike other fields. The bits 1, 1, 0
    // give 6 here but 3 from get.
    unsigned get_code(int n)
    {
        unsigned v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 1) | get(1);
        return v;
    }
    int fixed_symbol()
    {
        // Reads the shortest code length and lengthens it only when the value fits no shorter
        // code. For 'a' the first 7 bits are 0x48, above 0x17; one more bit gives 0x91, and 0x91 -
        // 0x30 = 97.
        unsigned v = get_code(7);
        if (v <= 0x17)
            return static_cast<int>(256 + v);
        v = (v << 1) | get(1);
        if (v >= 0x30 && v <= 0xBF)
            return static_cast<int>(v - 0x30);
        if (v >= 0xC0 && v <= 0xC7)
            return static_cast<int>(280 + v - 0xC0);
        // What remains are the 8-bit prefixes from 0xC8 up, which belong to the 9-bit codes of
        // literals 144 to 255.
        v = (v << 1) | get(1);
        return static_cast<int>(144 + v - 0x190);
    }
};

std::vector<std::string> tokens_of(const std::string &stream)
{
    // Shortest length for each of the symbols 257 to 285, with the number of extra bits in the
    // table below. A length of 225 is symbol 283: base 195 plus 30 in 5 extra bits.
    static const int lbase[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43,
                                51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int lextra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4,
                                 4, 4, 5, 5, 5, 5, 0};
    TokenReader r{stream};
    std::vector<std::string> out;
    EXPECT_EQ(r.get(16), 0x9C78u);
    // Ten bits are the least a block can take: 3 of header and a 7-bit end code.
    while (r.bit + 10 <= stream.size() * 8) {
        EXPECT_EQ(r.get(3), 2u);  // a fixed block, not final
        for (;;) {
            // The usual way out: the compressor leaves a block open after each packet and keeps
            // back an unfinished byte, so the stream stops inside a block.
            if (r.bit + 7 > stream.size() * 8)
                return out;
            int sym = r.fixed_symbol();
            if (sym < 256) {
                out.push_back("L" + std::to_string(sym));
                continue;
            }
            if (sym == 256)
                break;
            int len = lbase[sym - 257] + static_cast<int>(r.get(lextra[sym - 257]));
            int dcode = static_cast<int>(r.get_code(5));
            int dist = 1, dextra = 0;
            // Finds the lowest distance of dcode by adding up how many distances the codes before
            // it cover. For code 4, codes 0 to 3 cover one each, so it starts at 1 + 4 = 5 and has
            // one extra bit, for 5 or 6.
            for (int d = 0; d < dcode; d++) {
                dextra = d < 2 ? 0 : (d / 2) - 1;
                dist += 1 << dextra;
            }
            // Computed again for dcode itself, since the loop leaves the value of the code before
            // it.
            dextra = dcode < 2 ? 0 : (dcode / 2) - 1;
            dist += static_cast<int>(r.get(dextra));
            out.push_back("M" + std::to_string(len) + "," + std::to_string(dist));
        }
    }
    return out;
}

struct TokenCase {
    std::string input;
    std::vector<std::string> tokens;
};

TEST(Zlib, RunsOfEqualBytesSplitIntoPieces)
{
    // The first byte is a literal and the rest are matches of 3 to 258 bytes. A remainder of 259
    // or 260 cannot start with 258, as the 1 or 2 bytes left would be too short for a match, so 3
    // are reserved for the last piece. 1000 bytes give 1 + 3 * 258 + 225.
    const TokenCase cases[] = {
        {std::string(1000, 'a'), {"L97", "M258,1", "M258,1", "M258,1", "M225,1"}},
        {std::string(518, 'a'), {"L97", "M258,1", "M256,1", "M3,1"}},       // a remainder of 259
        {std::string(261, 'a'), {"L97", "M257,1", "M3,1"}},                 // a remainder of 260
        {std::string(262, 'a'), {"L97", "M258,1", "M3,1"}},
        {std::string(259, 'a'), {"L97", "M258,1"}},
        {std::string(3, 'a'), {"L97", "L97", "L97"}},
        {std::string(4, 'a'), {"L97", "M3,1"}},
        {"abcabcabcabc", {"L97", "L98", "L99", "M9,3"}},
    };
    for (const TokenCase &c : cases) {
        Packets z = our_compress({c.input});
        std::vector<std::string> t = tokens_of(z[0]);
        EXPECT_EQ(t, c.tokens) << c.input.size();
    }
}

// Every split of the stream into two calls, and one byte a call, decode to the whole.
void expect_splits_decode(const Packets &chunks, const std::string &whole, bool every_pair, const std::string &name)
{
    std::string stream = joined(chunks);
    Packets bytes;
    for (char ch : stream)
        bytes.push_back(std::string(1, ch));
    Packets out;
    ASSERT_TRUE(our_decompress(bytes, &out)) << name;
    // Splitting changes how the output is divided among the calls, so only the joined bytes can be
    // compared.
    ASSERT_EQ(joined(out), whole) << name << ", a byte at a time";
    // Trying every offset decodes the whole stream once per byte, which is affordable for short
    // streams only.
    if (!every_pair)
        return;
    // Both ends are included, so an empty first and an empty second chunk are tried too.
    for (size_t k = 0; k <= stream.size(); k++) {
        Packets two;
        ASSERT_TRUE(our_decompress({stream.substr(0, k), stream.substr(k)}, &two)) << name << " at " << k;
        ASSERT_EQ(joined(two), whole) << name << " split at " << k;
    }
}

struct StreamCase {
    int level;
    const char *strategy;
};

TEST(Zlib, PythonStreamsDecodeSplitAtEveryOffset)
{
    REQUIRE_ORACLE();
    // Together these give stored blocks (level 0), fixed codes, dynamic codes without matches,
    // distance-1 runs and ordinary dynamic blocks.
    const StreamCase streams[] = {
        {0, "Z_DEFAULT_STRATEGY"}, {6, "Z_FIXED"}, {6, "Z_HUFFMAN_ONLY"},
        {6, "Z_RLE"},              {6, "Z_DEFAULT_STRATEGY"}, {9, "Z_DEFAULT_STRATEGY"},
        {1, "Z_FILTERED"},
    };
    // A sync flush ends with an empty stored block on a byte boundary; a partial flush ends with
    // an empty fixed block that may stop within a byte.
    const char *flushes[] = {"Z_SYNC_FLUSH", "Z_PARTIAL_FLUSH"};
    Packets small = {"", termtext(700, 4), "x", std::string(300, '='), noise(200, 5), termtext(900, 6), ""};
    // The second copy begins 2000 + 16000 + 14400 = 32400 bytes after the first, within the
    // 32768-byte window.
    std::string block = noise(2000, 11);
    // A back-reference as far as the peer's window reaches.
    Packets large = {block, termtext(16000, 12), noise(14400, 13), block, termtext(20000, 14)};
    for (const StreamCase &sc : streams) {
        for (const char *fl : flushes) {
            std::string args = "deflate " + std::to_string(sc.level) + " " + sc.strategy + " " + fl;
            for (const Packets *in : {&small, &large}) {
                Packets z = run_oracle(args, *in);
                ASSERT_EQ(z.size(), in->size()) << args;
                Packets out;
                ASSERT_TRUE(our_decompress(z, &out)) << args;
                EXPECT_EQ(out, *in) << args;
                expect_splits_decode(z, joined(*in), in == &small, args);
            }
        }
    }
}

// Bits least significant first, for streams made by hand.
struct BitWriter {
    std::string s;
    // Counted from the start of s. Code that presets s to the two header bytes therefore sets this
    // to 16. At a multiple of 8, put starts a new byte.
    int nbits = 0;
    void put(unsigned v, int n)
    {
        // put(2, 3) on an empty writer sets the bits 0, 1, 0 and gives the byte 0x02.
        for (int i = 0; i < n; i++, nbits++) {
            if (nbits % 8 == 0)
                s += '\0';
            if ((v >> i) & 1)
                s.back() = static_cast<char>(s.back() | (1 << (nbits % 8)));
        }
    }
    void put_code(unsigned code, int n)  // most significant bit first
    {
        for (int i = n - 1; i >= 0; i--)
            put((code >> i) & 1, 1);
    }
};

// A dynamic block header whose code-length code gives every one of the 19 symbols 5 bits
// (unless code_lengths says otherwise), so that symbol s is the 5-bit code s.
void put_dynamic_header(BitWriter &w, const std::vector<int> &lit, const std::vector<int> &dist,
                        const std::vector<int> &code_lengths = std::vector<int>(19, 5))
{
    // The format sends the code-length lengths in this order and not by symbol. All 19 are sent
    // here, so the count field is 19 - 4.
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // The low bit is the final-block flag, left at 0; the block type 2 is in the two bits above
    // it.
    w.put(2 << 1, 3);
    // The count fields leave out the least allowed, 257 and 1, so lit and dist must be at least
    // that long. A lit of 258 entries is sent as 1.
    w.put(static_cast<unsigned>(lit.size() - 257), 5);
    w.put(static_cast<unsigned>(dist.size() - 1), 5);
    w.put(19 - 4, 4);
    for (int i = 0; i < 19; i++)
        w.put(static_cast<unsigned>(code_lengths[order[i]]), 3);
    for (int l : lit)
        w.put_code(static_cast<unsigned>(l), 5);
    for (int l : dist)
        w.put_code(static_cast<unsigned>(l), 5);
}

std::string header() { return std::string("\x78\x9c", 2); }

struct DecodeCase {
    const char *name;
    std::string stream;
    bool ok;
    std::string output;  // when ok
};

std::vector<DecodeCase> decode_cases()
{
    std::vector<DecodeCase> cases;
    // Builds a complete stream with one fixed block, doing the reverse of
    // TokenReader::fixed_symbol: 'h' is 104 and becomes 0x30 + 104 = 0x98 in 8 bits. The end code
    // is not added, so a caller that wants the block closed passes {256, 0}.
    auto fixed = [](const std::vector<std::pair<int, int>> &tokens) {
        // tokens: {literal, 0} or {length code 257.., distance code}, no extra bits used
        BitWriter w;
        w.s = header();
        w.nbits = 16;
        w.put(1 << 1, 3);
        for (auto [sym, d] : tokens) {
            if (sym < 144)
                w.put_code(static_cast<unsigned>(0x30 + sym), 8);
            else if (sym < 256)
                w.put_code(static_cast<unsigned>(0x190 + sym - 144), 9);
            else if (sym < 280)
                w.put_code(static_cast<unsigned>(sym - 256), 7);
            else
                w.put_code(static_cast<unsigned>(0xC0 + sym - 280), 8);
            if (sym > 256)
                w.put_code(static_cast<unsigned>(d), 5);
        }
        return w.s;
    };
    // A stream that stops early is no error: the decoder just waits for more.
    cases.push_back({"valid header, nothing more", header(), true, ""});
    cases.push_back({"header 78 01", std::string("\x78\x01", 2), true, ""});
    cases.push_back({"header 08 1d (small window)", std::string("\x08\x1d", 2), true, ""});
    cases.push_back({"check value not a multiple of 31", std::string("\x78\x9d", 2), false, ""});
    // 0x78bb is 31 * 997, so the check value holds and only the dictionary flag can cause the
    // refusal. The next two are chosen in the same way: 0x7918 is 31 * 1000 and 0x881c is 31 *
    // 1124.
    cases.push_back({"preset dictionary", std::string("\x78\xbb", 2), false, ""});
    cases.push_back({"method 9", std::string("\x79\x18", 2), false, ""});
    cases.push_back({"window field 8", std::string("\x88\x1c", 2), false, ""});
    cases.push_back({"fixed literals", fixed({{'h', 0}, {'i', 0}, {256, 0}}), true, "hi"});
    // Length 3 at distance 1 reads bytes that the same copy has just written, so one 'a' becomes
    // four.
    cases.push_back({"distance 1 after one byte", fixed({{'a', 0}, {257, 0}, {256, 0}}), true, "aaaa"});
    cases.push_back({"distance 2 after one byte", fixed({{'a', 0}, {257, 1}, {256, 0}}), false, ""});
    cases.push_back({"distance before any byte", fixed({{257, 0}}), false, ""});
    // Five bits can express the distance codes 30 and 31, but the format gives them no meaning.
    // The same holds for 286 among the length codes.
    cases.push_back({"distance code 30", fixed({{'a', 0}, {257, 30}}), false, ""});
    cases.push_back({"literal/length code 286", fixed({{'a', 0}, {286, 0}}), false, ""});
    {
        BitWriter w;
        w.s = header();
        w.nbits = 16;
        w.put(3 << 1, 3);  // block type 3 is passed over
        w.put(1 << 1, 3);
        w.put_code(0x30 + 'z', 8);
        w.put_code(0, 7);
        cases.push_back({"block type 3 passed over", w.s, true, "z"});
    }
    {
        std::string s = header() + std::string("\x01\x03\x00\xfc\xffxyz", 8);  // final stored block
        cases.push_back({"stored block, final bit ignored", s, true, "xyz"});
        // The length and its complement must differ in all 16 bits. 0x0003 against 0xfffd fails;
        // 0xfffc would be right.
        std::string bad = header() + std::string("\x00\x03\x00\xfd\xffxyz", 8);
        cases.push_back({"stored block, bad complement", bad, false, ""});
        // With a length of 0 there is no data byte to wait for, so the decoder must go straight on
        // to the next block header.
        std::string empty = header() + std::string("\x00\x00\x00\xff\xff", 5) + std::string("\x00\x01\x00\xfe\xffq", 6);
        cases.push_back({"empty stored block then one byte", empty, true, "q"});
    }
    // Dynamic blocks made by hand.
    auto lits = [](std::initializer_list<std::pair<int, int>> set) {
        // 258 entries reach as far as symbol 257, the first length code. Symbols not named keep
        // length 0, meaning they have no code.
        std::vector<int> l(258, 0);
        for (auto [sym, len] : set)
            l[static_cast<size_t>(sym)] = len;
        return l;
    };
    {
        // 'a' = 0 (1 bit), 'b' = 10, 256 = 11; one distance code of 1 bit.
        BitWriter w;
        w.s = header();
        w.nbits = 16;
        put_dynamic_header(w, lits({{'a', 1}, {'b', 2}, {256, 2}}), {1});
        w.put_code(0, 1);
        w.put_code(2, 2);
        w.put_code(0, 1);
        w.put_code(3, 2);
        cases.push_back({"dynamic block, complete sets", w.s, true, "aba"});
    }
    {
        // Incomplete literal set: 'a' = 00, 256 = 01; codes 1x are missing.
        BitWriter w;
        w.s = header();
        w.nbits = 16;
        put_dynamic_header(w, lits({{'a', 2}, {256, 2}}), {0});
        // Both streams share this header, so the good one shows that the set itself is accepted
        // and only the use of a missing code fails.
        BitWriter good = w;
        good.put_code(0, 2);
        good.put_code(0, 2);
        good.put_code(1, 2);
        cases.push_back({"incomplete set, present codes only", good.s, true, "aa"});
        w.put_code(0, 2);
        w.put_code(2, 2);
        // Extra bits, so that the decoder has enough input to reach its verdict and does not
        // simply wait for more. The later failing streams end in the same way.
        w.put_code(0, 8);
        cases.push_back({"incomplete set, a missing code", w.s, false, ""});
    }
    {
        // No distance codes at all: literals work, a length fails at its distance.
        // 'a' = 0, 256 = 10, 257 = 11.
        BitWriter w;
        w.s = header();
        w.nbits = 16;
        put_dynamic_header(w, lits({{'a', 1}, {257, 2}, {256, 2}}), {0});
        BitWriter good = w;
        good.put_code(0, 1);
        good.put_code(2, 2);
        cases.push_back({"no distance codes, literals only", good.s, true, "a"});
        w.put_code(0, 1);
        w.put_code(3, 2);
        w.put_code(0, 8);
        cases.push_back({"no distance codes, a length", w.s, false, ""});
    }
    {
        BitWriter w;
        w.s = header();
        w.nbits = 16;
        std::vector<int> l(257, 8);  // 257 codes of 8 bits
        put_dynamic_header(w, l, {1});
        w.put_code(0, 8);
        cases.push_back({"over-subscribed literal set", w.s, false, ""});
    }
    {
        BitWriter w;
        w.s = header();
        w.nbits = 16;
        // The literal set is complete with two 1-bit codes, so the refusal can come only from the
        // distances, where three codes claim the two 1-bit values.
        put_dynamic_header(w, lits({{'a', 1}, {256, 1}}), {1, 1, 1});
        w.put_code(0, 8);
        cases.push_back({"over-subscribed distance set", w.s, false, ""});
    }
    {
        BitWriter w;
        w.s = header();
        w.nbits = 16;
        std::vector<int> cl(19, 5);
        // Three 1-bit codes are one too many. The lengths after it are still written as 5-bit
        // codes, which does not matter, since the stream is expected to fail on this set.
        cl[16] = cl[17] = cl[18] = 1;
        put_dynamic_header(w, lits({{'a', 1}, {256, 1}}), {1}, cl);
        w.put_code(0, 8);
        cases.push_back({"over-subscribed code-length set", w.s, false, ""});
    }
    {
        // Code 16 first repeats a length of 0.
        BitWriter w;
        w.s = header();
        w.nbits = 16;
        w.put(2 << 1, 3);
        w.put(0, 5);
        w.put(0, 5);
        w.put(19 - 4, 4);
        for (int i = 0; i < 19; i++)
            w.put(5, 3);
        // Code 16 repeats the previous length, and with none before it that counts as 0. The runs
        // add up to 6 + 10 + 138 + 102 = 256, so the next length written belongs to symbol 256.
        w.put_code(16, 5);
        w.put(3, 2);                     // six zeros: symbols 0-5
        w.put_code(17, 5);
        w.put(7, 3);                     // ten zeros: 6-15
        w.put_code(18, 5);
        w.put(127, 7);                   // 138 zeros: 16-153
        w.put_code(18, 5);
        w.put(91, 7);                    // 102 zeros: 154-255
        w.put_code(1, 5);                // 256 and the one distance code: 1 bit each
        w.put_code(1, 5);
        w.put_code(0, 1);                // end of block
        cases.push_back({"code 16 first repeats zero", w.s, true, ""});
        BitWriter over;
        over.s = header();
        over.nbits = 16;
        over.put(2 << 1, 3);
        over.put(0, 5);
        over.put(0, 5);
        over.put(19 - 4, 4);
        for (int i = 0; i < 19; i++)
            over.put(5, 3);
        over.put_code(18, 5);
        over.put(127, 7);                // 138 zeros
        over.put_code(18, 5);
        // The header announces 257 + 1 = 258 lengths, but the two runs make 276. The excess is
        // dropped, and the block is refused because no symbol has a code.
        over.put(127, 7);                // 138 more, cut at 258
        over.put_code(0, 8);
        cases.push_back({"repeats stop at the last length, all zero", over.s, false, ""});
    }
    return cases;
}

TEST(Zlib, HandMadeStreams)
{
    for (const DecodeCase &c : decode_cases()) {
        Packets out;
        bool ok = our_decompress({c.stream}, &out);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (ok && c.ok) {
            EXPECT_EQ(joined(out), c.output) << c.name;
        }
        // The same a byte at a time.
        Packets bytes;
        // Single bytes make the decoder stop and resume inside headers, codes and extra bits; the
        // verdict and the output must not depend on that.
        for (char ch : c.stream)
            bytes.push_back(std::string(1, ch));
        Packets out2;
        EXPECT_EQ(our_decompress(bytes, &out2), c.ok) << c.name << ", a byte at a time";
        if (c.ok) {
            EXPECT_EQ(joined(out2), c.output) << c.name;
        }
    }
}

TEST(Zlib, FailureStaysFailure)
{
    // Called directly, because our_decompress gives up at the first failure and could not try a
    // second call on the same decompressor.
    ssh_decompressor *d = ssh_zlib.decompress_new();
    unsigned char *o = nullptr;
    size_t olen = 0;
    const unsigned char bad[] = {0x78, 0x9d};
    EXPECT_FALSE(ssh_zlib.decompress(d, bad, 2, &o, &olen));
    const unsigned char good[] = {0x78, 0x9c};
    // A valid header is refused as well: after an error the decompressor does not start afresh.
    EXPECT_FALSE(ssh_zlib.decompress(d, good, 2, &o, &olen));
    EXPECT_EQ(o, nullptr);
    ssh_zlib.decompress_free(d);
}

struct CapCase {
    Packets packets;
    bool ok;
};

TEST(Zlib, OnePacketInflatesToAtMost262144Bytes)
{
    REQUIRE_ORACLE();
    // The limit is tried exactly and one byte over, with long runs and with text followed by noise
    // (100000 + 162144 = 262144). Two packets of 200000 pass, though they exceed it together,
    // because the limit applies to each packet separately.
    const CapCase cases[] = {
        {{std::string(262144, '\0')}, true},
        {{std::string(262145, '\0')}, false},
        {{std::string(200000, 'q'), std::string(200000, 'q')}, true},
        {{termtext(100000, 3) + noise(162144, 4)}, true},
        {{termtext(100000, 3) + noise(162145, 4)}, false},
    };
    for (const char *strategy : {"Z_DEFAULT_STRATEGY", "Z_FIXED", "Z_RLE"}) {
        for (const CapCase &c : cases) {
            Packets z = run_oracle(std::string("deflate 6 ") + strategy + " Z_SYNC_FLUSH", c.packets);
            Packets out;
            EXPECT_EQ(our_decompress(z, &out), c.ok) << strategy << " " << c.packets[0].size();
            if (c.ok) {
                EXPECT_EQ(out, c.packets);
            }
        }
    }
    // Level 0: stored blocks hit the cap too.
    Packets z = run_oracle("deflate 0 Z_DEFAULT_STRATEGY Z_SYNC_FLUSH", {noise(262145, 8)});
    Packets out;
    EXPECT_FALSE(our_decompress(z, &out));
}

}  // namespace
