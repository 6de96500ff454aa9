// The zlib compression method on the terminal-log corpus (bench/termlog_corpus.py): inflating
// the packets a peer sends, and the size of our compressed output. The references come from
// bench/refs/zlib on the same files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ssh/compression.h"
#include "utils/memory.h"

namespace {

constexpr size_t PACKET = 16384;

// The fallback is a relative path, as is the script's in make_corpus, so the benchmark has to run
// from the directory that holds bench/.
std::string corpus_dir()
{
    const char *d = std::getenv("VT_TERMLOG_DIR");
    return d ? d : "build/bench/termlog";
}

// A file that can't be opened reads as an empty string.
std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

bool make_corpus()
{
    std::string cmd = "/usr/bin/python3 bench/termlog_corpus.py " + corpus_dir();
    return std::system(cmd.c_str()) == 0;
}

// raw is the inflated size the packet must give; z is its compressed bytes.
struct InPacket {
    size_t raw;
    std::string z;
};

void inflate_termlog_ours(benchmark::State &state)
{
    if (!make_corpus())
        return state.SkipWithError("bench/termlog_corpus.py failed");
    std::string z = read_file(corpus_dir() + "/termlog.z");
    std::vector<InPacket> packets;
    size_t raw_total = 0;
    // Each packet has an 8-byte header of two big-endian 32-bit numbers, inflated size then
    // compressed size. With 00 00 40 00 00 00 01 2C, raw is 16384, clen is 300 and the next header
    // is 308 bytes on. Fewer than 8 bytes left end the loop.
    for (size_t pos = 0; pos + 8 <= z.size();) {
        const unsigned char *u = reinterpret_cast<const unsigned char *>(z.data() + pos);
        size_t raw = (size_t(u[0]) << 24) | (size_t(u[1]) << 16) | (size_t(u[2]) << 8) | u[3];
        size_t clen = (size_t(u[4]) << 24) | (size_t(u[5]) << 16) | (size_t(u[6]) << 8) | u[7];
        packets.push_back({raw, z.substr(pos + 8, clen)});
        raw_total += raw;
        pos += 8 + clen;
    }
    for (auto _ : state) {
        // The packets form one stream whose later parts may refer back to earlier ones, so one
        // decompressor takes them in order and each round starts with a new one.
        ssh_decompressor *d = ssh_zlib.decompress_new();
        for (const InPacket &p : packets) {
            unsigned char *o = nullptr;
            size_t olen = 0;
            if (!ssh_zlib.decompress(d, reinterpret_cast<const unsigned char *>(p.z.data()), p.z.size(), &o, &olen) ||
                olen != p.raw) {
                ssh_zlib.decompress_free(d);
                return state.SkipWithError("inflate failed");
            }
            // The output block belongs to the caller, and freeing it is part of the measured time.
            mem_wipe_free(o, olen);
        }
        ssh_zlib.decompress_free(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw_total));
}
BENCHMARK(inflate_termlog_ours)->Name("inflate_termlog/ours")->Unit(benchmark::kMillisecond);

// Bytes out for the whole corpus in 16 KiB packets (lower is better).
void deflate_size_termlog_ours(benchmark::State &state)
{
    if (!make_corpus())
        return state.SkipWithError("bench/termlog_corpus.py failed");
    std::string txt = read_file(corpus_dir() + "/termlog.txt");
    size_t total = 0;
    for (auto _ : state) {
        // Reset each round, so the counter reports one pass over the corpus however often the loop
        // runs.
        total = 0;
        ssh_compressor *c = ssh_zlib.compress_new();
        for (size_t pos = 0; pos < txt.size(); pos += PACKET) {
            // The last packet takes what is left: 40000 bytes go as 16384, 16384 and 7232.
            size_t n = txt.size() - pos < PACKET ? txt.size() - pos : PACKET;
            unsigned char *o = nullptr;
            size_t olen = 0;
            ssh_zlib.compress(c, reinterpret_cast<const unsigned char *>(txt.data() + pos), n, &o, &olen, 0);
            total += olen;
            mem_wipe_free(o, olen);
        }
        ssh_zlib.compress_free(c);
    }
    state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(deflate_size_termlog_ours)->Name("deflate_size_termlog/ours")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
