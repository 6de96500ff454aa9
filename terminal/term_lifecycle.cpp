// The terminal's lifecycle: creation, settings, reconfiguration, reset and resize.
#include <cstring>

#include "terminal/term_prompts.h"
#include "terminal/terminal.h"
#include "utils/memory.h"
#include "utils/timing.h"
#include "utils/str.h"

// Creates, configures, resizes, resets and releases a Terminal. A new one has settings but no
// screen: the first term_size call builds the line trees, and later calls move lines between
// screen and scrollback. term_init serves both term_new and term_restart, and term_copy_settings
// serves both term_init and term_reconfig, so a plain setting is read in one place. The terminal
// owns its Conf copy, while the window, backend, log and platform are borrowed pointers. term_shut
// releases the contents and must be followed by term_free or term_restart.
bool legacy_charset_handling = false;

bool term_set_legacy_charset_handling(bool value)
{
    legacy_charset_handling = !value;
    return true;
}

// Copies the settings that can simply be overwritten at any time. Modes such as wrap, origin,
// use_bce and blink_real are left out on purpose: term_reconfig touches those only when their
// setting changed, so that applying unrelated settings keeps their live state.
void term_copy_settings(Terminal *term)
{
    Conf *c = term->conf;
    term->ansi_colour = conf_get_bool(c, CONF_ANSIColour);
    term->no_arabic_shaping = conf_get_bool(c, CONF_DisableArabicShaping);
    term->beep = conf_get_int(c, CONF_Beep);
    term->bellovl = conf_get_bool(c, CONF_BellOverload);
    term->bellovl_n = conf_get_int(c, CONF_BellOverloadN);
    term->bellovl_s = conf_get_int(c, CONF_BellOverloadS);
    term->bellovl_t = conf_get_int(c, CONF_BellOverloadT);
    term->no_bidi = conf_get_bool(c, CONF_DisableBidi);
    term->no_bracketed_paste = conf_get_bool(c, CONF_DisableBracketedPaste);
    term->bksp_is_delete = conf_get_bool(c, CONF_BackspaceIsDelete);
    term->blink_cur = conf_get_bool(c, CONF_BlinkCur);
    term->blinktext = conf_get_bool(c, CONF_BlinkText);
    term->cjk_ambig_wide = conf_get_bool(c, CONF_CJKAmbigWide);
    term->term_height = conf_get_int(c, CONF_TermHeight);
    term->term_width = conf_get_int(c, CONF_TermWidth);
    term->cr_lf = conf_get_bool(c, CONF_CRImpliesLF);
    term->erase_to_scrollback = conf_get_bool(c, CONF_EraseToScrollback);
    term->funky_type = conf_get_int(c, CONF_LinuxFunctionKeys);
    term->sharrows_type = conf_get_int(c, CONF_ShiftedArrowKeys);
    term->lf_cr = conf_get_bool(c, CONF_LFImpliesCR);
    term->logflush_on = conf_get_bool(c, CONF_LogFlush);
    term->logtype = conf_get_int(c, CONF_LogType);
    term->mouse_override = conf_get_bool(c, CONF_MouseOverride);
    term->nethack_keypad = conf_get_bool(c, CONF_NetHackKeypad);
    term->no_alt_screen = conf_get_bool(c, CONF_NoAltScreen);
    term->no_applic_c = conf_get_bool(c, CONF_NoApplicationCursors);
    term->no_applic_k = conf_get_bool(c, CONF_NoApplicationKeys);
    term->no_dbackspace = conf_get_bool(c, CONF_NoDBackspace);
    term->no_mouse_rep = conf_get_bool(c, CONF_NoMouseReporting);
    term->mouse_forbidden = term->no_mouse_rep;
    term->no_remote_charset = conf_get_bool(c, CONF_NoRemoteCharset);
    term->no_remote_resize = conf_get_bool(c, CONF_NoRemoteResize);
    term->no_remote_wintitle = conf_get_bool(c, CONF_NoRemoteWinTitle);
    term->no_remote_clearscroll = conf_get_bool(c, CONF_NoRemoteClearScroll);
    term->rawcnp = conf_get_bool(c, CONF_RawCNP);
    term->utf8linedraw = conf_get_bool(c, CONF_UTF8linedraw);
    term->rect_select = conf_get_bool(c, CONF_RectSelect);
    term->remote_qtitle_action = conf_get_int(c, CONF_RemoteQTitleAction);
    term->rxvt_homeend = conf_get_bool(c, CONF_RXVTHomeEnd);
    term->scroll_on_disp = conf_get_bool(c, CONF_ScrollOnDisp);
    term->scroll_on_key = conf_get_bool(c, CONF_ScrollOnKey);
    term->xterm_256_colour = conf_get_bool(c, CONF_Xterm256Colour);
    term->true_colour = conf_get_bool(c, CONF_TrueColour);

    // This runs again on each reconfiguration, so the old text has to go first or the new
    // answerback would be appended to it.
    strbuf_truncate(term->answerback, 0);
    for (const char *p = conf_get_str(c, CONF_Answerback); *p;) {
        const char *end;
        unsigned char b = parse_caret_char(p, &end);
        // When parse_caret_char leaves end null, the byte at p is stored as it stands and p
        // advances by one.
        if (end) {
            put_byte(term->answerback, b);
            p = end;
        } else {
            put_byte(term->answerback, static_cast<unsigned char>(*p++));
        }
    }
}

// Caches the table settings in the terminal so that term_restart can hand them back without
// reading the Conf again. Colours lie in the Conf as 22 triples, so entry 7 is read from indices
// 21, 22 and 23.
static void read_conf_tables(Terminal *term)
{
    TermConfTables &t = term->conf_tables;
    for (int i = 0; i < 256; i++)
        t.wordness[i] = conf_get_int_int(term->conf, CONF_Wordness, i);
    for (int i = 0; i < 22; i++)
        t.colours[i] = TermRgb{static_cast<uint8_t>(conf_get_int_int(term->conf, CONF_Colour, i * 3)),
                               static_cast<uint8_t>(conf_get_int_int(term->conf, CONF_Colour, i * 3 + 1)),
                               static_cast<uint8_t>(conf_get_int_int(term->conf, CONF_Colour, i * 3 + 2))};
}

// Fills a zeroed terminal; it takes the settings store, whose tables are read unless given.
static void term_init(Terminal *term, Conf *conf, UnicodeData *ucsdata, TermWin *win,
                      const TermConfTables *tables)
{
    term->win = win;
    term->ucsdata = ucsdata;
    term->conf = conf;
    // Only term_restart passes tables; they are a copy it took before clearing the terminal.
    if (tables)
        term->conf_tables = *tables;
    else
        read_conf_tables(term);
    term->platform = term_null_platform();
    term->conformance = 0xFFFF;
    strcpy(term->da_reply, "\x1b[?6c");
    bufchain_init_empty(&term->pending_output);
    bufchain_init_empty(&term->printer_queue);
    term->has_focus = true;
    // The buffer must exist before term_copy_settings, which truncates and refills it.
    term->answerback = strbuf_new();
    term_copy_settings(term);
    term->selstate = SEL_NONE;
    // A size of -1 matches no real size, so the first term_size call goes on to build the screens
    // instead of leaving by its same-size exit.
    term->rows = term->cols = -1;
    term->blank_cell = TermChar{BLANK_CHR, ATTR_DEFAULT, CellTrueColour{}, 0};
    term->erase_cell = term->blank_cell;
    term_power_on(term, true);
    term->current_trust = true;
    // Titles are heap strings from the start, because term_shut frees them with mem_free.
    term->window_title = str_dup("");
    term->icon_title = str_dup("");
    term->mouse_select_clipboards[0] = CLIP_LOCAL;
    term->n_mouse_select_clipboards = 1;
    term->mouse_paste_clipboard = CLIP_NULL;
    term->mouse_last_button = MBT_NOTHING;
    term->mouse_last_motion = TermPos{-1, -1};
    term->bidi_ctx = bidi_new();
    term_palette_reset(term, false);
}

// The caller keeps its own conf, since the terminal works on a copy. ucsdata and win are stored as
// plain pointers and are not freed here, so they must outlive the terminal.
Terminal *term_new(Conf *conf, UnicodeData *ucsdata, TermWin *win)
{
    Terminal *term = mem_new_array<Terminal>(1);
    // Later code relies on the zeroes: a null screen marks a terminal that has not been sized, and
    // null trees and display are skipped on release.
    memset(static_cast<void *>(term), 0, sizeof(*term));
    term_init(term, conf_copy(conf), ucsdata, win, nullptr);
    return term;
}

// Takes the first line out until the tree is empty, then destroys the tree itself. A null tree is
// accepted, as a terminal that was never sized has none.
static void free_tree_lines(LineRing *t)
{
    if (!t)
        return;
    TermLine *l;
    while ((l = static_cast<TermLine *>(delpos234(t, 0))) != nullptr)
        line_free(l);
    destroy234(t);
}

static void free_display(Terminal *term)
{
    // disp_rows is the height the copy was made with. term->rows may already hold the new height
    // when term_size calls this, so it can't be used as the bound.
    for (int i = 0; i < term->disp_rows; i++)
        line_free(term->disptext[i]);
    mem_free(term->disptext);
    term->disptext = nullptr;
    term->disp_rows = term->disp_cols = 0;
}

// Releases what the terminal holds but keeps the Terminal and its Conf, which term_restart reuses.
// Most pointers are left dangling, so the terminal must not be used again until it is freed or
// restarted.
void term_shut(Terminal *term)
{
    term_prompt_discard(term);
    // Timers and queued callbacks carry the terminal as their context, as the one from
    // term_resize_done does; they are dropped before the data they would use is freed.
    expire_timer_context(term);
    delete_callbacks_for_context(term);
    free_tree_lines(term->screen);
    free_tree_lines(term->alternate_screen);
    // Scrollback holds CompressedLine entries rather than TermLine, so free_tree_lines can't be
    // used for it.
    if (term->scrollback) {
        CompressedLine *cl;
        while ((cl = static_cast<CompressedLine *>(delpos234(term->scrollback, 0))) != nullptr)
            compressed_line_free(cl);
        destroy234(term->scrollback);
    }
    free_display(term);
    bufchain_clear(&term->pending_output);
    if (term->printer_job && term->platform->vt->printer_close)
        term->platform->vt->printer_close(term->platform, term->printer_job);
    bufchain_clear(&term->printer_queue);
    mem_free(term->tab_stops);
    mem_free(term->window_title);
    mem_free(term->icon_title);
    mem_free(term->bell_times);
    term_bidi_cache_free(term);
    bidi_free(term->bidi_ctx);
    mem_free(term->bidi_from);
    mem_free(term->bidi_to);
    mem_free(term->last_selected_text);
    mem_free(term->last_selected_attr);
    mem_free(term->last_selected_tc);
    mem_free(term->paste_buffer);
    strbuf_free(term->answerback);
}

// Needs a terminal that has been through term_size, because rows is -1 before that and is used as
// the array length.
void term_make_display(Terminal *term)
{
    free_display(term);
    term->disptext = mem_new_array<TermLine *>(static_cast<size_t>(term->rows));
    TermChar inval = term->blank_cell;
    inval.attr = ATTR_COLOURS;
    for (int i = 0; i < term->rows; i++)
        term->disptext[i] = line_new(term->cols, &inval);
    term->disp_rows = term->rows;
    term->disp_cols = term->cols;
}

void term_free(Terminal *term)
{
    if (!term)
        return;
    term_shut(term);
    // The Conf goes here and not in term_shut, because term_restart still needs it after a
    // shutdown.
    conf_destroy(term->conf);
    mem_free(term);
}

// Starts over in the same memory with the same Conf, window and tables. Nothing is released here,
// so term_shut has to come first. The backend, log, platform and line-discipline links are cleared
// along with the size, so the caller must set them and call term_size again.
void term_restart(Terminal *term)
{
    Conf *conf = term->conf;
    UnicodeData *ucsdata = term->ucsdata;
    TermWin *win = term->win;
    TermConfTables tables = term->conf_tables;
    memset(static_cast<void *>(term), 0, sizeof(*term));
    term_init(term, conf, ucsdata, win, &tables);
}

// Applies new settings to a live terminal. All comparisons come first, because the old Conf is
// destroyed halfway through. The caller keeps conf, which must not be the terminal's own Conf
// object, as it is still read after that point.
void term_reconfig(Terminal *term, Conf *conf)
{
    Conf *old = term->conf;
    bool wrap_changed = conf_get_bool(old, CONF_AutoWrapMode) != conf_get_bool(conf, CONF_AutoWrapMode);
    bool origin_changed = conf_get_bool(old, CONF_DECOriginMode) != conf_get_bool(conf, CONF_DECOriginMode);
    bool bce_changed = conf_get_bool(old, CONF_BCE) != conf_get_bool(conf, CONF_BCE);
    bool blink_changed = conf_get_bool(old, CONF_BlinkText) != conf_get_bool(conf, CONF_BlinkText);
    bool bidi_changed = conf_get_bool(old, CONF_DisableBidi) != conf_get_bool(conf, CONF_DisableBidi) ||
                        conf_get_bool(old, CONF_DisableArabicShaping) !=
                            conf_get_bool(conf, CONF_DisableArabicShaping);
    bool classes_changed = false;
    for (int i = 0; i < 256; i++)
        if (conf_get_int_int(old, CONF_Wordness, i) != conf_get_int_int(conf, CONF_Wordness, i))
            classes_changed = true;
    if (strcmp(conf_get_str(old, CONF_WinTitle), conf_get_str(conf, CONF_WinTitle)) != 0)
        term_set_title(term, &term->window_title, &term->window_title_codepage, &term->window_title_pending,
                       conf_get_str(conf, CONF_WinTitle), 0);
    bool colours_changed = false;
    // 66 is the 22 colours times three components that read_conf_tables loads.
    for (int i = 0; i < 66; i++)
        if (conf_get_int_int(old, CONF_Colour, i) != conf_get_int_int(conf, CONF_Colour, i))
            colours_changed = true;

    term->conf = conf_copy(conf);
    conf_destroy(old);
    // The tables must be refreshed before the word classes are copied out of them below.
    read_conf_tables(term);
    if (bidi_changed)
        term_bidi_cache_clear(term);

    if (wrap_changed) {
        // Both the live state and the saved state of the other screen are set, so the mode does
        // not change back when the screens are swapped.
        term->wrap = term->alt_state.wrap = conf_get_bool(conf, CONF_AutoWrapMode);
        if (!term->wrap)
            term->wrap_pending = term->alt_state.wrap_pending = false;
    }
    if (origin_changed)
        term->origin_mode = term->alt_state.origin_mode = conf_get_bool(conf, CONF_DECOriginMode);
    if (bce_changed) {
        term->use_bce = conf_get_bool(conf, CONF_BCE);
        term_recompute_erase_cell(term);
    }
    if (blink_changed)
        term->blink_real = conf_get_bool(conf, CONF_BlinkText);
    // The live word classes are replaced only if the setting itself differs, so other changes
    // leave them as they are.
    if (classes_changed)
        memcpy(term->wordness, term->conf_tables.wordness, sizeof(term->wordness));

    // A terminal that has not been sized has no screens to swap, hence the second test. This
    // depends on the setting being on, not on its having changed.
    if (conf_get_bool(conf, CONF_NoAltScreen) && term->screen)
        term_swap_screen(term, 0, false, false);
    if (conf_get_bool(conf, CONF_NoRemoteCharset)) {
        term->charset_kind[0] = term->charset_kind[1] = CHARSET_LINE;
        term->sco_acs = term->alt_state.sco_acs = 0;
        term->utf8_mode = false;
    }
    if (!conf_get_str(conf, CONF_Printer)[0])
        term_print_finish(term);
    if (colours_changed)
        term_palette_reset(term, true);

    term_schedule_text_blink(term);
    term_schedule_cursor_blink(term);
    // This has to precede the raw mouse call, which reads the mouse_forbidden value refreshed
    // here.
    term_copy_settings(term);
    if (term->win && term->win->vt->set_raw_mouse_mode)
        term->win->vt->set_raw_mouse_mode(term->win, term->mouse_mode != 0 && !term->mouse_forbidden);
    term->win_pointer_pending = true;
    term_schedule_update(term);
}

// Index 0 is the oldest line, as term_size appends at the end. With 500 lines, keep 200 and
// tempsblines 250, 300 lines go and tempsblines drops to 200, since it may not exceed what is
// stored. keep must not be negative or the loop would not end.
static void drop_oldest(Terminal *term, int keep)
{
    while (count234(term->scrollback) > keep)
        compressed_line_free(static_cast<CompressedLine *>(delpos234(term->scrollback, 0)));
    if (term->tempsblines > count234(term->scrollback))
        term->tempsblines = count234(term->scrollback);
}

// Resizes the terminal, changes the scrollback limit, or does both; the first call also creates
// the screens. A negative limit counts as 0 and each dimension is at least 1.
void term_size(Terminal *term, int newrows, int newcols, int newsave)
{
    if (newsave < 0)
        newsave = 0;
    // With the size unchanged only the scrollback limit is applied; the screens, tab stops and
    // backend are left alone.
    if (newrows == term->rows && newcols == term->cols) {
        if (newsave == term->scrollback_limit)
            return;
        if (term->screen) {
            term_deselect(term);
            drop_oldest(term, newsave);
            term->scrollback_limit = newsave;
            term->view_top = 0;
            term->scrollbar_dirty = true;
            term_schedule_update(term);
        }
        return;
    }
    term_deselect(term);
    if (newrows < 1)
        newrows = 1;
    if (newcols < 1)
        newcols = 1;
    // The line moves below work on the main screen, so it is swapped in first and the alternate
    // one is restored at the end.
    int save_alt = term->alt_active;
    if (term->screen)
        term_swap_screen(term, 0, false, false);
    term->margin_top = term->alt_state.margin_top = 0;
    term->margin_bottom = term->alt_state.margin_bottom = newrows - 1;
    if (!term->screen) {
        term->scrollback = linering_new();
        term->screen = linering_new();
        // Zero replaces the initial -1 to match the empty tree, and the growing loop then creates
        // every row.
        term->rows = 0;
    }
    VT_ASSERT(term->rows == count234(term->screen));

    TermChar blank = term->blank_cell;
    // Lines pushed out by an earlier shrink come back at the top before blank ones are added at
    // the bottom. Growing from 24 to 30 rows with tempsblines 4 restores four lines, moves the
    // cursor down four and adds two blanks.
    while (term->rows < newrows) {
        if (term->tempsblines > 0) {
            int sblen = count234(term->scrollback);
            VT_ASSERT(sblen >= term->tempsblines);
            CompressedLine *cl = static_cast<CompressedLine *>(delpos234(term->scrollback, sblen - 1));
            TermLine *line = line_decompress(cl);
            line->transient = false;
            compressed_line_free(cl);
            addpos234(term->screen, line, 0);
            term->tempsblines--;
            term->curs.y++;
            term->saved.pos.y++;
            term->alt_state.curs.y++;
            term->alt_state.saved.pos.y++;
        } else {
            TermLine *line = line_new(newcols, &blank);
            addpos234(term->screen, line, count234(term->screen));
        }
        term->rows++;
    }
    // Rows below the cursor are dropped first, whatever they contain; after that the top row goes
    // to scrollback. Going from 24 to 20 rows with the cursor on row 21 drops two rows, then
    // pushes two out and leaves the cursor on row 19.
    while (term->rows > newrows) {
        if (term->curs.y < term->rows - 1) {
            line_free(static_cast<TermLine *>(delpos234(term->screen, term->rows - 1)));
        } else {
            TermLine *line = static_cast<TermLine *>(delpos234(term->screen, 0));
            // Scrollback keeps a compressed form of its own, so the original line is freed
            // straight afterwards.
            addpos234(term->scrollback, line_compress(line), count234(term->scrollback));
            line_free(line);
            term->tempsblines++;
            term->curs.y--;
            term->saved.pos.y--;
            term->alt_state.curs.y--;
            term->alt_state.saved.pos.y--;
        }
        term->rows--;
    }
    VT_ASSERT(term->rows == newrows);
    VT_ASSERT(count234(term->screen) == newrows);

    // The limit is applied only now because shrinking may just have added lines.
    drop_oldest(term, newsave);
    VT_ASSERT(count234(term->scrollback) <= newsave);
    VT_ASSERT(count234(term->scrollback) >= term->tempsblines);
    term->view_top = 0;

    // The display copy is made again at the new size when first painted.
    free_display(term);
    term_bidi_cache_clear(term);

    // The alternate screen is rebuilt blank at the new size, so its contents do not survive a
    // resize.
    free_tree_lines(term->alternate_screen);
    term->alternate_screen = linering_new();
    for (int i = 0; i < newrows; i++)
        addpos234(term->alternate_screen, line_new(newcols, &term->erase_cell), i);
    term->alt_sblines = 0;

    int oldtabs = term->tab_stops_len;
    // The tab array only grows, so narrowing the window keeps stops beyond the edge for later.
    // Going from 80 to 100 columns adds stops at 80, 88 and 96.
    if (newcols > oldtabs) {
        unsigned char *t = mem_new_array<unsigned char>(static_cast<size_t>(newcols));
        if (oldtabs)
            memcpy(t, term->tab_stops, static_cast<size_t>(oldtabs));
        for (int i = oldtabs; i < newcols; i++)
            t[i] = (i % 8 == 0);
        mem_free(term->tab_stops);
        term->tab_stops = t;
        term->tab_stops_len = newcols;
    }

    // Saved positions move along with the lines and can leave the screen: a saved row 1 becomes -1
    // after two lines are pushed out, and is put back to 0.
    auto clamp = [&](TermPos &p) {
        if (p.y < 0)
            p.y = 0;
        if (p.y >= newrows)
            p.y = newrows - 1;
        if (p.x < 0)
            p.x = 0;
        if (p.x >= newcols)
            p.x = newcols - 1;
    };
    clamp(term->curs);
    clamp(term->saved.pos);
    clamp(term->alt_state.saved.pos);
    term->alt_state.curs = TermPos{0, 0};
    // The cursor may no longer be at the right edge, so a wrap waiting there is dropped.
    term->wrap_pending = term->alt_state.wrap_pending = false;
    term->scrollback_limit = newsave;
    term->rows = newrows;
    term->cols = newcols;

    if (save_alt)
        term_swap_screen(term, save_alt, false, false);
    term->scrollbar_dirty = true;
    term_schedule_update(term);
    // The backend hears of the size last, when rows and cols hold the final, clamped values.
    if (term->backend)
        term->backend->vt->size(term->backend, term->cols, term->rows);
}

void term_set_backend(Terminal *term, TermBackend *backend)
{
    term->backend = backend;
    term_prompt_discard(term);
    // Before the first term_size call rows and cols are -1, so there is no size to report yet;
    // term_size reports it later.
    if (backend && term->rows > 0 && term->cols > 0)
        backend->vt->size(backend, term->cols, term->rows);
}

void term_set_log(Terminal *term, TermLog *log)
{
    term->logctx = log;
}

void term_set_platform(Terminal *term, TermPlatform *platform)
{
    // platform is never left null, because term_shut and others reach through it without a test.
    term->platform = platform ? platform : term_null_platform();
}

void term_power_on_reset(Terminal *term, bool clear)
{
    term_power_on(term, clear);
    if (term->ldisc)
        term->ldisc->vt->update_echo_edit(term->ldisc);
    term->view_top = 0;
    term_deselect(term);
    term_update(term);
}

void term_request_resize(Terminal *term, int cols, int rows)
{
    term_request_resize_internal(term, cols, rows);
}

static void resume_callback(void *ctx)
{
    term_resume_output(static_cast<Terminal *>(ctx));
}

void term_resize_done(Terminal *term)
{
    // Only valid as the answer to a resize request that is still waiting.
    if (term->win_resize_pending != WIN_RESIZE_AWAIT_REPLY)
        consistency_stop("term->win_resize_pending == WIN_RESIZE_AWAIT_REPLY");
    term->win_resize_pending = WIN_RESIZE_NO;
    // Output resumes from a queued callback, not inside the window's own notification. term_shut
    // removes the callback if it has not run by then.
    queue_toplevel_callback(resume_callback, term);
}

// A configured title wins; otherwise the host name is joined to the program name, or the program
// name stands alone when host is null or empty. Both the window and the icon title get the same
// text.
void term_set_default_title(Terminal *term, const char *host)
{
    const char *wt = conf_get_str(term->conf, CONF_WinTitle);
    char *text = wt[0] ? str_dup(wt)
                 : host && host[0] ? str_printf("%s - %s", host, "Vantu Larimon")
                                   : str_dup("Vantu Larimon");
    term_set_title(term, &term->window_title, &term->window_title_codepage, &term->window_title_pending, text, 0);
    term_set_title(term, &term->icon_title, &term->icon_title_codepage, &term->icon_title_pending, text, 0);
    mem_free(text);
}

void term_save_title_to_conf(Terminal *term, Conf *conf)
{
    conf_set_str(conf, CONF_WinTitle, term->window_title);
}

// Returns a new string that the caller must free, or null for a mode it has no value for. IUTF8
// follows the line code page, and a terminal without ucsdata answers "no".
char *term_get_ttymode(Terminal *term, const char *name)
{
    if (strcmp(name, "ERASE") == 0)
        return str_dup(term->bksp_is_delete ? "^?" : "^H");
    if (strcmp(name, "IUTF8") == 0)
        return str_dup(term->ucsdata && term->ucsdata->line_codepage == CODEPAGE_UTF8 ? "yes" : "no");
    return nullptr;
}

// Both coordinates count from 0; term_size holds them below cols and rows.
void term_get_cursor(Terminal *term, int *x, int *y)
{
    *x = term->curs.x;
    *y = term->curs.y;
}

void term_set_minimised(Terminal *term, bool minimised)
{
    term->minimised = minimised;
}

void term_set_window_pos(Terminal *term, int x, int y)
{
    term->win_x = x;
    term->win_y = y;
}

void term_set_window_pixsize(Terminal *term, int width, int height)
{
    term->win_pixwidth = width;
    term->win_pixheight = height;
}

void term_set_focus(Terminal *term, bool has_focus)
{
    term->has_focus = has_focus;
    // Rescheduled here because the focus state has just changed.
    term_schedule_cursor_blink(term);
}
