// Rich text of a copy: header, colour table of the palette indices and true colours in use, and
// the text with colour, bold and underline words and code-page escapes.
#include "windows/clip_rtf.h"

#include <cstdint>
#include <cstdlib>

#include "terminal/terminal.h"
#include "utils/charset.h"
#include "utils/codepage_system.h"
#include "utils/memory.h"
#include "utils/tree234.h"

namespace {

struct RtfColour {
    uint32_t colorref;
    int number;
};

// Orders by colour alone, so a search key needs no number and one colour has one entry in the
// tree.
int rtf_colour_compare(void *av, void *bv)
{
    const RtfColour *a = static_cast<const RtfColour *>(av);
    const RtfColour *b = static_cast<const RtfColour *>(bv);
    return a->colorref < b->colorref ? -1 : a->colorref > b->colorref ? 1 : 0;
}

// Red lies in the low byte: r 0x12, g 0x34, b 0x56 give 0x563412.
uint32_t colorref_of(const OptionalRgb &c)
{
    return c.r | (static_cast<uint32_t>(c.g) << 8) | (static_cast<uint32_t>(c.b) << 16);
}

// Maps 0-7 to 8-15 and moves an index from 256 up to its neighbour, 256 to 257; 8-255 stay. The
// result can pass the palette's end, so callers check it before indexing.
int brighten(int index)
{
    if (index < 8)
        return index + 8;
    if (index >= 256)
        return index + 1;
    return index;
}

// The bytes of one unit in the code page.
size_t unit_bytes(int codepage, char16_t u)
{
    // A unit that cannot be converted counts as one byte, so the walk in rtf_build still moves
    // forward.
    char out[16];
    size_t written = 0;
    if (cpsys_wide_to_mb(codepage, &u, 1, nullptr, out, sizeof(out), &written) != CpsysResult::Ok)
        return 1;
    return written ? written : 1;
}

// Braces and backslash are RTF syntax and get a backslash; bytes outside printable ASCII become
// hex escapes, 0xE9 as \'e9.
void put_rtf_byte(strbuf *buf, unsigned char b)
{
    if (b == '\\' || b == '{' || b == '}') {
        put_byte(buf, '\\');
        put_byte(buf, b);
    } else if (b == '\r' || b == '\n') {
        put_fmt(buf, "\\par\r\n");
    } else if (b >= 0x20 && b <= 0x7E) {
        put_byte(buf, b);
    } else {
        put_fmt(buf, "\\'%02x", b);
    }
}

}  // namespace

// Guesses a capacity from the code page's longest character and doubles it while the conversion
// reports neither success nor failure. A failed conversion gives an empty buffer, not null.
strbuf *rtf_ansi_form(int codepage, const char16_t *text, int len)
{
    strbuf *out = strbuf_new();
    if (len <= 0)
        return out;
    int per = cpsys_max_char_size(codepage);
    if (per < 1)
        per = 1;
    size_t cap = static_cast<size_t>(len) * static_cast<size_t>(per) + 16;
    for (;;) {
        char *space = static_cast<char *>(strbuf_append_space(out, cap));
        size_t written = 0;
        CpsysResult r = cpsys_wide_to_mb(codepage, text, static_cast<size_t>(len), nullptr, space,
                                         cap, &written);
        if (r == CpsysResult::Ok) {
            strbuf_truncate(out, written);
            return out;
        }
        strbuf_truncate(out, 0);
        if (r == CpsysResult::Failed)
            return out;
        cap *= 2;
    }
}

strbuf *rtf_build(const RtfCopySettings *s, const char16_t *text, const int *attrs,
                  const CellTrueColour *tcs, int len)
{
    strbuf *rtf = strbuf_new();
    // Sizes count half-points and are never negative.
    int height = s->font_height < 0 ? -s->font_height : s->font_height;
    put_fmt(rtf, "{\\rtf1\\ansi\\deff0{\\fonttbl\\f0\\fmodern %s;}\\f0\\fs%d", s->font_name ? s->font_name : "",
            height * 2);

    char16_t cp_table[256];
    codepage_fill_table(s->ansi_codepage, cp_table, 0);

    int numbers[TERM_PALETTE];
    for (int i = 0; i < TERM_PALETTE; i++)
        numbers[i] = 0;
    tree234 *colours = nullptr;
    if (attrs) {
        int used[TERM_PALETTE] = {0};
        colours = create234(rtf_colour_compare);
        // The first pass finds the colours in use, because the table has to precede the text. It
        // applies reverse, bold and blink in the same order as the second pass, so that the
        // indices looked up there have numbers. The last unit, the NUL, is left out.
        for (int i = 0; i + 1 < len; i++) {
            int a = attrs[i];
            int fg = a & ATTR_FGMASK, bg = (a >> ATTR_BGSHIFT) & ATTR_FGMASK;
            if (a & ATTR_REVERSE) {
                int t = fg;
                fg = bg;
                bg = t;
            }
            if (s->bold_colours && (a & ATTR_BOLD))
                fg = brighten(fg);
            if (a & ATTR_BLINK)
                bg = brighten(bg);
            if (fg < TERM_PALETTE)
                used[fg]++;
            if (bg < TERM_PALETTE)
                used[bg]++;
            if (tcs) {
                const OptionalRgb *both[2] = {&tcs[i].fg, &tcs[i].bg};
                for (const OptionalRgb *c : both) {
                    if (!c->enabled)
                        continue;
                    RtfColour *e = mem_new_array<RtfColour>(1);
                    e->colorref = colorref_of(*c);
                    e->number = 0;
                    // add234 returns the equal entry already present, in which case the new one is
                    // not in the tree and is freed.
                    if (add234(colours, e) != e)
                        mem_free(e);
                }
            }
        }
        // Numbering starts at 1 because the table opens with an empty entry, number 0, for the
        // automatic colour. Palette indices 1 and 7 and one true colour get 1, 2 and 3; the loops
        // below must write the entries in this same order.
        int next = 1;
        for (int i = 0; i < TERM_PALETTE; i++)
            if (used[i])
                numbers[i] = next++;
        for (int i = 0; RtfColour *e = static_cast<RtfColour *>(index234(colours, i)); i++)
            e->number = next++;

        put_fmt(rtf, "{\\colortbl ;");
        for (int i = 0; i < TERM_PALETTE; i++)
            if (used[i])
                put_fmt(rtf, "\\red%d\\green%d\\blue%d;", s->palette[i].r, s->palette[i].g,
                        s->palette[i].b);
        for (int i = 0; RtfColour *e = static_cast<RtfColour *>(index234(colours, i)); i++)
            put_fmt(rtf, "\\red%d\\green%d\\blue%d;", static_cast<int>(e->colorref & 0xFF),
                    static_cast<int>((e->colorref >> 8) & 0xFF), static_cast<int>((e->colorref >> 16) & 0xFF));
        put_fmt(rtf, "}");
    }

    // 0, the automatic colour, answers for -1 and for what has no entry. has_tc is set only under
    // attrs, where the tree exists.
    auto colour_number = [&](int index, bool has_tc, uint32_t tc) {
        if (has_tc) {
            RtfColour key{tc, 0};
            RtfColour *e = static_cast<RtfColour *>(find234(colours, &key, nullptr));
            return e ? e->number : 0;
        }
        return index >= 0 && index < TERM_PALETTE ? numbers[index] : 0;
    };

    StrbufPtr ansi(rtf_ansi_form(s->ansi_codepage, text, len));
    const unsigned char *bytes = ansi->u;
    size_t nbytes = ansi->len;
    size_t bi = 0;
    int ui = 0;
    int last_fg = -1, last_bg = -1;
    bool last_fg_tc = false, last_bg_tc = false;
    uint32_t last_fg_rgb = 0, last_bg_rgb = 0;
    bool last_bold = false, last_ul = false;
    // bi counts bytes and ui counts units; the two advance in step, and the first NUL in either
    // ends the walk.
    while (bi < nbytes && ui < len && bytes[bi] != 0 && text[ui] != 0) {
        // Skipping the CR of a CRLF pair leaves only the LF to write a \par, so one line break
        // does not become two.
        if (bytes[bi] == '\r' && bi + 1 < nbytes && bytes[bi + 1] == '\n') {
            bi++;
            ui++;
            if (ui >= len)
                break;
        }
        if (attrs) {
            int a = attrs[ui];
            int fg = a & ATTR_FGMASK, bg = (a >> ATTR_BGSHIFT) & ATTR_FGMASK;
            bool fg_tc = false, bg_tc = false;
            uint32_t fg_rgb = 0, bg_rgb = 0;
            if (tcs && tcs[ui].fg.enabled) {
                fg_tc = true;
                fg_rgb = colorref_of(tcs[ui].fg);
                // -1 marks the index as overridden, which keeps brighten away from a true colour,
                // also after the swap for reverse.
                fg = -1;
            }
            if (tcs && tcs[ui].bg.enabled) {
                bg_tc = true;
                bg_rgb = colorref_of(tcs[ui].bg);
                bg = -1;
            }
            bool reversed = (a & ATTR_REVERSE) != 0;
            if (reversed) {
                int ti = fg; fg = bg; bg = ti;
                bool tb = fg_tc; fg_tc = bg_tc; bg_tc = tb;
                uint32_t tr = fg_rgb; fg_rgb = bg_rgb; bg_rgb = tr;
            }
            if (s->bold_colours && (a & ATTR_BOLD) && fg != -1)
                fg = brighten(fg);
            if ((a & ATTR_BLINK) && bg != -1)
                bg = brighten(bg);
            bool bold = s->bold_mode != 0 && (a & ATTR_BOLD);
            bool ul = (a & ATTR_UNDER) != 0;
            // Indices from 256 up are left to the reader's automatic colour. When reversed they
            // keep their table entries, since a swapped default has to be spelled out. An odd
            // foreground index, such as 256 brightened to 257, shows as bold instead when
            // bold_colours is set and bg is -1.
            if (!reversed) {
                if (bg >= 256)
                    bg = -1;
                if (fg >= 256) {
                    if (s->bold_colours && (fg & 1) && bg == -1)
                        bold = true;
                    fg = -1;
                }
            }
            if (fg != last_fg || fg_tc != last_fg_tc || (fg_tc && fg_rgb != last_fg_rgb)) {
                last_fg = fg;
                last_fg_tc = fg_tc;
                last_fg_rgb = fg_rgb;
                put_fmt(rtf, "\\cf%d ", colour_number(fg, fg_tc, fg_rgb));
            }
            if (bg != last_bg || bg_tc != last_bg_tc || (bg_tc && bg_rgb != last_bg_rgb)) {
                last_bg = bg;
                last_bg_tc = bg_tc;
                last_bg_rgb = bg_rgb;
                put_fmt(rtf, "\\highlight%d ", colour_number(bg, bg_tc, bg_rgb));
            }
            if (bold != last_bold) {
                last_bold = bold;
                put_fmt(rtf, bold ? "\\b " : "\\b0 ");
            }
            if (ul != last_ul) {
                last_ul = ul;
                put_fmt(rtf, ul ? "\\ul " : "\\ulnone ");
            }
        }

        char16_t u = text[ui];
        size_t count = 1;
        bool alone = cp_table[bytes[bi]] == u;
        if (!alone) {
            count = unit_bytes(s->ansi_codepage, u);
            if (count > nbytes - bi)
                count = nbytes - bi;
            // RTF's \u takes a signed 16-bit value.
            int value = u >= 0x8000 ? static_cast<int>(u) - 0x10000 : static_cast<int>(u);
            if (count == 1)
                put_fmt(rtf, "\\u%d", value);
            else
                put_fmt(rtf, "{\\uc%d\\u%d", static_cast<int>(count), value);
        }
        for (size_t k = 0; k < count; k++)
            put_rtf_byte(rtf, bytes[bi + k]);
        if (!alone && count > 1)
            put_byte(rtf, '}');
        bi += count;
        ui++;
    }
    put_data(rtf, "}\0\0", 3);

    if (colours) {
        while (RtfColour *e = static_cast<RtfColour *>(delpos234(colours, 0)))
            mem_free(e);
        destroy234(colours);
    }
    return rtf;
}
