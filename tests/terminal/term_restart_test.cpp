// A terminal shut and restarted over its settings is the terminal a new harness makes, whatever
// it went through before.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/terminal/term_fixture.h"

namespace {

// Every field of the terminal that holds no pointer, byte for byte, padding left out (copied
// structures carry whatever padding their source had).
std::string plain_fields(const Terminal *term)
{
    struct Span {
        size_t at, size;
    };
#define VT_SPAN(f) Span{offsetof(Terminal, f), sizeof(Terminal::f)}
    const Span pointers[] = {
        VT_SPAN(screen), VT_SPAN(alternate_screen), VT_SPAN(scrollback), VT_SPAN(tab_stops),
        VT_SPAN(pending_output), VT_SPAN(printer_queue), VT_SPAN(printer_job), VT_SPAN(window_title),
        VT_SPAN(icon_title), VT_SPAN(bell_times), VT_SPAN(win), VT_SPAN(ucsdata), VT_SPAN(ldisc),
        VT_SPAN(backend), VT_SPAN(logctx), VT_SPAN(platform), VT_SPAN(conf), VT_SPAN(userpass_state),
        VT_SPAN(disptext), VT_SPAN(bidi_ctx), VT_SPAN(bidi_from), VT_SPAN(bidi_to),
        VT_SPAN(bidi_src_cache), VT_SPAN(bidi_dst_cache), VT_SPAN(last_selected_text),
        VT_SPAN(last_selected_attr), VT_SPAN(last_selected_tc), VT_SPAN(paste_buffer),
        VT_SPAN(answerback),
    };
#undef VT_SPAN
    auto copy = std::make_unique<Terminal>();
    memcpy(static_cast<void *>(copy.get()), term, sizeof(*term));
    __builtin_clear_padding(copy.get());
    std::string bytes(reinterpret_cast<const char *>(copy.get()), sizeof(*term));
    for (const Span &s : pointers)
        bytes.replace(s.at, s.size, s.size, '\0');
    return bytes;
}

void put_line(std::string &out, const TermLine *line)
{
    char buf[96];
    snprintf(buf, sizeof(buf), "[%x %d %d %d]", line->line_attr, line->cols, line->trusted, line->free_combining);
    out += buf;
    for (int x = 0; x < line->cols; x++) {
        const TermChar &c = line->cells[x];
        const OptionalRgb &f = c.truecolour.fg, &b = c.truecolour.bg;
        snprintf(buf, sizeof(buf), " %x/%x/%d%d%d%d/%d%d%d%d/%d", c.chr, c.attr, f.enabled, f.r, f.g, f.b, b.enabled,
                 b.r, b.g, b.b, c.next_combining);
        out += buf;
    }
    out += "\n";
}

// All a test can see of the harness: the terminal's plain fields, every line it stores (screen,
// alternate screen, scrollback, display), what it allocated, and what the window, the printer,
// the back end and the seat were told.
std::string state_of(TermHarness &h)
{
    Terminal *term = h.term;
    std::string out = plain_fields(term);
    for (int y = -term_scrollback_count(term); y < term->rows; y++) {
        TermLine *line = term_get_line(term, y, __LINE__);
        put_line(out, line);
        line_release(line);
    }
    for (int y = 0; term->alternate_screen && y < count234(term->alternate_screen); y++)
        put_line(out, static_cast<TermLine *>(index234(term->alternate_screen, y)));
    for (int y = 0; y < term->disp_rows; y++)
        put_line(out, term->disptext[y]);
    out += std::string(reinterpret_cast<const char *>(term->tab_stops), static_cast<size_t>(term->tab_stops_len));
    out += std::string("|") + term->window_title + "|" + term->icon_title + "|";
    for (size_t i = 0; i < term->bell_times_len; i++)
        out += std::to_string(term->bell_times[i]) + ",";
    out += "|" + std::to_string(bufchain_size(&term->pending_output)) + "," +
           std::to_string(bufchain_size(&term->printer_queue)) + "," + std::to_string(term->printer_job != nullptr) +
           "," + std::to_string(term->userpass_state != nullptr) + "," + std::to_string(term->ldisc != nullptr) + "|";
    out += std::string(reinterpret_cast<const char *>(term->answerback->u), term->answerback->len) + "|";
    out += h.backend.sent + "|" + h.platform.printed + "|" + std::to_string(h.platform.jobs_opened) + "," +
           std::to_string(h.platform.jobs_closed) + "|" + h.seat.output + "|";
    const FakeWin &w = h.win;
    out += w.title + "|" + w.icon_title + "|";
    for (auto r : w.resize_requests)
        out += std::to_string(r.first) + "x" + std::to_string(r.second) + ",";
    for (int b : w.bells)
        out += "b" + std::to_string(b);
    for (bool m : w.raw_mouse)
        out += m ? "M" : "m";
    for (auto p : w.palette_sets)
        out += "p" + std::to_string(p.first) + "+" + std::to_string(p.second);
    for (size_t u : w.unthrottles)
        out += "u" + std::to_string(u);
    return out;
}

struct HostRun {
    int cols, rows, sblines;
    std::vector<std::string> pieces;  // fed one by one, the clock moved on 300 ms after each
};

// The states seen along a run: after start, after each piece, and once the timers have run.
std::vector<std::string> states_along(TermHarness &h, const HostRun &run)
{
    std::vector<std::string> states{state_of(h)};
    for (const std::string &p : run.pieces) {
        h.feed(p);
        states.push_back(state_of(h));
        h.platform.advance(300);
        states.push_back(state_of(h));
    }
    h.platform.advance(2000);
    states.push_back(state_of(h));
    return states;
}

TEST(TermRestart, RestartedHarnessMatchesANewOne)
{
    const std::string wide = "\xe4\xb8\x80";
    const std::vector<HostRun> runs = {
        {20, 6, 50, {"plain text\r\nand more", std::string(300, 'x') + "\r\n" + std::string(200, 'y')}},
        // Alternate screen with text, scroll region, origin mode, tab stops, saved cursor.
        {30, 8, 10, {"\x1b[?1049hALT\x1b[3;5r\x1b[?6h\x1b[2;4Hz\x1b H\x1b[5g\x1b[3g\x1b" "7", "\x1b[?1049l\x1b[?47h"}},
        // Modes a reset leaves: mouse, bracketed paste, keypad, cursor keys, insert, wrap, VT52.
        {40, 10, 0, {"\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b=\x1b[?1h\x1b[4h\x1b[?7l\x1b[?25l", "\x1b[?2l\x1b" "A"}},
        // Titles, palette, colours, attributes, true colour, line drawing and SCO sets.
        {25, 5, 20, {"\x1b]0;a title\a\x1b]1;icon\a\x1b]4;1;rgb:12/34/56\a\x1b]4;1;?\a",
                     "\x1b[1;4;5;7;38;2;1;2;3;48;5;200mx\x1b(0lqk\x1b[11my\x1b)0\x0e" "a"}},
        // Bells, answers, reports, a resize request, 132 columns, a printer job left open.
        {80, 24, 100, {"\a\a\a\a\a\x05\x1b[c\x1b[>c\x1b[6n\x1b[5n\x1b[21t\x1b[8;10;30t", "\x1b[?3h\x1b[5iprinted"}},
        // Wide and combining characters, double-size lines, a UTF-8 sequence and an escape left open.
        {10, 3, 5, {wide + wide + "e\xcc\x81\x1b#6dbl\x1b#3", "\xe4\xb8", "\x1b[12;"}},
        // A full reset and a screen alignment test.
        {15, 4, 8, {"\x1b#8\x1b[2J", "junk\x1b" "c", "\x1b[?5h"}},
        {1, 1, 0, {"a\r\nb\x1b[?1049h"}},
    };
    Conf *conf = term_test_conf();
    for (size_t i = 0; i < runs.size(); i++) {
        const HostRun &run = runs[i], &before = runs[(i + 3) % runs.size()];
        fake_clock_ms = 1000;
        std::vector<std::string> fresh;
        {
            TermHarness h(conf, run.cols, run.rows, run.sblines);
            fresh = states_along(h, run);
        }
        fake_clock_ms = 1000;
        TermHarness h(conf, before.cols, before.rows, before.sblines);
        states_along(h, before);
        h.park();
        fake_clock_ms = 1000;
        h.renew(run.cols, run.rows, run.sblines);
        std::vector<std::string> restarted = states_along(h, run);
        ASSERT_EQ(fresh.size(), restarted.size());
        for (size_t k = 0; k < fresh.size(); k++)
            ASSERT_TRUE(fresh[k] == restarted[k]) << "run " << i << ", state " << k;
    }
    conf_destroy(conf);
}

// Shutting and restarting changes nothing the terminal read from the settings store when it was
// made, nor what reconfiguration gave it later.
TEST(TermRestart, RestartKeepsTheSettingsTables)
{
    Conf *conf = term_test_conf();
    conf_set_int_int(conf, CONF_Wordness, '-', 2);
    conf_set_int_int(conf, CONF_Colour, 0, 17);
    TermHarness h(conf, 20, 4, 10);
    Conf *next = conf_copy(conf);
    conf_set_int_int(next, CONF_Wordness, '.', 2);
    conf_set_int_int(next, CONF_Colour, 1, 99);
    term_reconfig(h.term, next);
    h.feed("\x1b]4;256;rgb:00/00/00\a");
    h.park();
    h.renew(20, 4, 10);
    EXPECT_EQ(h.term->wordness[static_cast<unsigned char>('-')], 2);
    EXPECT_EQ(h.term->wordness[static_cast<unsigned char>('.')], 2);
    EXPECT_EQ(h.term->palette_entries[256].r, 17);
    EXPECT_EQ(h.term->palette_entries[256].g, 99);
    conf_destroy(next);
    conf_destroy(conf);
}

}  // namespace
