// A terminal with fake surroundings: a store of default settings, the event loop on a fake
// clock, a window that records what it is told, and a line discipline to a back end that records
// the answers. Shared by the tests, termreplay and the fuzz target.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ldisc/ldisc.h"
#include "terminal/terminal.h"
#include "tests/terminal/fake_backend.h"
#include "utils/callback.h"
#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/memory.h"

// Every plain setting at its table default; the palette and word classes at their defaults.
inline Conf *term_test_conf()
{
    Conf *conf = conf_new();
    for (int k = 0; k < CONF_N_KEYS; k++) {
        // Settings with subkeys have no single value to set here; the two filled in below are
        // handled by hand.
        const ConfKeyInfo &info = conf_key_info[k];
        if (info.subkey_type != CONF_TYPE_NONE)
            continue;
        switch (info.value_type) {
        case CONF_TYPE_BOOL:
            conf_set_bool(conf, k, info.default_int != 0);
            break;
        case CONF_TYPE_INT:
            conf_set_int(conf, k, info.default_int);
            break;
        case CONF_TYPE_STR:
        case CONF_TYPE_STR_AMBI:
            // A string setting without a default is stored as empty, so no null reaches the store.
            conf_set_str(conf, k, info.default_str ? info.default_str : "");
            break;
        case CONF_TYPE_UTF8:
            conf_set_utf8(conf, k, info.default_str ? info.default_str : "");
            break;
        default:
            break;
        }
    }
    static const int palette[22][3] = {
        {187, 187, 187}, {255, 255, 255}, {0, 0, 0}, {85, 85, 85}, {0, 0, 0}, {0, 255, 0},
        {0, 0, 0}, {85, 85, 85}, {187, 0, 0}, {255, 85, 85}, {0, 187, 0}, {85, 255, 85},
        {187, 187, 0}, {255, 255, 85}, {0, 0, 187}, {85, 85, 255}, {187, 0, 187}, {255, 85, 255},
        {0, 187, 187}, {85, 255, 255}, {187, 187, 187}, {255, 255, 255}};
    // The colours are stored flat, three components to an entry: the red of entry 8 is at 8 * 3 +
    // 0 = 24 and holds 187.
    for (int i = 0; i < 22; i++)
        for (int j = 0; j < 3; j++)
            conf_set_int_int(conf, CONF_Colour, i * 3 + j, palette[i][j]);
    for (int c = 0; c < 256; c++) {
        // Space and control characters are class 0, letters, digits, the underscore and bytes from
        // 128 up are class 2, and the rest, such as a hyphen or 127, are class 1.
        int cls = c == ' ' || c < 32 ? 0 : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                                   (c >= 'a' && c <= 'z') || c == '_' || c >= 128
                                               ? 2
                                               : 1;
        conf_set_int_int(conf, CONF_Wordness, c, cls);
    }
    return conf;
}

// The event loop's clock, driven by the tests.
inline uint32_t fake_clock_ms = 1000;
// The clock is one global shared by all harnesses and is not set back between them, so tests
// should rely on elapsed time and not on its value.
inline uint32_t fake_clock() { return fake_clock_ms; }

// The event loop (timers and queued callbacks) on a fake clock, and the printer and caret
// blink time of the window's platform.
struct FakePlatform {
    // Must stay the first member: of() casts a pointer to it back to the whole FakePlatform.
    TermPlatform p;
    std::string printed;
    int jobs_opened = 0, jobs_closed = 0;
    int caret_ms = 0;

    static FakePlatform *of(TermPlatform *p) { return reinterpret_cast<FakePlatform *>(p); }
    // The platform pointer doubles as a non-null job handle, which the write and close functions
    // ignore.
    static void *vopen(TermPlatform *p, const char *) { of(p)->jobs_opened++; return p; }
    static void vwrite(TermPlatform *p, void *, const void *d, size_t n)
    {
        of(p)->printed.append(static_cast<const char *>(d), n);
    }
    static void vclose(TermPlatform *p, void *) { of(p)->jobs_closed++; }
    static int vcaret(TermPlatform *p) { return of(p)->caret_ms; }
    static const TermPlatformVtable *vtable()
    {
        static const TermPlatformVtable vt = {
    .printer_open = vopen,
    .printer_write = vwrite,
    .printer_close = vclose,
    .caret_blink_time = vcaret,
};
        return &vt;
    }
    FakePlatform()
    {
        p.vt = vtable();
        timing_set_clock(fake_clock);
    }
    ~FakePlatform() { timing_set_clock(nullptr); }
    // A copy's destructor would remove the clock while the original still needs it, so copying is
    // ruled out.
    FakePlatform(const FakePlatform &) = delete;
    FakePlatform &operator=(const FakePlatform &) = delete;
    uint32_t now() const { return fake_clock_ms; }

    void run_callbacks()
    {
        // The bound ends the loop if callbacks keep queueing further callbacks.
        for (size_t guard = 0; guard < 100000 && run_toplevel_callback(); guard++) {
        }
    }
    // Moves the clock on by ms, firing due timers in order and running callbacks.
    void advance(uint32_t ms)
    {
        uint32_t end = fake_clock_ms + ms;
        // Callbacks already queued may set timers, so they run before the first look at the
        // timers.
        run_callbacks();
        for (;;) {
            uint32_t next;
            bool more = run_timers(0, &next);
            // From 1000, advance(50) ends at 1050. A timer due at 1020 moves the clock to 1021 and
            // fires on the next pass; one due at 1050 gives 1051, past the end, and stays for a
            // later call. The signed differences keep this right when the 32-bit clock wraps.
            run_callbacks();
            // A timer is due once the clock has passed its expiry.
            if (!more || static_cast<int32_t>(next + 1 - end) > 0)
                break;
            // Moves the clock forward only, never back to an expiry it has already passed.
            if (static_cast<int32_t>(next + 1 - fake_clock_ms) > 0)
                fake_clock_ms = next + 1;
        }
        fake_clock_ms = end;
        uint32_t next;
        run_timers(0, &next);
        run_callbacks();
    }
};

struct FakeWin {
    // Must stay the first member, as of() casts a pointer to it back to the whole FakeWin.
    TermWin win;
    Terminal *term = nullptr;
    bool answer_resizes = true;  // resize the terminal and answer at once
    std::vector<std::pair<int, int>> resize_requests;
    std::vector<int> bells;
    std::string title, icon_title;
    std::vector<bool> raw_mouse;
    std::vector<std::pair<unsigned, unsigned>> palette_sets;
    std::vector<size_t> unthrottles;
    int max_cols = 1000, max_rows = 1000;
    std::map<unsigned, TermRgb> overrides;

    static FakeWin *of(TermWin *w) { return reinterpret_cast<FakeWin *>(w); }
    static void vbell(TermWin *w, int mode) { of(w)->bells.push_back(mode); }
    static void vraw(TermWin *w, bool e) { of(w)->raw_mouse.push_back(e); }
    static void vresize(TermWin *w, int cols, int rows)
    {
        FakeWin *f = of(w);
        // Recorded as asked, before an out-of-range size is replaced below.
        f->resize_requests.push_back({cols, rows});
        if (f->answer_resizes && f->term) {
            if (cols < 1 || cols > f->max_cols)
                cols = f->term->cols;
            if (rows < 1 || rows > f->max_rows)
                rows = f->term->rows;
            // The new size has to be in place before the terminal hears that the resize is done,
            // because output held back for it is then read. Note that term_size takes the rows
            // first, the request the columns.
            term_size(f->term, rows, cols, f->term->scrollback_limit);
            term_resize_done(f->term);
        }
    }
    static void vtitle(TermWin *w, const char *t, int) { of(w)->title = t; }
    static void vicon(TermWin *w, const char *t, int) { of(w)->icon_title = t; }
    static void vpalset(TermWin *w, unsigned s, unsigned n, const unsigned char *) { of(w)->palette_sets.push_back({s, n}); }
    static void voverrides(TermWin *w, Terminal *t)
    {
        for (auto &o : of(w)->overrides)
            term_palette_override(t, o.first, o.second);
    }
    static void vunthrottle(TermWin *w, size_t n) { of(w)->unthrottles.push_back(n); }
    static const TermWinVtable *vtable()
    {
        // Built from a zeroed table, so entries not assigned here stay null.
        static TermWinVtable vt = [] {
            TermWinVtable v{};
            v.bell = vbell;
            v.set_raw_mouse_mode = vraw;
            v.request_resize = vresize;
            v.set_title = vtitle;
            v.set_icon_title = vicon;
            v.palette_set = vpalset;
            v.palette_get_overrides = voverrides;
            v.unthrottle = vunthrottle;
            return v;
        }();
        return &vt;
    }
    FakeWin() { win.vt = vtable(); }
};

// Unicode value of a cell's character for display.
inline unsigned term_cell_unicode(const UnicodeData *ucs, uint32_t c)
{
    // Values in the surrogate range are not characters: the high byte picks a character set and
    // the low byte is the position in its table.
    if (c >= 0xD800 && c < 0xE000) {
        unsigned b = c & 0xFF;
        unsigned v;
        switch (c & 0xFF00) {
        case CHARSET_LINE: v = ucs->line_table[b]; break;
        case CHARSET_VT100: v = ucs->vt100_table[b]; break;
        case CHARSET_SCO: v = ucs->sco_table[b]; break;
        case CHARSET_OEM_DIRECT: v = ucs->oem_table[b]; break;
        case CHARSET_FONT_DIRECT: v = ucs->font_table[b]; break;
        default: v = '?'; break;
        }
        // A table entry may itself be a direct glyph code, which is cut to its byte. Another
        // surrogate value becomes a question mark, so the result can be encoded as UTF-8.
        if ((v & 0xFF00) == CHARSET_OEM_DIRECT || (v & 0xFF00) == CHARSET_FONT_DIRECT)
            v = v & 0xFF;
        if (v >= 0xD800 && v < 0xE000)
            v = '?';
        return v;
    }
    return c;
}

inline void term_append_utf8(std::string &s, unsigned c)
{
    // Picks one to four bytes by size. U+00E9 takes two: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Text of one row (negative rows reach the scrollback), trailing blanks removed.
inline std::string term_row_text(Terminal *term, int row)
{
    TermLine *line = term_get_line(term, row, __LINE__);
    std::string s;
    // A line may differ in width from the terminal, so reading stops at the narrower of the two.
    int n = line->cols < term->cols ? line->cols : term->cols;
    for (int x = 0; x < n; x++) {
        const TermChar &c = line->cells[x];
        // The left half already gave the whole wide character.
        if (c.chr == WIDE_RIGHT_HALF)
            continue;
        unsigned u = term_cell_unicode(term->ucsdata, c.chr);
        // Control values become spaces, which also lets them be trimmed at the end of the row.
        if (u < 0x20)
            u = ' ';
        term_append_utf8(s, u);
        for (int k = 0; k < line_combining_count(line, x); k++)
            term_append_utf8(s, term_cell_unicode(term->ucsdata, line_combining_char(line, x, k)));
    }
    // Released after the last read of its cells, since the line must not be used beyond this
    // point.
    line_release(line);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

struct TermHarness {
    Conf *conf;
    // The terminal is given the address of this member, so the harness has to stay where it is
    // while the terminal lives.
    UnicodeData ucs{};
    FakePlatform platform;
    FakeWin win;
    FakeBackend backend;
    FakeSeat seat;
    Ldisc *ldisc = nullptr;
    Terminal *term;

    bool owns_conf = true;
    // Set between park and renew, when the terminal is shut down but not yet freed.
    bool parked = false;

    explicit TermHarness(int cols = 80, int rows = 24, const char *codepage = "UTF-8", int sblines = 200,
                         void (*tweak)(Conf *) = nullptr)
    {
        conf = term_test_conf();
        conf_set_str(conf, CONF_LineCodePage, codepage);
        // Runs before the terminal is made, so the terminal starts out with the changed settings.
        if (tweak)
            tweak(conf);
        start(cols, rows, codepage, sblines);
    }
    // Over settings the caller made (with term_test_conf) and keeps, for callers that make many
    // terminals from the same settings.
    TermHarness(Conf *shared, int cols, int rows, int sblines) : conf(shared), owns_conf(false)
    {
        start(cols, rows, conf_get_str(conf, CONF_LineCodePage), sblines);
    }
    // The tables of a code page, built once.
    static const UnicodeData &code_page_tables(const char *codepage)
    {
        static std::map<std::string, UnicodeData> tables;
        auto it = tables.find(codepage);
        if (it == tables.end()) {
            UnicodeData u{};
            CharsetSettings cs{codepage, FONT_VT_UNICODE};
            charset_state_init(&cs, &u);
            it = tables.emplace(codepage, u).first;
        }
        return it->second;
    }
    void start(int cols, int rows, const char *codepage, int sblines)
    {
        // Copied in before term_new, which receives a pointer to the copy and not to the shared
        // table.
        ucs = code_page_tables(codepage);
        term = term_new(conf, &ucs, &win.win);
        attach(cols, rows, sblines);
    }
    // Frees all the harness made for its terminal, as freeing it would: the line discipline, the
    // terminal's storage, timers and callbacks, and the window, back end and seat records. Only
    // renew or the destructor may follow.
    void park()
    {
        // The line discipline was created over the terminal, so it goes first.
        if (ldisc)
            ldisc_free(ldisc);
        ldisc = nullptr;
        term_shut(term);
        parked = true;
        platform.printed = std::string();
        platform.jobs_opened = platform.jobs_closed = 0;
        platform.caret_ms = 0;
        // The size limits are the caller's choice and outlive the parking. Assigning a new record
        // in place keeps the window address the terminal was given.
        int max_cols = win.max_cols, max_rows = win.max_rows;
        win = FakeWin();
        win.max_cols = max_cols;
        win.max_rows = max_rows;
        backend = FakeBackend();
        seat = FakeSeat();
    }
    // Makes a parked harness as a new one over the same settings would be, at another size.
    void renew(int cols, int rows, int sblines)
    {
        ucs = code_page_tables(conf_get_str(conf, CONF_LineCodePage));
        // A shut terminal has to be restarted before attach can size it.
        term_restart(term);
        parked = false;
        attach(cols, rows, sblines);
    }
    void attach(int cols, int rows, int sblines)
    {
        win.term = term;
        term_set_platform(term, &platform.p);
        // Text fed to the terminal counts as untrusted unless a test switches this on.
        term->current_trust = false;
        term_size(term, rows, cols, sblines);
        ldisc = ldisc_create(conf, term, &backend, &seat.seat);
        // Clears the callbacks queued during set-up, so that a test starts with none of them
        // waiting.
        platform.run_callbacks();
    }
    ~TermHarness()
    {
        if (ldisc)
            ldisc_free(ldisc);
        // A parked terminal is restarted first, so that term_free meets one with its storage in
        // place. The settings go last, and only if the harness made them.
        if (parked)
            term_restart(term);
        term_free(term);
        if (owns_conf)
            conf_destroy(conf);
    }
    void feed(const std::string &s)
    {
        // The length is passed along, so zero bytes in the string reach the terminal too.
        term_data(term, s.data(), s.size());
        platform.run_callbacks();
    }
    std::string row(int y) { return term_row_text(term, y); }
    std::string answers()
    {
        // Hands over what was sent since the last call and empties the record, so successive
        // checks do not see old answers.
        std::string s = backend.sent;
        backend.sent.clear();
        return s;
    }
};
