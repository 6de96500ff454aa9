// Update scheduling and the pending window actions an update carries out.
#include "terminal/terminal.h"
#include "utils/timing.h"

namespace {

// Gathers redraw requests and carries them out together at a limited rate. term_schedule_update
// notes a request and queues update_callback, which runs term_update and starts a 20 ms timer.
// term_update first sends the window the actions that pending flags in Terminal have collected,
// then draws the scrollbar, text and cursor. The invalidating functions spoil cells of the display
// copy so that the next paint draws them again.
const TermPlatformVtable null_vt = {

};
TermPlatform null_platform = {&null_vt};

// Draws at once after idle, then at most every 20 ms: the timer of term_timer runs the next.
void update_callback(void *ctx)
{
    Terminal *term = static_cast<Terminal *>(ctx);
    // While the timer runs, update_pending is left set, so the request waits rather than being
    // lost.
    if (term->update_pending && !term->update_timer_running) {
        term_update(term);
        term->update_timer_running = true;
        term->update_next = schedule_timer(20, term_timer, term);
    }
}

}  // namespace

TermPlatform *term_null_platform()
{
    return &null_platform;
}

uint32_t term_now(Terminal *)
{
    return timing_clock_now();
}

void term_schedule_update(Terminal *term)
{
    // update_pending also keeps a second callback from being queued while a request is waiting, so
    // callers may ask as often as they like.
    if (term->update_pending)
        return;
    term->update_pending = true;
    queue_toplevel_callback(update_callback, term);
}

void term_display_event(Terminal *term)
{
    // With this setting, new output brings a view that was scrolled back to the live screen.
    if (term->scroll_on_disp) {
        term->view_top = 0;
        term->scrollbar_dirty = true;
    }
    // The cursor is put in its shown phase and the old blink is dropped before a new one is
    // scheduled.
    term->cursor_blink_phase = true;
    term->cursor_blink_pending = false;
    term_schedule_cursor_blink(term);
    term_schedule_update(term);
}

// Setting every colour bit makes both colour fields 511, beyond the 262 palette entries, so the
// display copy no longer matches what a cell really holds and the cell is painted again.
void term_invalidate(Terminal *term)
{
    for (int y = 0; y < term->disp_rows; y++)
        for (int x = 0; x < term->disp_cols; x++)
            term->disptext[y]->cells[x].attr |= ATTR_COLOURS;
    term_schedule_update(term);
}

// The bounds are window cells with right and bottom included; they are clipped to the display
// copy, and a rectangle wholly outside marks nothing.
void term_invalidate_rect(Terminal *term, int left, int top, int right, int bottom, bool immediately)
{
    if (top < 0)
        top = 0;
    if (bottom >= term->disp_rows)
        bottom = term->disp_rows - 1;
    if (right >= term->disp_cols)
        right = term->disp_cols - 1;
    if (left < 0)
        left = 0;
    for (int y = top; y <= bottom; y++) {
        TermLine *d = term->disptext[y];
        int l = left, r = right;
        // Cells of a double-width line cover two columns, so columns 10 to 21 become cells 5 to
        // 11. The extra cell on the right is clipped at the edge.
        if ((d->line_attr & LINE_SIZE_MASK) != LATTR_NORM) {
            l = left / 2;
            r = right / 2 + 1;
            if (r >= term->disp_cols)
                r = term->disp_cols - 1;
        }
        for (int x = l; x <= r; x++)
            d->cells[x].attr |= ATTR_COLOURS;
    }
    // term_paint runs here without the begin_draw that term_update makes, so this path is for a
    // caller that already has drawing open.
    if (immediately)
        term_paint(term);
    else
        term_schedule_update(term);
}

void term_update(Terminal *term)
{
    // Cleared first, so a request made by a window function called below is queued anew. The flags
    // that follow are likewise cleared before their calls.
    term->update_pending = false;
    const TermWinVtable *vt = term->win ? term->win->vt : nullptr;
    if (term->win_move_pending) {
        term->win_move_pending = false;
        if (vt && vt->move)
            vt->move(term->win, term->win_move_x, term->win_move_y);
    }
    if (term->win_resize_pending == WIN_RESIZE_NEED_SEND) {
        // The state moves on before the call, so a window that answers from within request_resize
        // finds the terminal already awaiting the reply.
        term->win_resize_pending = WIN_RESIZE_AWAIT_REPLY;
        if (vt && vt->request_resize)
            vt->request_resize(term->win, term->win_resize_cols, term->win_resize_rows);
    }
    if (term->win_zorder_pending) {
        term->win_zorder_pending = false;
        if (vt && vt->set_zorder)
            vt->set_zorder(term->win, term->win_zorder_top);
    }
    if (term->win_minimise_pending) {
        term->win_minimise_pending = false;
        if (vt && vt->set_minimised)
            vt->set_minimised(term->win, term->win_minimise_state);
    }
    if (term->win_maximise_pending) {
        term->win_maximise_pending = false;
        if (vt && vt->set_maximised)
            vt->set_maximised(term->win, term->win_maximise_state);
    }
    if (term->window_title_pending) {
        term->window_title_pending = false;
        if (vt && vt->set_title)
            vt->set_title(term->win, term->window_title, term->window_title_codepage);
    }
    if (term->icon_title_pending) {
        term->icon_title_pending = false;
        if (vt && vt->set_icon_title)
            vt->set_icon_title(term->win, term->icon_title, term->icon_title_codepage);
    }
    if (term->win_pointer_pending) {
        term->win_pointer_pending = false;
        if (vt && vt->set_raw_mouse_pointer)
            vt->set_raw_mouse_pointer(term->win, term->mouse_mode != 0 && !term->mouse_forbidden);
    }
    if (term->win_refresh_pending) {
        term->win_refresh_pending = false;
        if (vt && vt->refresh)
            vt->refresh(term->win);
    }
    if (term->palette_changed) {
        term->palette_changed = false;
        if (vt && vt->palette_set) {
            unsigned char rgb[TERM_PALETTE * 3];
            // palette_max is exclusive: a minimum of 4 and a maximum of 6 send entries 4 and 5 as
            // six bytes. The range must lie within TERM_PALETTE, for which rgb is sized.
            unsigned n = term->palette_max - term->palette_min;
            for (unsigned i = 0; i < n; i++) {
                const TermRgb &c = term->palette_entries[term->palette_min + i];
                rgb[3 * i] = c.r;
                rgb[3 * i + 1] = c.g;
                rgb[3 * i + 2] = c.b;
            }
            vt->palette_set(term->win, term->palette_min, n, rgb);
        }
    }
    // If the window cannot draw now, scrollbar_dirty stays set for a later update; the window
    // actions above have already been sent.
    if (!vt || !vt->begin_draw || !vt->begin_draw(term->win))
        return;
    if (term->scrollbar_dirty) {
        term->scrollbar_dirty = false;
        int n = term_scrollback_count(term);
        if (vt->set_scrollbar)
            vt->set_scrollbar(term->win, n + term->rows, term->view_top + n, term->rows);
    }
    term_paint(term);
    if (vt->set_cursor_pos)
        vt->set_cursor_pos(term->win, term->curs.x, term->curs.y - term->view_top);
    if (vt->end_draw)
        vt->end_draw(term->win);
}
