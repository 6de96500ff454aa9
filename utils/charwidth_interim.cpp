/*
 * Finds how many terminal columns a code point takes by scanning small tables of inclusive ranges.
 * The plain lookup settles NUL and the controls before it looks at the zero-width and wide tables.
 * The CJK lookup tries the ambiguous table first and hands everything that misses to the plain
 * one.
 */
#include "utils/charwidth_interim.h"

namespace {

struct Range {
    unsigned lo, hi;
};

bool in(const Range *r, int n, unsigned c)
{
    for (int i = 0; i < n; i++)
        if (c >= r[i].lo && c <= r[i].hi)
            return true;
    return false;
}

const Range zero_width[] = {{0x300, 0x36F}, {0x1160, 0x11FF}, {0x200B, 0x200F}, {0xFE00, 0xFE0F}};
const Range wide[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
};
const Range ambiguous[] = {
    {0xA1, 0xA1},     {0xA4, 0xA4},     {0xA7, 0xA8},     {0xB0, 0xB4},   {0x300, 0x36F},
    {0x391, 0x3C9},   {0x401, 0x451},   {0x2010, 0x2027}, {0x2030, 0x203B}, {0x2460, 0x24FF},
    {0x2500, 0x257F}, {0x25A0, 0x25FF}, {0xE000, 0xF8FF},
};

}  // namespace

int interim_char_width(unsigned c)
{
    // NUL needs its own test first, or the control test below would give it -1.
    if (c == 0)
        return 0;
    if (c < 32 || (c >= 127 && c < 160))
        return -1;
    if (in(zero_width, sizeof zero_width / sizeof *zero_width, c))
        return 0;
    if (in(wide, sizeof wide / sizeof *wide, c))
        return 2;
    return 1;
}

int interim_char_width_cjk(unsigned c)
{
    // 0xA1 is the lowest entry in the table, so ASCII and the controls skip the scan.
    if (c >= 0xA1 && c <= 0x10FFFD && in(ambiguous, sizeof ambiguous / sizeof *ambiguous, c))
        return 2;
    return interim_char_width(c);
}
