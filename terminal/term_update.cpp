// Update scheduling and the pending window actions an update carries out.
#include "terminal/terminal.h"

namespace {

unsigned long null_now(TermPlatform *)
{
    return 0;
}
unsigned long null_schedule(TermPlatform *, int ms, TermTimerFn, void *)
{
    return static_cast<unsigned long>(ms);
}
void null_queue(TermPlatform *, TermCallbackFn fn, void *ctx)
{
    fn(ctx);
}

const TermPlatformVtable null_vt = {null_now, null_schedule, null_queue, nullptr, nullptr, nullptr, nullptr};
TermPlatform null_platform = {&null_vt};

void update_callback(void *ctx)
{
    Terminal *term = static_cast<Terminal *>(ctx);
    if (term->update_pending && !term->update_timer_running) {
        term_update(term);
        if (term->platform == &null_platform)
            return;  // no timers: every update runs at once
        term->update_timer_running = true;
        term->update_next = term->platform->vt->schedule_timer(term->platform, 20, term_timer, term);
    }
}

}  // namespace

TermPlatform *term_null_platform()
{
    return &null_platform;
}

unsigned long term_now(Terminal *term)
{
    return term->platform->vt->now(term->platform);
}

void term_schedule_update(Terminal *term)
{
    if (term->update_pending)
        return;
    term->update_pending = true;
    term->platform->vt->queue_callback(term->platform, update_callback, term);
}

void term_display_event(Terminal *term)
{
    if (term->scroll_on_disp) {
        term->view_top = 0;
        term->scrollbar_dirty = true;
    }
    term->cursor_blink_phase = true;
    term->cursor_blink_pending = false;
    term_schedule_cursor_blink(term);
    term_schedule_update(term);
}

void term_invalidate(Terminal *term)
{
    for (int y = 0; y < term->disp_rows; y++)
        for (int x = 0; x < term->disp_cols; x++)
            term->disptext[y][x].attr = ATTR_COLOURS;
    term->display_invalid = true;
    term_schedule_update(term);
}

void term_update(Terminal *term)
{
    term->update_pending = false;
    const TermWinVtable *vt = term->win ? term->win->vt : nullptr;
    if (term->win_move_pending) {
        term->win_move_pending = false;
        if (vt && vt->move)
            vt->move(term->win, term->win_move_x, term->win_move_y);
    }
    if (term->win_resize_pending == WIN_RESIZE_NEED_SEND) {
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
}
