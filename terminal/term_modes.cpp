// Modes, control strings, the palette, the bell, the timers and printer pass-through.
#include <cstdio>
#include <cstring>

#include "terminal/terminal.h"
#include "utils/memory.h"
#include "utils/str.h"

// Applies mode switches, completed control strings, palette changes, bells and printer
// pass-through to the terminal's state. Much of this only records the new state and marks display
// work as pending, to be drawn by a later update. One callback, term_timer, serves blinking, the
// visual bell and update pacing, and tells them apart by the due tick saved when each timer was
// scheduled. Palette colours are merged from three layers into one table of entries. Print data
// waits in a queue whose tail is held back until printing ends.
static bool has(Terminal *term, unsigned bits)
{
    return (term->conformance & bits) != 0;
}

static void view_to_bottom_if(Terminal *term)
{
    if (term->scroll_on_disp) {
        term->view_top = 0;
        term->scrollbar_dirty = true;
    }
}

// The window hears of the raw mode at once, while the pointer change is left pending for the
// scheduled update. Raw mode needs both a tracking mode set by the host and no local ban on mouse
// reporting.
void term_update_raw_mouse_mode(Terminal *term)
{
    bool raw = term->mouse_mode != 0 && !term->mouse_forbidden;
    if (term->win && term->win->vt->set_raw_mouse_mode)
        term->win->vt->set_raw_mouse_mode(term->win, raw);
    term->win_pointer_pending = true;
    term_schedule_update(term);
}

// Intermediate 0 selects the standard modes and 1 the DEC private ones; other values and unknown
// mode numbers change nothing. Some modes depend on the conformance bits, and several of those put
// the parser back to ground when the bits are missing.
void term_set_mode(Terminal *term, uint32_t mode, uint32_t intermediate, int state)
{
    bool ext = has(term, CONF_EXTENSIONS);
    if (intermediate == 0) {
        switch (mode) {
        case 4:
            if (has(term, CONF_EDITING))
                term->insert_mode = state;
            else
                term->parse_state = PS_GROUND;
            break;
        case 12:
            // The sense is inverted: setting the mode turns local echo off.
            term->srm_local_echo = !state;
            break;
        case 20:
            term->newline_mode = state;
            break;
        case 34:
            if (has(term, CONF_C1) || ext)
                term->cursor_big = !state;
            break;
        }
        return;
    }
    if (intermediate != 1)
        return;
    switch (mode) {
    case 1:
        term->app_cursor_keys = state;
        break;
    case 2:
        // Resetting this mode is what enters VT52. Blinking stops there, and on return it is
        // restored from the blinktext setting and its timer is started again.
        term->vt52_mode = !state;
        if (term->vt52_mode) {
            term->vt52_bold = false;
            term->blink_real = false;
            term->text_blink_phase = false;
        } else {
            term->blink_real = term->blinktext;
            term_schedule_text_blink(term);
        }
        break;
    case 3:
        term_deselect(term);
        if (!term->no_remote_resize)
            term_request_resize_internal(term, state ? 132 : 80, term->rows);
        term->reset_132 = state;
        // The margins, the cursor and the screen contents are reset even when no_remote_resize
        // blocks the width change. Both screens get full-height margins.
        term->margin_top = term->alt_state.margin_top = 0;
        term->margin_bottom = term->alt_state.margin_bottom = term->rows - 1;
        term->curs = TermPos{0, 0};
        term->wrap_pending = false;
        term_erase(term, false, true, true);
        term_display_event(term);
        break;
    case 5: {
        uint32_t now = term_now(term);
        if (state && !term->reverse_video) {
            term->reverse_video_since = now;
        } else if (!state && term->reverse_video) {
            uint32_t elapsed = now - term->reverse_video_since;
            // A set and reset in quick succession is a flash, which could end before it is seen.
            // The visual bell covers the rest of 100 ms: set at tick 1000 and reset at 1030 gives
            // 70 ms more. The unsigned subtraction stays right when the tick counter wraps.
            if (elapsed < 100) {
                term->vbell_active = true;
                term->vbell_end = schedule_timer(static_cast<int>(100 - elapsed), term_timer, term);
            }
        }
        term->reverse_video = state;
        term_display_event(term);
        break;
    }
    case 6:
        term->origin_mode = state;
        break;
    case 7:
        term->wrap = state;
        // A wrap left pending from before must not outlast the mode.
        if (!state)
            term->wrap_pending = false;
        break;
    case 8:
        term->autorepeat_off = !state;
        break;
    case 25:
        if (has(term, CONF_C1) || ext) {
            term->cursor_visible = state;
            term_display_event(term);
        } else {
            term->parse_state = PS_GROUND;
        }
        break;
    case 47:
    case 1047:
        if (!ext) {
            term->parse_state = PS_GROUND;
            break;
        }
        term_deselect(term);
        // With no_alt_screen the target is forced to 0, so a request for the alternate screen
        // still ends on the main one.
        term_swap_screen(term, term->no_alt_screen ? 0 : state, mode == 1047, mode == 1047);
        view_to_bottom_if(term);
        break;
    case 1000:
    case 1002:
    case 1003:
        // The three modes share one field, so the last one set wins and resetting any of them ends
        // tracking: resetting 1000 also stops what 1003 started.
        term->mouse_mode = state ? (mode == 1000 ? 1 : mode == 1002 ? 2 : 3) : 0;
        term_update_raw_mouse_mode(term);
        break;
    case 1006:
        term->mouse_sgr = state;
        break;
    case 1015:
        term->mouse_urxvt = state;
        break;
    case 1048:
        if (!term->no_alt_screen)
            term_save_cursor(term, state);
        break;
    case 1049:
        // The cursor is saved before the switch to the alternate screen and restored after the
        // switch back, so the order of these steps around the swap matters.
        if (state && !term->no_alt_screen)
            term_save_cursor(term, true);
        if (!ext) {
            term->parse_state = PS_GROUND;
            break;
        }
        term_deselect(term);
        term_swap_screen(term, term->no_alt_screen ? 0 : state, true, false);
        if (!state && !term->no_alt_screen)
            term_save_cursor(term, false);
        view_to_bottom_if(term);
        break;
    case 2004:
        term->bracketed_paste = state;
        break;
    }
}

void term_set_title(Terminal *term, char **slot, int *cp, bool *pending, const char *text, int codepage)
{
    // The copy is made before the old title is freed, so text may point at the title already in
    // the slot. The slot owns the copy.
    char *copy = str_dup(text);
    mem_free(*slot);
    *slot = copy;
    *cp = codepage;
    *pending = true;
    term_schedule_update(term);
}

void term_string_execute(Terminal *term)
{
    // Terminates the collected bytes for use as a C string, so osc_len must be a valid index into
    // the buffer.
    term->osc_buffer[term->osc_len] = 0;
    if (term->string_kind == 1) {
        // Each byte of the string names a character whose word class becomes the first argument.
        // The unsigned cast keeps bytes from 0x80 up from giving negative indexes.
        for (int i = 0; i < term->osc_len; i++)
            term->wordness[static_cast<unsigned char>(term->osc_buffer[i])] = static_cast<int>(term->csi_args[0]);
        return;
    }
    if (term->string_kind != 0)
        return;
    int cp = term->ucsdata ? term->ucsdata->line_codepage : CODEPAGE_UTF8;
    uint32_t n = term->csi_args[0];
    // Command 0 passes both title tests and sets both titles, 1 sets the icon title, and 2 or 21
    // the window title.
    if ((n == 0 || n == 1) && !term->no_remote_wintitle)
        term_set_title(term, &term->icon_title, &term->icon_title_codepage, &term->icon_title_pending,
                       term->osc_buffer, cp);
    if ((n == 0 || n == 2 || n == 21) && !term->no_remote_wintitle)
        term_set_title(term, &term->window_title, &term->window_title_codepage,
                       &term->window_title_pending, term->osc_buffer, cp);
    if (n == 4 && term->ldisc && term->csi_nargs >= 2 && strcmp(term->osc_buffer, "?") == 0 &&
        term->csi_args[1] < TERM_PALETTE) {
        unsigned i = term->csi_args[1];
        const TermRgb &c = term->palette_entries[i];
        char buf[64];
        // Each 8-bit component is widened to 16 bits by 257, which repeats the byte: 0x80 becomes
        // 0x8080 and 0xff becomes 0xffff.
        int len = snprintf(buf, sizeof(buf), "\x1b]4;%u;rgb:%04x/%04x/%04x\a", i, c.r * 257u, c.g * 257u,
                           c.b * 257u);
        term_send_answer(term, buf, static_cast<size_t>(len));
    }
}

// The order in which the 22 configured colours fill the palette.
static const unsigned colour_slots[22] = {256, 257, 258, 259, 260, 261, 0, 8, 1, 9, 2,
                                          10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};

// Refills the configured layer 0, collects the window's overrides in layer 1 and, unless keep is
// set, drops the host's colours in layer 2. The single rebuild at the end makes all of it take
// effect together.
void term_palette_reset(Terminal *term, bool keep)
{
    TermPaletteLayer &l0 = term->palette_layers[0];
    for (int i = 0; i < 22; i++)
        l0.rgb[colour_slots[i]] = term->conf_tables.colours[i];
    // A 6x6x6 colour cube from entry 16 on, with levels 0, 95, 135, 175, 215 and 255. For i = 123
    // the digits are 3, 2, 3, so entry 139 becomes (175, 135, 175).
    for (int i = 0; i < 216; i++) {
        int r = i / 36, g = (i / 6) % 6, b = i % 6;
        auto lev = [](int v) { return static_cast<uint8_t>(v ? 40 * v + 55 : 0); };
        l0.rgb[16 + i] = TermRgb{lev(r), lev(g), lev(b)};
    }
    // A grey ramp from 8 to 238 in steps of 10, filling entries 232 to 255.
    for (int j = 0; j < 24; j++) {
        uint8_t v = static_cast<uint8_t>(10 * j + 8);
        l0.rgb[232 + j] = TermRgb{v, v, v};
    }
    for (int i = 0; i < TERM_PALETTE; i++)
        l0.present[i] = true;
    // Cleared before the window is asked, because term_palette_override can add entries but not
    // remove stale ones.
    memset(term->palette_layers[1].present, 0, sizeof(term->palette_layers[1].present));
    if (term->win && term->win->vt->palette_get_overrides)
        term->win->vt->palette_get_overrides(term->win, term);
    if (!keep)
        memset(term->palette_layers[2].present, 0, sizeof(term->palette_layers[2].present));
    term_palette_rebuild(term);
}

void term_reset_palette(Terminal *term)
{
    term_palette_reset(term, true);
}

// Stores the colour without rebuilding, so it shows after the next rebuild; term_palette_reset
// does one after asking the window.
void term_palette_override(Terminal *term, unsigned index, TermRgb rgb)
{
    if (index >= TERM_PALETTE)
        return;
    term->palette_layers[1].rgb[index] = rgb;
    term->palette_layers[1].present[index] = true;
}

void term_palette_set_host(Terminal *term, unsigned index, TermRgb rgb)
{
    if (index >= TERM_PALETTE)
        return;
    term->palette_layers[2].rgb[index] = rgb;
    term->palette_layers[2].present[index] = true;
    term_palette_rebuild(term);
}

// The highest layer with a colour present wins: host, then window, then configuration. Entries
// that differ from the merged result are updated and bounded by the half-open range [lo, hi); if
// none differ, hi stays 0 and nothing is flagged.
void term_palette_rebuild(Terminal *term)
{
    unsigned lo = TERM_PALETTE, hi = 0;
    for (unsigned i = 0; i < TERM_PALETTE; i++) {
        TermRgb c = term->palette_layers[0].rgb[i];
        for (int l = 2; l >= 1; l--)
            if (term->palette_layers[l].present[i]) {
                c = term->palette_layers[l].rgb[i];
                break;
            }
        TermRgb &e = term->palette_entries[i];
        if (e.r != c.r || e.g != c.g || e.b != c.b) {
            e = c;
            if (i < lo)
                lo = i;
            hi = i + 1;
        }
    }
    if (hi > lo) {
        // A change not yet taken up is widened rather than replaced: changes at 3 and 7 give [3,
        // 8), and with [5, 20) already waiting the result is [3, 20).
        if (term->palette_changed) {
            if (lo > term->palette_min)
                lo = term->palette_min;
            if (hi < term->palette_max)
                hi = term->palette_max;
        }
        term->palette_changed = true;
        term->palette_min = lo;
        term->palette_max = hi;
        term_invalidate(term);
    }
}

void term_bell(Terminal *term)
{
    uint32_t now = term_now(term);
    // Bells during an overload are not recorded; they still move bell_last further down.
    if (!term->bell_overloaded) {
        if (term->bell_times_len == term->bell_times_cap)
            mem_grow(term->bell_times, term->bell_times_cap, term->bell_times_len, 1);
        term->bell_times[term->bell_times_len++] = now;
        term->bell_count++;
    }
    size_t drop = 0;
    // Drops times more than bellovl_t before now. Comparing the signed difference keeps this right
    // when the tick counter wraps.
    while (drop < term->bell_times_len &&
           static_cast<int32_t>(term->bell_times[drop] - (now - static_cast<uint32_t>(term->bellovl_t))) < 0)
        drop++;
    if (drop) {
        memmove(term->bell_times, term->bell_times + drop, (term->bell_times_len - drop) * sizeof(uint32_t));
        term->bell_times_len -= drop;
        term->bell_count -= static_cast<int>(drop);
    }
    bool silent = false;
    if (term->bellovl) {
        // The bell that reaches the limit is itself silenced: with bellovl_n at 5, the fifth
        // within the period makes no sound. An overload ends with the first bell that comes at
        // least bellovl_s after the one before, and that bell sounds.
        if (!term->bell_overloaded && term->bell_count >= term->bellovl_n)
            term->bell_overloaded = true;
        else if (term->bell_overloaded &&
                 static_cast<int32_t>(now - term->bell_last) >= static_cast<int32_t>(term->bellovl_s))
            term->bell_overloaded = false;
        silent = term->bell_overloaded;
    }
    // Updated before the silent return, so suppressed bells also prolong the overload and only a
    // real pause ends it.
    term->bell_last = now;
    if (silent)
        return;
    if (term->win && term->win->vt->bell)
        term->win->vt->bell(term->win, term->beep);
    if (term->beep == 2) {
        term->vbell_active = true;
        term->vbell_end = schedule_timer(100, term_timer, term);
    }
    term_display_event(term);
}

void term_schedule_text_blink(Terminal *term)
{
    if (term->blink_real) {
        // The flag keeps a second timer from being started while one is outstanding.
        if (!term->text_blink_pending) {
            term->text_blink_pending = true;
            term->text_blink_next = schedule_timer(450, term_timer, term);
        }
    } else {
        term->text_blink_phase = false;
    }
}

void term_schedule_cursor_blink(Terminal *term)
{
    int t = term->platform->vt->caret_blink_time ? term->platform->vt->caret_blink_time(term->platform) : 0;
    if (term->blink_cur && term->has_focus && t > 0) {
        if (!term->cursor_blink_pending) {
            term->cursor_blink_pending = true;
            term->cursor_blink_next = schedule_timer(t, term_timer, term);
        }
    } else {
        // Without blinking, focus or a positive blink time the cursor rests in its true phase.
        // Clearing the flag makes term_timer ignore a timer that is still to fire.
        term->cursor_blink_phase = true;
        term->cursor_blink_pending = false;
    }
}

// A tick counts for a purpose only if it equals the due tick saved for it and its flag is still
// set, so timers that were replaced or cancelled have no effect here.
void term_timer(void *ctx, uint32_t tick)
{
    Terminal *term = static_cast<Terminal *>(ctx);
    if (term->text_blink_pending && tick == term->text_blink_next) {
        term->text_blink_pending = false;
        term->text_blink_phase = !term->text_blink_phase;
        if (term->blink_real)
            term_schedule_text_blink(term);
        else
            term->text_blink_phase = false;
        term->update_pending = true;
    }
    if (term->cursor_blink_pending && tick == term->cursor_blink_next) {
        term->cursor_blink_pending = false;
        term->cursor_blink_phase = !term->cursor_blink_phase;
        bool keep = term->cursor_blink_phase;
        term_schedule_cursor_blink(term);
        if (term->cursor_blink_pending)
            term->cursor_blink_phase = keep;
        term->update_pending = true;
    }
    if (term->vbell_active && tick == term->vbell_end) {
        term->vbell_active = false;
        term->update_pending = true;
    }
    // Paces drawing: after an update a 20 ms timer runs, and work that becomes pending meanwhile
    // waits for its tick.
    if (term->update_timer_running && tick == term->update_next)
        term->update_timer_running = false;
    if (term->update_pending && !term->update_timer_running) {
        term_update(term);
        term->update_timer_running = true;
        term->update_next = schedule_timer(20, term_timer, term);
    }
}

// Printing is switched on even if no job could be opened; printer_job is then null and
// printer_write discards the data.
void term_print_start(Terminal *term, bool only)
{
    term->printing = true;
    term->printing_only = only;
    term->printer_seq_state = 0;
    bufchain_clear(&term->printer_queue);
    term->printer_job = term->platform->vt->printer_open
                            ? term->platform->vt->printer_open(term->platform, conf_get_str(term->conf, CONF_Printer))
                            : nullptr;
}

static void printer_write(Terminal *term, const void *data, size_t len)
{
    if (term->printer_job && term->platform->vt->printer_write)
        term->platform->vt->printer_write(term->platform, term->printer_job, data, len);
}

void term_print_flush(Terminal *term)
{
    // The last 5 bytes stay queued because they may belong to the sequence that ends printing.
    // With 12 bytes queued, 7 are written. The loop is needed since the first chunk of the queue
    // can be shorter than that.
    while (bufchain_size(&term->printer_queue) > 5) {
        ptrlen pl = bufchain_prefix(&term->printer_queue);
        size_t n = bufchain_size(&term->printer_queue) - 5;
        if (n > pl.len)
            n = pl.len;
        printer_write(term, pl.ptr, n);
        bufchain_consume(&term->printer_queue, n);
    }
}

void term_print_finish(Terminal *term)
{
    if (!term->printing)
        return;
    term_print_flush(term);
    while (bufchain_size(&term->printer_queue) > 0) {
        unsigned char b;
        bufchain_fetch_consume(&term->printer_queue, &b, 1);
        // From the first ESC or 0x9B the rest of the held tail is dropped as control data: of a
        // tail of b, ESC, [, 4, i, only the b is printed.
        if (b == 0x1B || b == 0x9B) {
            bufchain_clear(&term->printer_queue);
            break;
        }
        printer_write(term, &b, 1);
    }
    if (term->printer_job && term->platform->vt->printer_close)
        term->platform->vt->printer_close(term->platform, term->printer_job);
    term->printer_job = nullptr;
    term->printing = term->printing_only = false;
}
