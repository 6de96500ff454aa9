// term_data throughput with no window attached: plain ASCII, UTF-8 text and SGR-heavy output,
// each 100 MB per iteration. The references feed the same bytes to another terminal library
// (bench/refs/vterm).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/term_corpus.h"
#include "tests/terminal/fake_backend.cpp"
#include "tests/terminal/term_fixture.h"

namespace {

constexpr size_t TOTAL = 100u << 20;

struct Bare {
    Conf *conf;
    UnicodeData ucs{};
    Terminal *term;
    Bare()
    {
        conf = term_test_conf();
        CharsetSettings cs{"UTF-8", FONT_VT_UNICODE};
        charset_state_init(&cs, &ucs);
        term = term_new(conf, &ucs, nullptr);
        term->current_trust = false;
        term_size(term, 24, 80, 2000);
    }
    ~Bare()
    {
        term_free(term);
        conf_destroy(conf);
    }
};

void feed(benchmark::State &state, const std::string &chunk)
{
    Bare b;
    for (auto _ : state) {
        for (size_t done = 0; done < TOTAL; done += chunk.size())
            term_data(b.term, chunk.data(), chunk.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
    // Scrollback cost of the text just fed.
    size_t bytes = 0;
    int n = count234(b.term->scrollback);
    for (int i = 0; i < n; i++)
        bytes += 8 + compressed_line_size(static_cast<CompressedLine *>(index234(b.term->scrollback, i)));
    state.counters["scrollback_bytes_per_line"] = n ? static_cast<double>(bytes) / n : 0;
}

void plain_ours(benchmark::State &s) { feed(s, make_plain()); }
void utf8_ours(benchmark::State &s) { feed(s, make_utf8()); }
void sgr_ours(benchmark::State &s) { feed(s, make_sgr()); }

BENCHMARK(plain_ours)->Name("term_data_plain/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(utf8_ours)->Name("term_data_utf8/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(sgr_ours)->Name("term_data_sgr/ours")->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
