/*
 * Decodes text into characters, filters them one by one and re-encodes the result for the next
 * sink. locale_write and term_write are the two entries; both meet in filter_char, which then
 * hands over to out_locale_char or out_term_char. The StripCtrl record carries decoder state and
 * the line position between writes, so a character may be split across calls. It has no lock, so
 * one filter belongs to one thread at a time.
 */
#include "utils/stripctrl.h"

#include <clocale>
#include <climits>
#include <locale.h>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "utils/charset.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Must exceed the longest incomplete character, which the asserts in locale_write_inner rely on.
constexpr size_t SCC_BUFSIZE = 64;
// Columns left for text after the two-column marker, so a folded line takes at most 79.
constexpr int LINE_LIMIT = 77;

// Results of the terminal's byte translation that are not characters.
constexpr unsigned long DECODE_INCOMPLETE = 0x8000003FUL;
constexpr unsigned long DECODE_INVALID = 0x8000002AUL;
constexpr unsigned long DECODE_INVALID_RETRY = 0x80000021UL;

struct StripCtrl {
    std::mbstate_t mbs_in;
    std::mbstate_t mbs_out;
    bool permit_cr;
    wchar_t substitute;
    // The first buflen bytes belong to a character not yet complete; only the locale flavour uses
    // them.
    unsigned char buf[SCC_BUFSIZE];
    size_t buflen;
    // Not owned: term and term_ops must stay valid as long as writes can arrive.
    Terminal *term;
    bool term_utf8;
    alignas(8) unsigned char term_decoder[STRIPCTRL_TERM_DECODER_SIZE];
    const StripCtrlTerminal *term_ops;
    bool line_limit;
    bool line_start;
    int line_chars_remaining;
    ByteSink *next;
    ByteSink sink;
};

StripCtrl *sc_of(ByteSink *sink)
{
    return SINK_OWNER(StripCtrl, sink);
}

void out_bytes(StripCtrl *sc, const void *data, size_t len)
{
    if (sc->next)
        put_data(sc->next, data, len);
}

void out_locale_char(StripCtrl *sc, wchar_t c)
{
    char mb[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
    size_t n = std::wcrtomb(mb, c, &sc->mbs_out);
    if (n != static_cast<size_t>(-1))
        out_bytes(sc, mb, n);
}

void out_term_char(StripCtrl *sc, unsigned long c)
{
    // A line feed goes out as CR LF even when permit_cr is false.
    if (c == '\n')
        out_bytes(sc, "\r", 1);
    // Keeps surrogates out of the three-byte form: 0xD841 becomes 0x41 and goes out as one byte.
    if (c >= 0xD800 && c <= 0xDFFF)
        c &= 0xFF;
    if (sc->term_utf8) {
        unsigned char u[4];
        size_t n;
        if (c < 0x80) {
            u[0] = static_cast<unsigned char>(c);
            n = 1;
        } else if (c < 0x800) {
            u[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            u[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            // For example 0x20AC gives E2 82 AC.
            u[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            u[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            u[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            u[0] = static_cast<unsigned char>(0xF0 | ((c >> 18) & 0x07));
            u[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            u[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            u[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 4;
        }
        out_bytes(sc, u, n);
    } else {
        unsigned char b = static_cast<unsigned char>(c);
        out_bytes(sc, &b, 1);
    }
}

// The shared filter steps: pass, replace or drop, then fold lines.
void filter_char(StripCtrl *sc, unsigned long c, bool printable, int width, bool term_flavour)
{
    if (printable && width >= 0) {
        // passes as it is
    } else if (c == '\n' || (c == '\r' && sc->permit_cr)) {
        if (width < 0)
            width = 0;
    } else if (sc->substitute) {
        c = static_cast<unsigned long>(sc->substitute);
        width = term_flavour && sc->term_ops->ambiguous_wide(sc->term)
                    ? char_width_cjk(static_cast<unsigned>(c))
                    : char_width(static_cast<unsigned>(c));
        VT_ASSERT(width >= 0);
    } else {
        // Leaves before the line handling, so a dropped character neither opens a line nor uses a
        // column.
        return;
    }
    if (width < 0)
        width = 0;

    if (sc->line_limit) {
        // The marker waits for the next character, so text ending in a newline gets no dangling
        // marker, while an empty line still gets one.
        if (sc->line_start) {
            out_bytes(sc, "| ", 2);
            sc->line_start = false;
            sc->line_chars_remaining = LINE_LIMIT;
        }
        if (c == '\n') {
            sc->line_start = true;
        } else {
            // After 77 narrow characters nothing remains, so the 78th folds and leaves 76. A
            // two-column character with one column left folds too, leaving that column unused.
            if (width > sc->line_chars_remaining) {
                out_bytes(sc, "\r\n> ", 4);
                sc->line_chars_remaining = LINE_LIMIT;
            }
            VT_ASSERT(width <= sc->line_chars_remaining);
            sc->line_chars_remaining -= width;
        }
    }

    if (term_flavour)
        out_term_char(sc, c);
    else
        out_locale_char(sc, static_cast<wchar_t>(c));
}

// iswprint follows the thread's current locale, so this must run inside locale_write.
void locale_char(StripCtrl *sc, wchar_t wc)
{
    unsigned c = static_cast<unsigned>(wc);
    filter_char(sc, c, std::iswprint(static_cast<std::wint_t>(wc)) != 0, char_width(c),
                false);
}

// One character from bytes, on a copy of the decoder state: the number of bytes used (0 for an
// incomplete character, -1 for an invalid byte).
long decode_one(StripCtrl *sc, const unsigned char *p, size_t len, wchar_t *wc)
{
    // Working on a copy lets an incomplete character be decoded again from its first byte once
    // more bytes arrive; the caller keeps those bytes.
    std::mbstate_t st = sc->mbs_in;
    size_t r = std::mbrtowc(wc, reinterpret_cast<const char *>(p), len, &st);
    if (r == static_cast<size_t>(-2))
        return 0;
    if (r == static_cast<size_t>(-1)) {
        sc->mbs_in = std::mbstate_t{};
        return -1;
    }
    sc->mbs_in = st;
    // mbrtowc reports 0 for a decoded NUL, which still used up one byte.
    return r == 0 ? 1 : static_cast<long>(r);
}

void locale_write_inner(StripCtrl *sc, const unsigned char *p, size_t len)
{
    wchar_t wc;
    // First complete a character left over from an earlier write.
    while (sc->buflen > 0) {
        size_t to_copy = SCC_BUFSIZE - sc->buflen;
        if (to_copy > len)
            to_copy = len;
        // The new bytes are only borrowed here: p and len move once the decoder has said how many
        // were used. In UTF-8, with E2 82 held and AC 41 arriving, three bytes are used, so one is
        // consumed from p and 41 is left for the main loop.
        std::memcpy(sc->buf + sc->buflen, p, to_copy);
        long used = decode_one(sc, sc->buf, sc->buflen + to_copy, &wc);
        if (used == 0) {
            VT_ASSERT(to_copy == len);
            sc->buflen += to_copy;
            return;
        }
        if (used < 0)
            used = 1;  // skip the invalid byte, nothing written
        else
            locale_char(sc, wc);
        size_t u = static_cast<size_t>(used);
        if (u >= sc->buflen) {
            size_t consumed_from_main_string = u - sc->buflen;
            VT_ASSERT(consumed_from_main_string <= len);
            p += consumed_from_main_string;
            len -= consumed_from_main_string;
            sc->buflen = 0;
        } else {
            // After an invalid byte, the held bytes behind it are tried again as the start of a
            // character.
            std::memmove(sc->buf, sc->buf + u, sc->buflen - u);
            sc->buflen -= u;
        }
    }
    while (len > 0) {
        long used = decode_one(sc, p, len, &wc);
        if (used == 0) {
            VT_ASSERT(len <= SCC_BUFSIZE);
            std::memcpy(sc->buf, p, len);
            sc->buflen = len;
            return;
        }
        if (used < 0) {
            used = 1;
        } else {
            locale_char(sc, wc);
        }
        p += used;
        len -= static_cast<size_t>(used);
    }
}

// The user's default locale for this thread only, while a write decodes: any thread may
// filter while others run.
#ifdef _WIN32
void locale_write(ByteSink *sink, const void *data, size_t len)
{
    StripCtrl *sc = sc_of(sink);
    // Comes first, so that the setlocale calls below change this thread only.
    int mode = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
    const char *cur = std::setlocale(LC_CTYPE, nullptr);
    // setlocale may reuse its result string on the next call, so the name is copied before the
    // change.
    char *saved = str_dup(cur ? cur : "C");
    std::setlocale(LC_CTYPE, "");
    locale_write_inner(sc, static_cast<const unsigned char *>(data), len);
    std::setlocale(LC_CTYPE, saved);
    mem_free(saved);
    if (mode != _ENABLE_PER_THREAD_LOCALE)
        _configthreadlocale(mode);
}
#else
void locale_write(ByteSink *sink, const void *data, size_t len)
{
    StripCtrl *sc = sc_of(sink);
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    // If newlocale fails, decoding goes on in the thread's current locale.
    locale_t old = user ? uselocale(user) : static_cast<locale_t>(0);
    locale_write_inner(sc, static_cast<const unsigned char *>(data), len);
    if (user) {
        // The thread must leave the user locale before it is freed.
        uselocale(old);
        freelocale(user);
    }
}
#endif

void term_char(StripCtrl *sc, unsigned long c)
{
    bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    int width = sc->term_ops->ambiguous_wide(sc->term) ? char_width_cjk(static_cast<unsigned>(c))
                                                       : char_width(static_cast<unsigned>(c));
    filter_char(sc, c, !control, width, true);
}

void term_write(ByteSink *sink, const void *data, size_t len)
{
    StripCtrl *sc = sc_of(sink);
    bool utf8 = sc->term_ops->utf8(sc->term);
    // The terminal can change character set between writes; half a character from the old mode
    // means nothing to the new decoder.
    if (utf8 != sc->term_utf8) {
        sc->term_utf8 = utf8;
        std::memset(sc->term_decoder, 0, sizeof sc->term_decoder);
    }
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++) {
        for (;;) {
            unsigned long t = sc->term_ops->translate(sc->term, sc->term_decoder, p[i]);
            if (t == DECODE_INCOMPLETE)
                break;
            if (t == DECODE_INVALID) {
                term_char(sc, 0xFFFD);
                break;
            }
            if (t == DECODE_INVALID_RETRY) {
                // The broken sequence becomes one replacement character, then the same byte is
                // translated again, perhaps as the start of the next character.
                term_char(sc, 0xFFFD);
                continue;
            }
            term_char(sc, t);
            break;
        }
    }
}

StripCtrl *sc_new(ByteSink *next, bool permit_cr, wchar_t substitute)
{
    StripCtrl *sc = mem_new_array<StripCtrl>(1);
    // All zero is also the initial conversion state of both mbstate_t members.
    std::memset(sc, 0, sizeof *sc);
    sc->permit_cr = permit_cr;
    sc->substitute = substitute;
    sc->next = next;
    sc->line_start = true;
    return sc;
}

}  // namespace

ByteSink *stripctrl_new(ByteSink *next, bool permit_cr, wchar_t substitute)
{
    StripCtrl *sc = sc_new(next, permit_cr, substitute);
    sc->sink.write = locale_write;
    sc->sink.writefmtv = nullptr;
    return &sc->sink;
}

ByteSink *stripctrl_new_term(ByteSink *next, bool permit_cr, wchar_t substitute, Terminal *term,
                             const StripCtrlTerminal *ops)
{
    StripCtrl *sc = sc_new(next, permit_cr, substitute);
    sc->term = term;
    sc->term_ops = ops;
    sc->term_utf8 = ops->utf8(term);
    sc->sink.write = term_write;
    sc->sink.writefmtv = nullptr;
    return &sc->sink;
}

void stripctrl_limit_lines(ByteSink *sink)
{
    StripCtrl *sc = sc_of(sink);
    sc->line_limit = true;
    sc->line_start = true;
}

void stripctrl_set_target(ByteSink *sink, ByteSink *next)
{
    StripCtrl *sc = sc_of(sink);
    // With a null target, text is still decoded and then discarded by out_bytes.
    sc->next = next;
    sc->mbs_in = std::mbstate_t{};
    sc->mbs_out = std::mbstate_t{};
    std::memset(sc->term_decoder, 0, sizeof sc->term_decoder);
    // An incomplete character of the old text must not join the new text's first bytes.
    sc->buflen = 0;
    sc->line_start = true;
}

void stripctrl_free(ByteSink *sink)
{
    StripCtrl *sc = sc_of(sink);
    mem_wipe_free(sc, sizeof *sc);
}
