// Buffers of the core: strbuf appends and bufchain throughput, each beside its reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils/bufchain.h"
#include "utils/strbuf.h"

namespace {

constexpr size_t APPEND_BYTES = 1 << 20;

// Each round starts from an empty buffer, so the cost of growing it is measured along with the
// appends; the std::string version does the same.
void strbuf_append_ours(benchmark::State &state)
{
    for (auto _ : state) {
        strbuf *b = strbuf_new();
        for (size_t i = 0; i < APPEND_BYTES; i++)
            put_byte(b, static_cast<unsigned char>(i));
        benchmark::DoNotOptimize(b->u);
        strbuf_free(b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * APPEND_BYTES));
}
BENCHMARK(strbuf_append_ours)->Name("strbuf_append/ours");

void strbuf_append_ref(benchmark::State &state)
{
    for (auto _ : state) {
        std::string s;
        for (size_t i = 0; i < APPEND_BYTES; i++)
            s.push_back(static_cast<char>(i));
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * APPEND_BYTES));
    state.SetLabel("std::string::push_back");
}
BENCHMARK(strbuf_append_ref)->Name("strbuf_append/ref");

constexpr size_t CHUNK = 16 * 1024;
constexpr int CHUNKS_QUEUED = 16;

// The chain is filled with 16 chunks before timing, so its length swings between 16 and 17 and the
// consumer takes a chunk added 16 rounds earlier, not the one just written.
void bufchain_16k_ours(benchmark::State &state)
{
    std::vector<unsigned char> in(CHUNK, 0x5A), out(CHUNK);
    bufchain ch;
    bufchain_init_empty(&ch);
    for (int i = 0; i < CHUNKS_QUEUED; i++)
        bufchain_add(&ch, in.data(), CHUNK);
    for (auto _ : state) {
        // Producer adds one chunk, consumer takes one: the data goes in and comes out once.
        bufchain_add(&ch, in.data(), CHUNK);
        bufchain_fetch_consume(&ch, out.data(), CHUNK);
        benchmark::DoNotOptimize(out.data());
    }
    bufchain_clear(&ch);
    // Counted once per round, though each chunk is copied in and out.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK));
}
BENCHMARK(bufchain_16k_ours)->Name("bufchain_16k/ours");

void bufchain_16k_ref(benchmark::State &state)
{
    // The same two copies of each chunk, done with memcpy into a ring of buffers.
    std::vector<unsigned char> in(CHUNK, 0x5A), out(CHUNK);
    // One slot more than the queued chunks, to match the chain's peak of 17.
    std::vector<std::vector<unsigned char>> ring(CHUNKS_QUEUED + 1, std::vector<unsigned char>(CHUNK));
    size_t head = 0;
    for (auto _ : state) {
        std::memcpy(ring[head].data(), in.data(), CHUNK);
        // Stepping before the read lands on the oldest slot: counting from 0, round 20 writes slot
        // 3 and reads slot 4, last written in round 4.
        head = (head + 1) % ring.size();
        std::memcpy(out.data(), ring[head].data(), CHUNK);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume the ring is read elsewhere, so it can't drop the copies into
        // it.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK));
    state.SetLabel("memcpy");
}
BENCHMARK(bufchain_16k_ref)->Name("bufchain_16k/ref");

}  // namespace

BENCHMARK_MAIN();
