// The zlib decoder on arbitrary streams, whole and in pieces, and our compressor's output
// decoded back to the same packets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ssh/compression.h"
#include "utils/memory.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

constexpr size_t max_packet_output = 262144;

// Feeds the pieces in turn; the output of each call is appended until one fails.
bool inflate_pieces(const std::vector<std::string> &pieces, std::string *out)
{
    ssh_decompressor *d = ssh_zlib.decompress_new();
    bool ok = true;
    for (const std::string &p : pieces) {
        unsigned char *o = nullptr;
        size_t olen = 0;
        if (!ssh_zlib.decompress(d, reinterpret_cast<const unsigned char *>(p.data()), p.size(), &o, &olen)) {
            REQUIRE(o == nullptr && olen == 0);
            ok = false;
            break;
        }
        REQUIRE(olen <= max_packet_output);
        out->append(reinterpret_cast<char *>(o), olen);
        mem_wipe_free(o, olen);
    }
    ssh_zlib.decompress_free(d);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = size_t(data[0]) + 1;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);

    std::vector<std::string> pieces;
    for (size_t pos = 0; pos < rest.size(); pos += piece)
        pieces.push_back(rest.substr(pos, piece));

    // Arbitrary bytes after a valid header, so that most inputs reach the blocks.
    for (bool with_header : {false, true}) {
        std::string stream = with_header ? std::string("\x78\x9c", 2) + rest : rest;
        std::vector<std::string> split;
        if (with_header)
            split.push_back(stream.substr(0, 2));
        for (const std::string &p : pieces)
            split.push_back(p);
        std::string whole_out, split_out;
        bool whole_ok = inflate_pieces({stream}, &whole_out);
        bool split_ok = inflate_pieces(split, &split_out);
        if (whole_ok) {
            REQUIRE(split_ok);
            REQUIRE(split_out == whole_out);
        }
        if (!split_ok)
            REQUIRE(!whole_ok);
        // Before any failure, the pieces yield a prefix of what the whole does (or more).
        size_t common = std::min(whole_out.size(), split_out.size());
        REQUIRE(std::memcmp(whole_out.data(), split_out.data(), common) == 0);
    }

    // Our compressor: packets of the input decode back to themselves.
    ssh_compressor *c = ssh_zlib.compress_new();
    std::vector<std::string> compressed;
    size_t minlen = data[0] % 7 == 0 ? data[0] : 0;
    for (const std::string &p : pieces) {
        unsigned char *o = nullptr;
        size_t olen = 0;
        ssh_zlib.compress(c, reinterpret_cast<const unsigned char *>(p.data()), p.size(), &o, &olen, minlen);
        REQUIRE(olen >= minlen);
        compressed.emplace_back(reinterpret_cast<char *>(o), olen);
        mem_wipe_free(o, olen);
    }
    ssh_zlib.compress_free(c);
    ssh_decompressor *d = ssh_zlib.decompress_new();
    for (size_t i = 0; i < compressed.size(); i++) {
        unsigned char *o = nullptr;
        size_t olen = 0;
        REQUIRE(ssh_zlib.decompress(d, reinterpret_cast<const unsigned char *>(compressed[i].data()),
                                    compressed[i].size(), &o, &olen));
        REQUIRE(std::string(reinterpret_cast<char *>(o), olen) == pieces[i]);
        mem_wipe_free(o, olen);
    }
    ssh_zlib.decompress_free(d);
    return 0;
}
