// A 200x60 window over 10 000 lines of scrollback: a full repaint (every cell drawn again, the
// view in the scrollback) and a copy of the whole scrollback, each beside a plain copy of the
// same number of cells or text units as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/terminal/fake_backend.cpp"
#include "tests/terminal/term_fixture.h"

namespace {

// Measures two terminal operations against memcpy baselines of equal size. A terminal is filled
// with coloured text and attached to a stub window that draws nothing and records only how much it
// was handed. The repaint pair reports cells per second, the copy pair bytes per second. The copy
// baseline first runs one real copy to learn how many UTF-16 units to move.
constexpr int COLS = 200, ROWS = 60, LINES = 10000;

struct CountingWin {
    // Must stay the first member: the callbacks receive a TermWin pointer and cast it straight
    // back to the enclosing CountingWin.
    TermWin win;
    size_t units = 0;
    size_t clip_len = 0;
    static CountingWin *of(TermWin *w) { return reinterpret_cast<CountingWin *>(w); }
    static const TermWinVtable *vtable()
    {
        // Built once, on the first call, and shared by all instances. Entries not assigned in the
        // lambda stay null because of the value initialisation.
        static TermWinVtable vt = [] {
            TermWinVtable v{};
            v.begin_draw = [](TermWin *) { return true; };
            v.draw_text = [](TermWin *w, int, int, const char16_t *, int len, unsigned long, int, CellTrueColour) {
                of(w)->units += static_cast<size_t>(len);
            };
            v.clip_write = [](TermWin *w, int, const char16_t *, const int *, const CellTrueColour *, int len,
                              bool) { of(w)->clip_len = static_cast<size_t>(len); };
            return v;
        }();
        return &vt;
    }
};

// The terminal keeps a pointer to cw.win inside this same object, so a copied or moved Filled
// would still refer to the old one.
struct Filled {
    TermHarness h{COLS, ROWS, "UTF-8", LINES + 10};
    CountingWin cw{{CountingWin::vtable()}};
    Filled()
    {
        h.term->win = &cw.win;
        std::string data;
        // 10060 lines, each ending in a line feed, leave 59 and the empty cursor line on the
        // screen and push 10001 into the scrollback, within the 10010 asked for.
        for (int i = 0; i < LINES + ROWS; i++) {
            std::string line = "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + ": ";
            while (line.size() < COLS - 20)
                line += i % 3 ? "some words of text " : "\x1b[1mbold\x1b[22m and plain ";
            // The cut counts bytes, escape sequences included, so at most 190 of the 200 columns
            // are used and no line wraps. The closing reset keeps colour and bold from reaching
            // the next line.
            data += line.substr(0, COLS - 10) + "\x1b[m\r\n";
        }
        h.feed(data);
        h.platform.advance(100);
    }
};

void full_repaint(benchmark::State &state)
{
    Filled f;
    term_scroll(f.h.term, 1, 0);  // the view at the top of the scrollback
    term_update(f.h.term);
    for (auto _ : state) {
        // Without the invalidation, later iterations would find an unchanged screen and have
        // little to redraw.
        term_invalidate(f.h.term);
        term_update(f.h.term);
        f.h.platform.run_callbacks();
    }
    state.SetItemsProcessed(state.iterations() * COLS * ROWS);
    benchmark::DoNotOptimize(f.cw.units);
}

void full_repaint_ref(benchmark::State &state)
{
    std::vector<TermChar> src(COLS * ROWS, TermChar{'x', ATTR_DEFAULT, {}, 0}), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(TermChar));
        // Makes the compiler assume the copied memory is read, so that it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * COLS * ROWS);
    state.SetLabel("memcpy of the window's cells");
}

void copy_all(benchmark::State &state)
{
    Filled f;
    int clip = CLIP_SYSTEM;
    for (auto _ : state)
        term_copy_all(f.h.term, &clip, 1);
    // clip_len holds the length of the last copy. The text does not change between iterations, so
    // it stands for each of them; the factor 2 turns UTF-16 units into bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.cw.clip_len * 2));
}

void copy_all_ref(benchmark::State &state)
{
    Filled f;
    int clip = CLIP_SYSTEM;
    term_copy_all(f.h.term, &clip, 1);
    std::vector<char16_t> src(f.cw.clip_len, u'x'), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size() * 2));
    state.SetLabel("memcpy of the copied text");
}

}  // namespace

BENCHMARK(full_repaint)->Name("term_full_repaint/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(full_repaint_ref)->Name("term_full_repaint/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(copy_all)->Name("term_copy_all/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(copy_all_ref)->Name("term_copy_all/ref")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
