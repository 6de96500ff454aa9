// term_data throughput with no window attached: plain ASCII, UTF-8 text and SGR-heavy output,
// each 100 MB per iteration, beside a copy of the same bytes as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "tests/terminal/fake_backend.cpp"
#include "tests/terminal/term_fixture.h"

namespace {

constexpr size_t TOTAL = 100u << 20;

std::string make_plain()
{
    std::string s;
    const char *words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "terminal", "line"};
    unsigned n = 1;
    while (s.size() < (1u << 20)) {
        std::string line;
        while (line.size() < 70) {
            n = n * 1103515245u + 12345u;
            line += words[(n >> 16) % 10];
            line += ' ';
        }
        s += line + "\r\n";
    }
    return s;
}

std::string make_utf8()
{
    std::string s;
    const char *words[] = {"caf\xc3\xa9", "\xce\xb1\xce\xb2\xce\xb3", "\xd0\xbf\xd1\x80\xd0\xb8", "\xe4\xb8\xad\xe6\x96\x87",
                           "na\xc3\xafve", "\xe2\x82\xac" "5", "stra\xc3\x9f" "e", "\xf0\x9f\x98\x80"};
    unsigned n = 7;
    while (s.size() < (1u << 20)) {
        std::string line;
        int w = 0;
        while (w < 60) {
            n = n * 1103515245u + 12345u;
            line += words[(n >> 16) % 8];
            line += ' ';
            w += 6;
        }
        s += line + "\r\n";
    }
    return s;
}

std::string make_sgr()
{
    std::string s;
    unsigned n = 3;
    while (s.size() < (1u << 20)) {
        for (int i = 0; i < 16; i++) {
            n = n * 1103515245u + 12345u;
            char buf[64];
            snprintf(buf, sizeof(buf), "\x1b[%u;38;5;%um%02u\x1b[0m ", 1 + (n >> 8) % 2, (n >> 16) % 256, i);
            s += buf;
        }
        s += "\r\n";
    }
    return s;
}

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

void copy_ref(benchmark::State &state, const std::string &chunk)
{
    std::string dst(chunk.size(), 0);
    for (auto _ : state) {
        for (size_t done = 0; done < TOTAL; done += chunk.size()) {
            memcpy(dst.data(), chunk.data(), chunk.size());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
    state.SetLabel("memcpy of the same bytes");
}

void plain_ours(benchmark::State &s) { feed(s, make_plain()); }
void plain_ref(benchmark::State &s) { copy_ref(s, make_plain()); }
void utf8_ours(benchmark::State &s) { feed(s, make_utf8()); }
void utf8_ref(benchmark::State &s) { copy_ref(s, make_utf8()); }
void sgr_ours(benchmark::State &s) { feed(s, make_sgr()); }
void sgr_ref(benchmark::State &s) { copy_ref(s, make_sgr()); }

BENCHMARK(plain_ours)->Name("term_data_plain/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(plain_ref)->Name("term_data_plain/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(utf8_ours)->Name("term_data_utf8/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(utf8_ref)->Name("term_data_utf8/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(sgr_ours)->Name("term_data_sgr/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(sgr_ref)->Name("term_data_sgr/ref")->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
