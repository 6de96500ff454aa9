// Feeding a recording to a terminal and printing its screen: the core of termreplay, also
// used by the golden-file tests.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/terminal/term_fixture.h"

// Size and character set of the replaying terminal, and which optional sections follow the screen
// text.
struct TermReplayOptions {
    int cols = 80, rows = 24;
    bool attrs = false, answers = false;
    std::string codepage = "UTF-8";
};

// Makes any bytes printable on one line: ESC becomes \x1b and CR becomes \x0d. Backslashes are
// doubled so that a literal one cannot be mistaken for an escape. The loop variable is unsigned
// because a negative char would print as more than two hex digits.
inline std::string term_replay_escape(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// The visible screen, one line a row with trailing blanks trimmed; then the attribute map and
// the answers when asked for.
inline std::string term_replay(const std::string &bytes, const TermReplayOptions &opt)
{
    TermHarness h(opt.cols, opt.rows, opt.codepage.c_str(), 2000);
    h.win.max_cols = 1000;
    h.win.max_rows = 1000;
    const size_t chunk = 4096;
    // A cut may fall inside an escape sequence or a character; the terminal carries its parse
    // state over to the next piece. 10000 bytes go in as 4096, 4096 and 1808, with the clock moved
    // on after each so that timers run during the replay.
    for (size_t i = 0; i < bytes.size(); i += chunk) {
        h.feed(bytes.substr(i, chunk));
        h.platform.advance(25);
    }
    // Lets timers still pending fire before the screen is read.
    h.platform.advance(1000);
    std::string out;
    for (int y = 0; y < h.term->rows; y++)
        out += h.row(y) + "\n";
    if (opt.attrs) {
        out += "-- attributes --\n";
        std::map<std::string, char> codes;
        // Keeps the keys in order of first appearance, which the sorted map would lose.
        std::vector<std::string> legend;
        for (int y = 0; y < h.term->rows; y++) {
            TermLine *line = term_get_line(h.term, y, __LINE__);
            std::string row;
            for (int x = 0; x < h.term->cols && x < line->cols; x++) {
                const TermChar &c = line->cells[x];
                char key[64];
                // The two masked flags are left out, so cells that differ only in them share a
                // letter.
                snprintf(key, sizeof(key), "%08x", c.attr & ~(ATTR_WIDE | DISP_RUN_START));
                std::string k = key;
                if (c.truecolour.fg.enabled) {
                    snprintf(key, sizeof(key), " fg=%02x%02x%02x", c.truecolour.fg.r, c.truecolour.fg.g, c.truecolour.fg.b);
                    k += key;
                }
                if (c.truecolour.bg.enabled) {
                    snprintf(key, sizeof(key), " bg=%02x%02x%02x", c.truecolour.bg.r, c.truecolour.bg.g, c.truecolour.bg.b);
                    k += key;
                }
                // True colour lengthens the key, so a cell with it never matches here. The dots
                // are trimmed at the row's end.
                if (k == "00020500") {
                    row += '.';
                    continue;
                }
                auto it = codes.find(k);
                if (it == codes.end()) {
                    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
                    // sizeof counts the closing null, hence the - 1. After 62 distinct keys the
                    // rest share a question mark in the map, though each still gets its legend
                    // line.
                    char code = codes.size() < sizeof(alphabet) - 1 ? alphabet[codes.size()] : '?';
                    it = codes.emplace(k, code).first;
                    legend.push_back(std::string(1, code) + " " + k);
                }
                row += it->second;
            }
            while (!row.empty() && row.back() == '.')
                row.pop_back();
            out += row + "\n";
        }
        for (const std::string &l : legend)
            out += l + "\n";
    }
    if (opt.answers) {
        out += "-- answers --\n";
        out += term_replay_escape(h.answers()) + "\n";
    }
    return out;
}
