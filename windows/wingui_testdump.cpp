// The screen dump that the window tests read, in the file that VANTULR_TEST_SCREEN names: a
// line "COLSxROWS", then the terminal's screen rows as UTF-8 lines. Without that variable the
// message does nothing.
#include "windows/wingui.h"

#include <cstdio>
#include <cstdlib>

#include "terminal/terminal.h"
#include "utils/strbuf.h"

// Writes the terminal's visible text to a file when a registered window message arrives. Windows
// gives every process that registers the same name the same number, so another program can send
// the request; the static keeps the number after the first call. term_wndproc compares incoming
// messages with it and calls wgs_test_dump. That walks the screen row by row, turns each cell into
// a Unicode character, encodes it as UTF-8 and writes the collected text in one go.
UINT wgs_test_dump_message()
{
    static UINT message = RegisterWindowMessageW(L"VantuLarimonTestScreenDump");
    return message;
}

namespace {

// Appends one code point as one to four bytes, with the high bits in the first byte and six bits
// in each later one. U+20AC takes the three-byte branch and gives E2 82 AC.
void put_utf8(strbuf *sb, uint32_t c)
{
    if (c < 0x80) {
        put_byte(sb, static_cast<unsigned char>(c));
    } else if (c < 0x800) {
        put_byte(sb, static_cast<unsigned char>(0xC0 | (c >> 6)));
        put_byte(sb, static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        put_byte(sb, static_cast<unsigned char>(0xE0 | (c >> 12)));
        put_byte(sb, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
        put_byte(sb, static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else {
        put_byte(sb, static_cast<unsigned char>(0xF0 | (c >> 18)));
        put_byte(sb, static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
        put_byte(sb, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
        put_byte(sb, static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
}

// A byte the font draws directly, as the character it shows.
uint32_t shown_char(WinGuiSeat *wgs, uint32_t c)
{
    if (!charset_is_direct(c))
        return c;
    // Clearing the low byte leaves the marker that tells which kind of direct character it is. OEM
    // characters use the system's OEM code page; others use the font's code page, or the system's
    // ANSI one when the font's is not positive.
    int cp = (c & ~0xFFu) == CHARSET_OEM_DIRECT ? static_cast<int>(GetOEMCP())
             : wgs->ucsdata.font_codepage > 0  ? wgs->ucsdata.font_codepage
                                               : static_cast<int>(GetACP());
    char byte = static_cast<char>(c & 0xFF);
    wchar_t w;
    // A byte that does not convert to exactly one wide character is shown as the replacement
    // character U+FFFD.
    if (MultiByteToWideChar(static_cast<UINT>(cp), 0, &byte, 1, &w, 1) != 1)
        return 0xFFFD;
    return w;
}

}  // namespace

LRESULT wgs_test_dump(WinGuiSeat *wgs)
{
    const char *path = std::getenv("VANTULR_TEST_SCREEN");
    if (!path || !*path || !wgs->term)
        return 0;
    Terminal *term = wgs->term;
    strbuf *sb = strbuf_new();
    put_fmt(sb, "%dx%d\n", term->cols, term->rows);
    strbuf *text = strbuf_new();
    for (int row = 0; row < term->rows; row++) {
        // Each line obtained here is handed back with line_release once its cells have been read.
        TermLine *line = term_screen_line(term, row, __LINE__);
        // One buffer serves all rows, so it is emptied at the start of each.
        text->len = 0;
        text->s[0] = '\0';
        size_t end = 0;  // trailing blanks are left out
        for (int col = 0; col < line->cols; col++) {
            uint32_t c = line->cells[col].chr;
            // The left half has already given the whole character, so a row with wide characters
            // holds fewer characters than columns.
            if (c == WIDE_RIGHT_HALF)
                continue;
            put_utf8(text, shown_char(wgs, term_display_char(term, c)));
            // end is a byte length, moved past each cell that is not blank. Blanks between words
            // are kept because a later character moves end beyond them: "a b" followed by spaces
            // gives 3.
            if (c != ' ' && c != BLANK_CHR)
                end = text->len;
        }
        line_release(line);
        put_data(sb, text->s, end);
        put_byte(sb, '\n');
    }
    strbuf_free(text);
    // Binary mode keeps each newline a single byte.
    FILE *fp = std::fopen(path, "wb");
    if (fp) {
        std::fwrite(sb->s, 1, sb->len, fp);
        std::fclose(fp);
    }
    strbuf_free(sb);
    return fp ? 1 : 0;
}
