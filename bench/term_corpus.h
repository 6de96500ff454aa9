// The terminal benchmarks' text: plain ASCII words, UTF-8 words and SGR-heavy cells, each a
// chunk of about 1 MiB of 80-column lines ending in CR LF.
#pragma once

#include <cstdio>
#include <string>

// Builds deterministic text chunks: a linear congruential generator with a fixed seed picks words
// or colours, so repeated runs feed identical bytes. The choices use the upper bits, because the
// low bits of such a generator repeat after short periods. Whole lines are added until a chunk
// reaches 1 MiB, so it can be fed repeatedly without splitting a line or an escape sequence.
inline std::string make_plain()
{
    std::string s;
    const char *words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "terminal", "line"};
    unsigned n = 1;
    while (s.size() < (1u << 20)) {
        std::string line;
        // The longest word and its space take 9 columns, so a line stops at 78 at most and does
        // not wrap.
        while (line.size() < 70) {
            n = n * 1103515245u + 12345u;
            line += words[(n >> 16) % 10];
            line += ' ';
        }
        s += line + "\r\n";
    }
    return s;
}

inline std::string make_utf8()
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
            // A flat 6 per word gives ten words a line; ten of the widest, 6 columns and a space,
            // still take 70.
            w += 6;
        }
        s += line + "\r\n";
    }
    return s;
}

inline std::string make_sgr()
{
    std::string s;
    unsigned n = 3;
    while (s.size() < (1u << 20)) {
        for (int i = 0; i < 16; i++) {
            n = n * 1103515245u + 12345u;
            char buf[64];
            std::snprintf(buf, sizeof(buf), "\x1b[%u;38;5;%um%02u\x1b[0m ", 1 + (n >> 8) % 2, (n >> 16) % 256, i);
            s += buf;
        }
        s += "\r\n";
    }
    return s;
}
