// Host output of any shape must never stop the terminal: random bytes fed in random pieces to
// terminals of random sizes, with window resizes and timer ticks mixed in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/terminal/fake_backend.cpp"
#include "tests/terminal/term_fixture.h"

// Reads every cell of a row (negative rows reach the scrollback) and follows its combining
// chains, as term_row_text does, without building its text or mapping the characters. Its own
// branches and comparisons are the harness's, not the terminal's: not traced, they cost nothing
// per cell.
__attribute__((no_sanitize("coverage"))) static void read_row(Terminal *term, int row)
{
    TermLine *line = term_get_line(term, row, __LINE__);
    int n = line->cols < term->cols ? line->cols : term->cols;
    unsigned sum = 0;
    for (int x = 0; x < n; x++) {
        const TermChar *c = &line->cells[x];
        for (sum += c->chr + c->attr; c->next_combining; sum += c->chr)
            c += c->next_combining;
    }
    line_release(line);
    static volatile unsigned sink;
    sink = sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    int cols = 1 + data[0] % 140, rows = 1 + data[1] % 60;
    // A harness for each code page is made once (building the settings and the terminal for each
    // input cost more than the input) and renewed for every input, which leaves it as a new one;
    // parked after the input, it holds nothing of it. The clock starts at the same time each input.
    static TermHarness *harness[2] = {nullptr, nullptr};
    TermHarness *&hp = harness[data[2] & 1];
    fake_clock_ms = 1000;
    if (!hp) {
        Conf *conf = term_test_conf();
        conf_set_str(conf, CONF_LineCodePage,
                     data[2] & 1 ? "UTF-8" : "ISO-8859-1:1998 (Latin-1, West Europe)");
        hp = new TermHarness(conf, cols, rows, data[2] >> 3);
    } else {
        hp->renew(cols, rows, data[2] >> 3);
    }
    TermHarness &h = *hp;
    h.win.max_cols = 300;
    h.win.max_rows = 120;
    size_t i = 3;
    while (i < size) {
        uint8_t op = data[i++];
        if (op < 8 && i + 1 < size) {
            term_size(h.term, 1 + data[i] % 150, 1 + data[i + 1] % 70, data[i] % 50);
            i += 2;
        } else if (op < 12) {
            h.platform.advance(op * 40u);
        } else {
            size_t n = op & 0x3F;
            if (n > size - i)
                n = size - i;
            term_data(h.term, data + i, n);
            h.platform.run_callbacks();
            i += n;
        }
    }
    h.platform.advance(200);
    for (int y = -term_scrollback_count(h.term); y < h.term->rows; y++)
        read_row(h.term, y);
    h.park();
    return 0;
}
