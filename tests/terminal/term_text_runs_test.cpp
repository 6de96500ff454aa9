// Printable text is written a run at a time unless something watches single characters; an
// attached log is one such watcher. Two terminals fed the same random output, one with a log
// attached, must end with the same cells, scrollback and cursor.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "tests/terminal/term_fixture.h"
#include "utils/logpolicy.h"
#include "utils/conf.h"

namespace {

// A log context that writes nothing, on a terminal that believes it logs printable output.
struct NullLog {
    LogPolicy policy{};
    ConfPtr conf{conf_new()};
    LogContext *log;
    NullLog()
    {
        conf_set_int(conf.get(), CONF_LogType, LGTYP_NONE);
        log = log_new(&policy, conf.get());
    }
    ~NullLog() { log_free(log); }
};

std::string random_output(std::mt19937 &rng, size_t len)
{
    static const char *const pieces[] = {
        "\r", "\n", "\r\n", "\b", "\t", "\x1b[4h", "\x1b[4l", "\x1b[?7l", "\x1b[?7h", "\x1b#6", "\x1b#5",
        "\x1b[1;31m", "\x1b[0m", "\x1b[38;2;1;2;3m", "\x1b[44m", "\x1b[K", "\x1b[1K", "\x1b[2J", "\x1b[3;70H",
        "\x1b[H", "\x1b[5;20r", "\x1b[r", "\x1b[?1049h", "\x1b[?1049l", "\x1b(0", "\x1b(B", "\x1b%@", "\x1b%G",
        "\x0e", "\x0f", "\x1b[2P", "\x1b[3@", "\x1b[L", "\x1bM", "\xc3\xa9", "\xe4\xb8\xad", "e\xcc\x81",
        "\xcc\x81", "\xff", "\xe2\x82", "\x7f", "\x1b[?2l", "\x1b<", "\xe2\x80\xa8", "\xc2\x9b", "\xef\xbb\xbf",
        "\xce\xb1\xce\xb2", "\xf0\x9f\x98\x80",
        // surrogates, overlong forms, beyond U+10FFFF, the non-characters, U+2029, a four-byte
        // character one cell wide, East Asian ambiguous characters, box drawing
        "\xed\xa0\x80", "\xc0\x80", "\xc1\xbf", "\xe0\x80\xaf", "\xf0\x80\x80\x80", "\xf4\x90\x80\x80",
        "\xef\xbf\xbe", "\xef\xbf\xbf", "\xe2\x80\xa9", "\xf0\x90\x80\x80", "\xc2\xa1\xc2\xa7",
        "\xe2\x94\x80\xe2\x94\x82", "\xc2\xa0", "\xf5\x80\x80\x80"};
    std::string s;
    while (s.size() < len) {
        unsigned r = rng() % 12;
        if (r == 10) {
            // Cursor moves anywhere near the top left, where wide characters have been.
            s += "\x1b[" + std::to_string(1 + rng() % 6) + ";" + std::to_string(1 + rng() % 12) + "H";
        } else if (r == 11) {
            for (unsigned n = 1 + rng() % 6; n; n--)
                s += rng() % 2 ? "\xe4\xb8\xad" : "\xcc\x81";
        } else if (r < 6) {
            int n = 1 + static_cast<int>(rng() % (rng() % 2 ? 4 : 120));
            for (int i = 0; i < n; i++)
                s += static_cast<char>(rng() % 8 ? 0x20 + rng() % 95 : "aaab  "[rng() % 6]);
        } else {
            s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        }
    }
    return s;
}

std::vector<std::string> cells_of(Terminal *term)
{
    std::vector<std::string> rows;
    for (int y = -term_scrollback_count(term); y < term->rows; y++) {
        TermLine *line = term_get_line(term, y, __LINE__);
        CompressedLine *cl = line_compress(line);
        rows.emplace_back(reinterpret_cast<const char *>(compressed_line_bytes(cl)), compressed_line_size(cl));
        compressed_line_free(cl);
        line_release(line);
    }
    return rows;
}

}  // namespace

TEST(TermTextRuns, SameCellsWithAndWithoutWatcher)
{
    for (int seed = 1; seed <= 24; seed++) {
        std::mt19937 rng(static_cast<unsigned>(seed));
        const char *cp = seed % 3 ? "UTF-8" : "ISO-8859-1:1998 (Latin-1, West Europe)";
        int cols = 1 + static_cast<int>(rng() % 100), rows = 1 + static_cast<int>(rng() % 30);
        TermHarness fast(cols, rows, cp, 50), slow(cols, rows, cp, 50);
        NullLog log;
        fast.term->cjk_ambig_wide = slow.term->cjk_ambig_wide = seed % 4 == 0;
        term_set_log(slow.term, log_term_link(log.log));
        slow.term->logtype = LGTYP_ASCII;
        for (int round = 0; round < 30; round++) {
            bool trust = rng() % 4 == 0;
            fast.term->current_trust = slow.term->current_trust = trust;
            std::string out = random_output(rng, 200 + rng() % 600);
            size_t i = 0;
            while (i < out.size()) {
                size_t n = 1 + rng() % 300;
                if (n > out.size() - i)
                    n = out.size() - i;
                fast.feed(out.substr(i, n));
                slow.feed(out.substr(i, n));
                i += n;
            }
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            ASSERT_EQ(cells_of(fast.term), cells_of(slow.term));
            ASSERT_EQ(fast.term->curs.x, slow.term->curs.x);
            ASSERT_EQ(fast.term->curs.y, slow.term->curs.y);
            ASSERT_EQ(fast.term->wrap_pending, slow.term->wrap_pending);
            ASSERT_EQ(fast.term->last_graphic_char, slow.term->last_graphic_char);
        }
    }
}
