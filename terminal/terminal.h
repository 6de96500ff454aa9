// The terminal emulator: cells, lines, screens and scrollback, the escape-sequence interpreter
// and the terminal's lifecycle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "terminal/bidi.h"
#include "terminal/term_links.h"
#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/strbuf.h"
#include "utils/timing.h"
#include "terminal/term_ring.h"
#include "utils/tree234.h"

// ---- Cells and lines ----

struct OptionalRgb {
    uint8_t enabled, r, g, b;
};
struct CellTrueColour {
    OptionalRgb fg, bg;
};
struct TermChar {
    uint32_t chr;
    uint32_t attr;
    CellTrueColour truecolour;
    int32_t next_combining;  // distance to the cell of the next combining character, 0: none
};

enum : uint32_t {
    CHARSET_UK = 0xDB00,
    WIDE_RIGHT_HALF = 0xDFFF,
    ERROR_GLYPH = 0xD961,  // line-drawing a: the checkerboard
    BLANK_CHR = 0xD820,
};

enum : uint32_t {
    ATTR_FGSHIFT = 0,
    ATTR_BGSHIFT = 9,
    ATTR_FGMASK = 0x1FF,
    ATTR_BGMASK = 0x1FF << 9,
    ATTR_COLOURS = 0x3FFFF,
    ATTR_BOLD = 0x40000,
    ATTR_UNDER = 0x80000,
    ATTR_REVERSE = 0x100000,
    ATTR_BLINK = 0x200000,
    ATTR_WIDE = 0x400000,
    ATTR_NARROW = 0x800000,
    ATTR_DIM = 0x1000000,
    ATTR_STRIKE = 0x2000000,
    DISP_RUN_START = 0x80000000u,
    ATTR_DEFFG = 256,
    ATTR_DEFBG = 258,
    ATTR_DEFAULT = 0x20500,
};

enum : uint16_t {
    LINE_SIZE_MASK = 3,
    LATTR_NORM = 0,
    LATTR_WIDE = 1,
    LATTR_TOP = 2,
    LATTR_BOT = 3,
    LINE_WRAPPED = 0x10,
    LINE_WRAPPED_GAP = 0x20,
};

struct TermLine {
    uint16_t line_attr;
    int cols;
    int capacity;
    bool transient;
    int free_combining;
    TermChar *cells;
    bool trusted;
};

// A compressed line: a 64-bit length in machine order followed by that many bytes.
struct CompressedLine;

TermLine *line_new(int cols, const TermChar *fill);
void line_free(TermLine *line);
void line_add_combining(TermLine *line, int col, uint32_t ch);
void line_clear_combining(TermLine *line, int col);
// A cell standing alone (not inside a line) must have next_combining 0.
void line_set_cell(TermLine *line, int col, const TermChar *src);
void line_move_cell(TermLine *line, int dest, int src);
void line_resize(Terminal *term, TermLine *line, int cols);
// Number of combining characters on the cell and the n-th of them.
int line_combining_count(const TermLine *line, int col);
uint32_t line_combining_char(const TermLine *line, int col, int n);
CompressedLine *line_compress(const TermLine *line);
// The same, reusing the space of old (a compressed line no longer wanted, or null) when it fits.
CompressedLine *line_compress_into(const TermLine *line, CompressedLine *old);
TermLine *line_decompress(const CompressedLine *blob);
void line_release(TermLine *line);
size_t compressed_line_size(const CompressedLine *blob);   // bytes after the length word
const unsigned char *compressed_line_bytes(const CompressedLine *blob);
void compressed_line_free(CompressedLine *blob);
// The cell c1 (in line l1) against a character, attributes and the rest of cell c2 (in l2).
bool cells_equal(const TermLine *l1, const TermChar *c1, uint32_t chr, uint32_t attr,
                 const TermLine *l2, const TermChar *c2);

// ---- The terminal ----

struct TermPos {
    int y, x;
};

enum { PS_GROUND = 0, PS_ESC = 1, PS_CSI = 2, PS_OSC = 3, PS_OSC_W = 4, PS_OSC_PALETTE = 6,
       PS_STRING = 7, PS_STRING_ESC = 8, PS_STRING_C2 = 9, PS_VT52_ESC = 10, PS_VT52_ROW = 11,
       PS_VT52_COL = 12, PS_VT52_FG = 13, PS_VT52_BG = 14 };

enum : unsigned {
    CONF_ESCAPES = 0x0001,
    CONF_CORE = 0x0002,
    CONF_RENDITION = 0x0004,
    CONF_EDITING = 0x0008,
    CONF_C1 = 0x0010,
    CONF_PAGE_LINES = 0x0040,
    CONF_PAGE_COLUMNS = 0x0100,
    CONF_SCO = 0x1000,
    CONF_ANSI_CURSOR = 0x2000,
    CONF_EXTENSIONS = 0x4000,
};

enum : uint32_t {
    DECODE_INCOMPLETE = 0x8000003F,
    DECODE_INVALID = 0x8000002A,
    DECODE_INVALID_RETRY = 0x80000021,
};

enum { WIN_RESIZE_NO = 0, WIN_RESIZE_NEED_SEND = 1, WIN_RESIZE_AWAIT_REPLY = 2 };

enum { SEL_NONE = 0, SEL_ABOUT_TO = 1, SEL_DRAGGING = 2, SEL_SELECTED = 3 };
enum { SELTYPE_LEXICAL = 0, SELTYPE_RECT = 1 };
enum { SELMODE_CHAR = 0, SELMODE_WORD = 1, SELMODE_LINE = 2 };

// Clipboards: 0 none, CLIP_LOCAL the terminal's own copy, any other a window clipboard.
enum { CLIP_NULL = 0, CLIP_LOCAL = 1, CLIP_SYSTEM = 2 };
enum { TERM_MAX_CLIPBOARDS = 4 };

enum {
    MBT_NOTHING = 0, MBT_LEFT = 1, MBT_MIDDLE = 2, MBT_RIGHT = 3, MBT_SELECT = 4, MBT_EXTEND = 5,
    MBT_PASTE = 6, MBT_WHEEL_UP = 7, MBT_WHEEL_DOWN = 8, MBT_WHEEL_LEFT = 9, MBT_WHEEL_RIGHT = 10,
};
enum { MA_CLICK = 1, MA_2CLK = 2, MA_3CLK = 3, MA_DRAG = 4, MA_RELEASE = 5, MA_MOVE = 6 };
enum { SKK_HOME = 0, SKK_END = 1, SKK_INSERT = 2, SKK_DELETE = 3, SKK_PGUP = 4, SKK_PGDN = 5 };

// Flags a drawn run's attributes carry besides the cell attributes.
enum : uint32_t {
    TATTR_ACTCURS = 0x40000000u,
    TATTR_PASCURS = 0x20000000u,
    TATTR_RIGHTCURS = 0x10000000u,
    TATTR_COMBINING = 0x80000000u,
    TATTR_CURSOR_MASK = TATTR_ACTCURS | TATTR_PASCURS | TATTR_RIGHTCURS,
};
// The placeholder of the trust sigil in a transformed line.
enum : uint32_t { TRUST_SIGIL_CHAR = 0xDFFE };

enum { TERM_CSI_ARGS = 32, TERM_OSC_MAX = 2048, TERM_PALETTE = 262 };

struct TermUtf8Decoder {
    int remaining;
    uint32_t value;
    int length;  // continuation bytes of the open sequence
};

struct TermSavedCursor {
    TermPos pos;
    uint32_t attr;
    CellTrueColour truecolour;
    bool utf8_mode;
    bool wrap_pending;
    int active_charset;
    unsigned charset_kind;
    int sco_acs;
};

// The state exchanged with the other screen's copy when the screen is switched.
struct TermScreenState {
    TermPos curs;
    bool wrap_pending, insert_mode, origin_mode, wrap;
    int active_charset, sco_acs;
    bool utf8_mode;
    int margin_top, margin_bottom;
    TermSavedCursor saved;
};

struct TermRgb {
    uint8_t r, g, b;
};
struct TermPaletteLayer {
    TermRgb rgb[TERM_PALETTE];
    bool present[TERM_PALETTE];
};

// The word classes of bytes and the 22 configured colours as the settings store holds them, read
// once when the terminal takes a store.
struct TermConfTables {
    int wordness[256];
    TermRgb colours[22];
};

// One row of the bidi cache: the source or the transformed cells of a display row, and for the
// transformed ones the column maps (forward: source to display, backward: display to source).
struct TermBidiCacheEntry {
    int width;  // -1: unused
    bool trusted;
    TermLine *line;  // cols cells
    int *forward, *backward;
};

struct TermUserpassState;

struct Terminal {
    // Storage
    int rows, cols;
    LineRing *screen, *alternate_screen, *scrollback;
    int alt_active;
    int scrollback_limit;
    int tempsblines;
    int alt_sblines;
    int view_top;
    TermChar blank_cell, erase_cell;
    bool current_trust;
    bool scrollbar_dirty;

    // Cursor, modes, character sets
    TermPos curs;
    bool wrap, wrap_pending, origin_mode, insert_mode;
    int margin_top, margin_bottom;
    unsigned char *tab_stops;
    int tab_stops_len;
    uint32_t cur_attr, default_attr;
    CellTrueColour cur_truecolour;
    int active_charset;
    unsigned charset_kind[2];
    bool utf8_mode;
    int sco_acs;
    TermSavedCursor saved;
    TermScreenState alt_state;
    bool use_bce;

    // Mode flags
    bool app_cursor_keys, app_keypad, vt52_mode, vt52_bold;
    bool reverse_video;
    uint32_t reverse_video_since;
    bool autorepeat_off, cursor_visible, cursor_big;
    bool srm_local_echo, newline_mode;
    int mouse_mode;
    bool mouse_sgr, mouse_urxvt, mouse_forbidden;
    bool bracketed_paste;
    bool reset_132;

    // Selection (the parts the screen operations keep consistent)
    int selstate;
    TermPos selstart, selend, selanchor;

    // Interpreter
    bufchain pending_output;
    bool processing;
    int parse_state;
    uint32_t csi_args[TERM_CSI_ARGS];
    int csi_nargs;
    uint32_t esc_intermediate;
    int string_kind;
    char osc_buffer[TERM_OSC_MAX + 1];
    int osc_len;
    TermUtf8Decoder utf8_decoder;
    unsigned conformance;
    char da_reply[400];
    uint32_t last_graphic_char;
    bool prompt_utf8;  // an in-terminal prompt with UTF-8 text is running

    // Titles
    char *window_title, *icon_title;
    int window_title_codepage, icon_title_codepage;
    bool window_title_pending, icon_title_pending;

    // Palette
    TermPaletteLayer palette_layers[3];
    TermRgb palette_entries[TERM_PALETTE];
    bool palette_changed;
    unsigned palette_min, palette_max;

    // Bell
    uint32_t *bell_times;
    size_t bell_times_len, bell_times_cap;
    int bell_count;
    bool bell_overloaded;
    uint32_t bell_last;
    bool vbell_active;
    uint32_t vbell_end;

    // Blink and update pacing
    bool text_blink_phase, blink_real, text_blink_pending;
    uint32_t text_blink_next;
    bool cursor_blink_phase, cursor_blink_pending;
    uint32_t cursor_blink_next;
    bool has_focus;
    bool update_pending, update_timer_running;
    uint32_t update_next;
    // While host output is interpreted, display events are gathered and reported once at the end.
    bool display_batch, display_batched;

    // Printer
    bool printing, printing_only;
    int printer_seq_state;
    bufchain printer_queue;
    void *printer_job;

    // Links
    TermWin *win;
    UnicodeData *ucsdata;
    TermLdisc *ldisc;
    TermBackend *backend;
    TermLog *logctx;
    TermPlatform *platform;
    Conf *conf;
    TermUserpassState *userpass_state;  // the running in-terminal prompts

    // Window state reported by the window
    bool minimised;
    int win_x, win_y, win_pixwidth, win_pixheight;

    // Pending window actions
    int win_resize_pending;
    int win_resize_cols, win_resize_rows;
    bool win_move_pending;
    int win_move_x, win_move_y;
    bool win_minimise_pending, win_minimise_state;
    bool win_zorder_pending, win_zorder_top;
    bool win_maximise_pending, win_maximise_state;
    bool win_refresh_pending;
    bool win_pointer_pending;

    // The display copy: rows lines of cols cells
    TermLine **disptext;
    int disp_rows, disp_cols;

    // Display transformation (bidi, shaping, trust sigil) with its per-row cache
    BidiContext *bidi_ctx;
    BidiChar *bidi_from, *bidi_to;
    size_t bidi_buf_size;
    TermBidiCacheEntry *bidi_src_cache, *bidi_dst_cache;
    int bidi_cache_size;

    // Selection (type, mode, clipboards) and the terminal's own copy of the last selection
    int seltype, selmode;
    int mouse_select_clipboards[TERM_MAX_CLIPBOARDS];
    int n_mouse_select_clipboards;
    int mouse_paste_clipboard;
    char16_t *last_selected_text;
    int *last_selected_attr;
    CellTrueColour *last_selected_tc;
    size_t last_selected_len;

    // Paste and mouse reports
    char16_t *paste_buffer;
    size_t paste_len, paste_pos;
    bool bracketed_paste_active;
    int mouse_last_button;
    TermPos mouse_last_motion;

    // Word classes of bytes
    int wordness[256];
    TermConfTables conf_tables;

    // Settings copied from the configuration
    bool ansi_colour, no_arabic_shaping, no_bidi, no_bracketed_paste, bksp_is_delete;
    int beep;
    bool bellovl;
    int bellovl_n, bellovl_s, bellovl_t;
    bool blink_cur, blinktext, cjk_ambig_wide;
    int term_height, term_width;
    bool cr_lf, erase_to_scrollback, lf_cr;
    int funky_type, sharrows_type;
    int logflush_on, logtype;
    bool mouse_override, nethack_keypad;
    bool no_alt_screen, no_applic_c, no_applic_k, no_dbackspace, no_mouse_rep;
    bool no_remote_charset, no_remote_resize, no_remote_wintitle, no_remote_clearscroll;
    bool rawcnp, utf8linedraw, rect_select;
    int remote_qtitle_action;
    bool rxvt_homeend, scroll_on_disp, scroll_on_key, xterm_256_colour, true_colour;
    strbuf *answerback;
};

// ---- Storage (rows, trust, boundaries) ----
TermLine *term_get_line(Terminal *term, int row, int srcline);
#define lineptr(y) term_get_line(term, (y), __LINE__)
// A screen row only (row >= 0); the checks and the widening are out of line.
TermLine *term_screen_line_checked(Terminal *term, int row, int srcline);
inline TermLine *term_screen_line(Terminal *term, int row, int srcline)
{
    auto *line = static_cast<TermLine *>(index234(term->screen, row));
    if (line && line->cols >= term->cols)
        return line;
    return term_screen_line_checked(term, row, srcline);
}
// Clears a line written with another trust status than the current one.
void term_retrust_line(Terminal *term, TermLine *line);
inline void term_check_line_trust(Terminal *term, TermLine *line)
{
    if (line->trusted != term->current_trust)
        term_retrust_line(term, line);
}
void term_fix_wide_boundary(Terminal *term, int x, int row);
int term_last_used_row(Terminal *term, LineRing *tree);
int term_scrollback_count(Terminal *term);
void term_clear_scrollback(Terminal *term);
bool term_line_is_blank(Terminal *term, const TermLine *line);

// ---- Screen operations ----
void term_write_char(Terminal *term, uint32_t c);
// Writes characters of width one with no selection, insert mode or log in force.
void term_write_run(Terminal *term, const uint32_t *chars, size_t n);
// The same for bytes that each become tag + byte.
void term_write_tagged(Terminal *term, const unsigned char *bytes, size_t n, uint32_t tag);
// Cells of width one written straight into the cursor's line, cell by cell, up to limit: open
// succeeds only where that needs no wrap, trust or wide-character work on the way, and so
// changes nothing itself; close puts the cursor after what was written.
struct TermCellWriter {
    TermChar *cells;
    int start, x, limit;
};
bool term_cell_writer_open(Terminal *term, TermCellWriter *w);
// Whether the next cell may be written.
inline bool term_cell_writer_room(const TermCellWriter *w)
{
    return w->x < w->limit && w->cells[w->x + 1].chr != WIDE_RIGHT_HALF;
}
void term_cell_writer_close(Terminal *term, const TermCellWriter *w);
void term_move_cursor(Terminal *term, int x, int y, int clip);
void term_scroll_region(Terminal *term, int top, int bottom, int lines, bool to_scrollback);
void term_erase(Terminal *term, bool line_only, bool from_start, bool to_end);
void term_insert_chars(Terminal *term, int n);
void term_save_cursor(Terminal *term, bool save);
void term_swap_screen(Terminal *term, int which, bool reset, bool keep_cursor);
void term_power_on(Terminal *term, bool clear);
void term_newline_step(Terminal *term);
void term_check_selection(Terminal *term, TermPos from, TermPos to);
void term_deselect(Terminal *term);
void term_display_event(Terminal *term);
// term_display_event, or noting that one is due when output is being interpreted.
inline void term_note_display_event(Terminal *term)
{
    if (term->display_batch)
        term->display_batched = true;
    else
        term_display_event(term);
}
void term_schedule_update(Terminal *term);
void term_invalidate(Terminal *term);

// ---- Interpreter ----
size_t term_data(Terminal *term, const void *data, size_t len);
void term_process_input(Terminal *term, bool from_data);
void term_resume_output(Terminal *term);
uint32_t term_translate_byte(Terminal *term, TermUtf8Decoder *dec, unsigned char byte);
bool term_utf8_in_force(Terminal *term);
strbuf *term_encode_wide(Terminal *term, const char16_t *text, size_t len);
strbuf *term_encode_codepage(Terminal *term, int codepage, const char *text, size_t len);
void term_csi_execute(Terminal *term, uint32_t final);
// The SGR sequence of the arguments read (final 'm', no intermediate).
void term_sgr_execute(Terminal *term);
// What SGR 0 does.
inline void term_recompute_erase_cell(Terminal *term)
{
    term->erase_cell = term->blank_cell;
    if (term->use_bce) {
        term->erase_cell.attr = (term->blank_cell.attr & ~ATTR_COLOURS) | (term->cur_attr & ATTR_COLOURS);
        term->erase_cell.truecolour.bg = term->cur_truecolour.bg;
    }
}
inline void term_reset_attrs(Terminal *term)
{
    term->cur_attr = term->default_attr;
    term->cur_truecolour = CellTrueColour{};
}
void term_esc_execute(Terminal *term, uint32_t final);
// Sends an answer to the host when a line discipline is attached.
void term_send_answer(Terminal *term, const void *data, size_t len);
// Sends a report carrying host-supplied text with its control characters removed.
void term_send_answer_text(Terminal *term, const char *prefix, const char *text,
                           const char *suffix);
void term_request_resize_internal(Terminal *term, int cols, int rows);

// ---- Modes, strings, palette, bell, timers, printer ----
void term_set_mode(Terminal *term, uint32_t mode, uint32_t intermediate, int state);
void term_string_execute(Terminal *term);
void term_palette_reset(Terminal *term, bool keep_host_overrides);
void term_reset_palette(Terminal *term);
void term_palette_override(Terminal *term, unsigned index, TermRgb rgb);
void term_palette_rebuild(Terminal *term);
void term_palette_set_host(Terminal *term, unsigned index, TermRgb rgb);
void term_bell(Terminal *term);
void term_timer(void *ctx, uint32_t tick);
void term_schedule_text_blink(Terminal *term);
void term_schedule_cursor_blink(Terminal *term);
void term_print_start(Terminal *term, bool only);
void term_print_finish(Terminal *term);
void term_print_flush(Terminal *term);
void term_update_raw_mouse_mode(Terminal *term);
void term_set_title(Terminal *term, char **slot, int *cp, bool *pending, const char *text, int codepage);
void term_update(Terminal *term);

// ---- Lifecycle ----
Terminal *term_new(Conf *conf, UnicodeData *ucsdata, TermWin *win);
void term_free(Terminal *term);
// Frees all the terminal holds but its settings store, and drops its timers and callbacks; only
// term_restart or term_free may follow.
void term_shut(Terminal *term);
// Makes a shut terminal again as term_new made it, over the settings it holds; no size is set.
void term_restart(Terminal *term);
void term_copy_settings(Terminal *term);
void term_reconfig(Terminal *term, Conf *conf);
void term_size(Terminal *term, int newrows, int newcols, int newsavelines);
// The display copy at the screen's size, every cell marked as needing to be drawn.
void term_make_display(Terminal *term);
void term_set_backend(Terminal *term, TermBackend *backend);
void term_set_log(Terminal *term, TermLog *log);
void term_set_platform(Terminal *term, TermPlatform *platform);
void term_power_on_reset(Terminal *term, bool clear);
void term_request_resize(Terminal *term, int cols, int rows);
void term_resize_done(Terminal *term);
void term_set_default_title(Terminal *term, const char *host);
void term_save_title_to_conf(Terminal *term, Conf *conf);
char *term_get_ttymode(Terminal *term, const char *name);
void term_get_cursor(Terminal *term, int *x, int *y);
void term_set_minimised(Terminal *term, bool minimised);
void term_set_window_pos(Terminal *term, int x, int y);
void term_set_window_pixsize(Terminal *term, int width, int height);
void term_set_focus(Terminal *term, bool has_focus);
bool term_set_legacy_charset_handling(bool value);
extern bool legacy_charset_handling;

uint32_t term_now(Terminal *term);

// ---- Painting ----
void term_paint(Terminal *term);
void term_invalidate_rect(Terminal *term, int left, int top, int right, int bottom, bool immediately);
// The transformed cells of a line for display row `row`, or null when the line is shown as it is.
TermLine *term_bidi_line(Terminal *term, TermLine *line, int row);
// The cached column maps of a transformed display row (null when the row is shown as it is).
const int *term_bidi_forward(Terminal *term, int row);
const int *term_bidi_backward(Terminal *term, int row);
void term_bidi_cache_clear(Terminal *term);
void term_bidi_cache_free(Terminal *term);
// Unicode value of a cell character through the window's tables (tagged codes translated).
uint32_t term_display_char(Terminal *term, uint32_t c);

// ---- Selection, copy and paste ----
int term_char_class(Terminal *term, uint32_t c);
void term_mouse(Terminal *term, int braw, int bcooked, int action, int x, int y, bool shift,
                bool ctrl, bool alt);
int term_line_content_end(Terminal *term, const TermLine *line);
void term_copy_region(Terminal *term, TermPos start, TermPos end, bool rect, bool must_deselect,
                      const int *clipboards, int n_clipboards);
void term_copy_to_clipboards(Terminal *term, const int *clipboards, int n_clipboards);
void term_copy_all(Terminal *term, const int *clipboards, int n_clipboards);
void term_lost_clipboard(Terminal *term, int clipboard);
void term_request_paste(Terminal *term, int clipboard);
void term_paste(Terminal *term, const char16_t *text, size_t len);
void term_abandon_drag(Terminal *term);
void term_scroll(Terminal *term, int rel, int where);
void term_note_keypress(Terminal *term);
// The clipboards a finished mouse selection goes to, and the paste button's clipboard.
void term_set_mouse_clipboards(Terminal *term, const int *clipboards, int n, int paste_clipboard);

// ---- Keyboard ----
void term_keyinput(Terminal *term, int codepage, const void *buf, int len);
void term_keyinputw(Terminal *term, const char16_t *text, int len);
int term_format_arrow_key(char *buf, Terminal *term, int xkey, bool shift, bool ctrl, bool alt,
                          bool *consumed_alt);
int term_format_function_key(char *buf, Terminal *term, int key_number, bool shift, bool ctrl,
                             bool alt, bool *consumed_alt);
int term_format_numpad_key(char *buf, Terminal *term, char key, bool shift, bool ctrl);
int term_format_small_keypad_key(char *buf, Terminal *term, int key, bool shift, bool ctrl,
                                 bool alt, bool *consumed_alt);

// ---- What the line discipline, the line editor and the prompts use ----
// UTF-8 is in force: UTF-8 mode, the UTF-8 line code page, or a prompt that asked for UTF-8.
bool term_in_utf(Terminal *term);
// The terminal's incoming-byte translation of one byte with a fresh decoder state.
unsigned long term_translate_fresh(Terminal *term, unsigned char byte);
bool term_cjk_ambig_wide(Terminal *term);
// Text written as if it came from the host: queued and interpreted at once unless the
// interpreter is already running; no backlog is reported.
void term_write_local(Terminal *term, const void *data, size_t len);
TermLdisc *term_get_ldisc(Terminal *term);
void term_set_ldisc(Terminal *term, TermLdisc *ldisc);
TermUserpassState *term_get_userpass_state(Terminal *term);
void term_set_userpass_state(Terminal *term, TermUserpassState *state);
void term_set_prompt_utf8(Terminal *term, bool on);
// Interactive input arrived through the line discipline: a paste in progress is cancelled.
void term_seen_key_event(Terminal *term);
bool term_legacy_charset_handling();
