// Session control of the terminal window: choosing and starting the back end, the end of a
// connection, restart, reconfiguration and reset.
#include "windows/wingui.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ldisc/ldisc.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "utils/backend_info.h"
#include "terminal/terminal.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/windlg.h"
#include "windows/wingui_dialogs.h"
#include "windows/wingui_view.h"
#include "windows/winsys.h"

namespace {

// Runs a session through its life: wgs_connect_backend starts it, wgs_check_remote_exit notices
// its end, wgs_close_session takes it apart and wgs_restart_session connects again in the same
// window. A null wgs->backend means that there is no session, and session_ended keeps the end from
// being handled twice. The terminal outlives the sessions and reaches the back end only through
// term_backend. wgs_change_settings applies new settings to the live objects by comparing them
// with a copy of the old ones.
void wgs_term_backend_size(TermBackend *tb, int cols, int rows)
{
    WinGuiSeat *wgs = reinterpret_cast<WinGuiSeat *>(reinterpret_cast<char *>(tb) -
                                                     offsetof(WinGuiSeat, term_backend));
    // The terminal can change size after the session has closed; then there is nobody to tell.
    if (wgs->backend)
        backend_size(wgs->backend, cols, rows);
}
const TermBackendVtable wgs_term_backend_vt = {
    .size = wgs_term_backend_size,
};

void set_both_titles(WinGuiSeat *wgs, const char *text)
{
    const TermWinVtable *vt = wgs->termwin.vt;
    // Either title function may be missing from the table.
    if (vt->set_icon_title)
        vt->set_icon_title(&wgs->termwin, text, CP_ACP);
    if (vt->set_title)
        vt->set_title(&wgs->termwin, text, CP_ACP);
}

}  // namespace

const BackendVtable *backend_vt_for_conf(Conf *conf)
{
    // Demo data replaces whatever protocol the settings name.
    if (demo_terminal_data)
        return &null_backend;
    int protocol = conf_get_int(conf, CONF_Protocol);
    // The table ends with a null entry.
    for (int i = 0; backends[i]; i++)
        if (backends[i]->protocol == protocol)
            return backends[i];
    char *caption = str_printf("%s Internal Error", appname);
    message_box(nullptr, "Unsupported protocol number found", caption, MB_OK | MB_ICONWARNING,
                false, 0);
    mem_free(caption);
    // Does not return, which is why no value follows.
    cleanup_and_exit(1);
}

void wgs_connect_backend(WinGuiSeat *wgs)
{
    wgs->passwd_state = false;
    const BackendVtable *vt = backend_vt_for_conf(wgs->conf);

    Conf *conf = wgs->conf;
    Conf *copy = nullptr;
    // An SSH session with sharing switched off still offers its connection to later ones: the copy
    // enables sharing as upstream only, so this session never joins another. Working on a copy
    // keeps the user's own setting unchanged.
    if (vt->protocol == PROT_SSH && !conf_get_bool(conf, CONF_ConnectionSharing)) {
        copy = conf_copy(conf);
        conf_set_bool(copy, CONF_ConnectionSharing, true);
        conf_set_bool(copy, CONF_ConnectionSharingUpstream, true);
        conf_set_bool(copy, CONF_ConnectionSharingDownstream, false);
        conf = copy;
    }

    // Set before the back end starts, as the previous session may have left it false.
    seat_set_trust_status(&wgs->seat, true);
    char *realhost = nullptr;
    char *error = backend_init(vt, &wgs->seat, &wgs->backend, wgs->logctx, conf,
                               conf_get_str(conf, CONF_HostName),
                               conf_get_int(conf, CONF_PortNumber), &realhost,
                               conf_get_bool(conf, CONF_TCPNoDelay),
                               conf_get_bool(conf, CONF_TCPKeepalives));
    // Destroyed on success and failure alike, so the back end must not rely on this object after
    // backend_init.
    if (copy)
        conf_destroy(copy);
    if (error) {
        // A serial connection has no host, so the message names its line instead.
        const char *dest = vt->protocol == PROT_SERIAL ? conf_get_str(wgs->conf, CONF_SerialLine)
                                                       : conf_get_str(wgs->conf, CONF_HostName);
        char *text = str_printf("Unable to open connection to\n%s\n%s", dest, error);
        char *caption = str_printf("%s Error", appname);
        message_box(nullptr, text, caption, MB_ICONERROR | MB_OK, false, 0);
        mem_free(caption);
        mem_free(text);
        mem_free(error);
        mem_free(realhost);
        // A connection that cannot start is a failure of the program; the usual clean-up
        // (the random seed among it) still runs.
        cleanup_and_exit(1);
    }

    term_set_default_title(wgs->term, realhost);
    mem_free(realhost);
    wgs->term_backend.vt = &wgs_term_backend_vt;
    term_set_backend(wgs->term, &wgs->term_backend);
    // Comes after backend_init because it needs the finished back end.
    wgs->ldisc = ldisc_create(wgs->conf, wgs->term, wgs->backend, &wgs->seat);

    wgs_menus_restart_offered(wgs, false);
    wgs->session_ended = false;
}

void wgs_check_remote_exit(void *ctx)
{
    WinGuiSeat *wgs = static_cast<WinGuiSeat *>(ctx);
    if (wgs->session_ended || !wgs->backend)
        return;
    int exitcode = backend_exitcode(wgs->backend);
    // A negative code means that the session is still running.
    if (exitcode < 0)
        return;
    int close_on_exit = conf_get_int(wgs->conf, CONF_CloseOnExit);
    // Setting 0 always quits and 2 quits unless the code is INT_MAX: with 2, exit code 1 closes
    // the program, while INT_MAX keeps the window open. Setting 1 always keeps it.
    if (close_on_exit == 0 || (close_on_exit == 2 && exitcode != INT_MAX)) {
        PostQuitMessage(0);
        return;
    }
    queue_toplevel_callback(wgs_close_session, wgs);
    // Set before the box opens, since its message loop can deliver another exit notice, which then
    // returns at the top.
    wgs->session_ended = true;
    if (exitcode != INT_MAX) {
        show_mouse_pointer(wgs, true);
        message_box(wgs->term_hwnd, "Connection closed by remote host", appname,
                    MB_OK | MB_ICONINFORMATION, false, 0);
    }
}

// May run twice for one session, after a fatal error and again after the exit check; the null
// tests make the second run harmless.
void wgs_close_session(void *ctx)
{
    WinGuiSeat *wgs = static_cast<WinGuiSeat *>(ctx);
    wgs->session_ended = true;
    char *title = str_printf("%s (inactive)", appname);
    set_both_titles(wgs, title);
    mem_free(title);
    // Freed before the back end, which it was created with.
    if (wgs->ldisc) {
        ldisc_free(wgs->ldisc);
        wgs->ldisc = nullptr;
    }
    if (wgs->backend) {
        backend_free(wgs->backend);
        wgs->backend = nullptr;
        // Detached so that the terminal no longer passes sizes on to a back end that is gone.
        term_set_backend(wgs->term, nullptr);
        // Relies on wgs->backend being null already: it then asks for no specials and only removes
        // the old submenu.
        win_seat_update_specials_menu(&wgs->seat);
    }
    wgs_menus_restart_offered(wgs, true);
}

void wgs_restart_session(WinGuiSeat *wgs)
{
    // With a live session nothing happens, so a stray command cannot replace a running back end.
    if (wgs->backend)
        return;
    logpolicy_eventlog(&wgs->logpolicy, "----- Session restarted -----");
    term_power_on_reset(wgs->term, false);
    wgs_connect_backend(wgs);
}

void wgs_reset_terminal(WinGuiSeat *wgs)
{
    term_power_on_reset(wgs->term, true);
    // The line discipline has to look again at echo and editing after the reset; it is null once
    // the session has closed.
    if (wgs->ldisc)
        ldisc_update_echo_edit(wgs->ldisc);
}

void wgs_change_settings(WinGuiSeat *wgs)
{
    // The dialog processes messages, so the same command can arrive again while it is open.
    if (wgs->in_reconfig)
        return;
    wgs->in_reconfig = true;
    term_save_title_to_conf(wgs->term, wgs->conf);
    // Copied after the title is saved, so that saving does not show up as a change below.
    Conf *prev = conf_copy(wgs->conf);
    int cfginfo = wgs->backend ? backend_cfg_info(wgs->backend) : 0;
    bool applied = run_reconfig_box(wgs->conf, cfginfo);
    wgs->in_reconfig = false;
    if (!applied) {
        conf_destroy(prev);
        return;
    }
    Conf *conf = wgs->conf;
    HWND hwnd = wgs->term_hwnd;

    cursor_settings_refresh(wgs);
    int lock = conf_get_int(conf, CONF_LockSize);
    for (HMENU m : wgs->menus)
        EnableMenuItem(m, IDM_FULL_SCREEN, MF_BYCOMMAND | (lock == 1 ? MF_GRAYED : MF_ENABLED));
    if (IsZoomed(hwnd) && lock == 1)
        ShowWindow(hwnd, SW_RESTORE);

    log_reconfig(wgs->logctx, conf);
    // Tested again here, because the session may have ended while the dialog was open.
    if (wgs->ldisc) {
        ldisc_configure(wgs->ldisc, conf);
        ldisc_update_echo_edit(wgs->ldisc);
    }

    if (conf_get_bool(conf, CONF_UseSystemColours) != conf_get_bool(prev, CONF_UseSystemColours))
        term_palette_rebuild(wgs->term);
    term_reconfig(wgs->term, conf);
    wgs_set_mouse_clipboards(wgs);
    palette_free(wgs);
    palette_create(wgs);
    if (wgs->backend)
        backend_reconfig(wgs->backend, conf);

    int rows = conf_get_int(conf, CONF_TermHeight), cols = conf_get_int(conf, CONF_TermWidth);
    int savelines = conf_get_int(conf, CONF_ScrollbackLines);
    // Lock settings 1 and 2 apply the configured size even if no number changed, and 3 does so for
    // a maximised window.
    if (rows != conf_get_int(prev, CONF_TermHeight) || cols != conf_get_int(prev, CONF_TermWidth) ||
        savelines != conf_get_int(prev, CONF_ScrollbackLines) || lock == 1 || lock == 2 ||
        (lock == 3 && IsZoomed(hwnd)))
        term_size(wgs->term, rows, cols, savelines);

    // Starts at 1 and rises to 2 when the frame, the zoom state or the font changes; reset_window
    // at the end gets the result.
    int level = 1;
    LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    LONG_PTR exstyle = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    LONG_PTR nstyle = style, nexstyle = exstyle;
    bool on_top = conf_get_bool(conf, CONF_AlwaysOnTop);
    if (on_top != conf_get_bool(prev, CONF_AlwaysOnTop)) {
        SetWindowPos(hwnd, on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE);
        // exstyle was read before SetWindowPos changed the flag. Without this toggle, the write
        // below could put the old state back.
        nexstyle ^= WS_EX_TOPMOST;
    }
    if (conf_get_bool(conf, CONF_SunkenEdge))
        nexstyle |= WS_EX_CLIENTEDGE;
    else
        nexstyle &= ~static_cast<LONG_PTR>(WS_EX_CLIENTEDGE);
    bool full = is_full_screen(wgs);
    // Full screen has a scroll bar setting of its own.
    if (conf_get_bool(conf, full ? CONF_ScrollBarFullScreen : CONF_ScrollBar))
        nstyle |= WS_VSCROLL;
    else
        nstyle &= ~static_cast<LONG_PTR>(WS_VSCROLL);
    // The sizing border goes for a locked size and for full screen; the maximise box depends on
    // the lock alone.
    if (lock == 1 || full)
        nstyle &= ~static_cast<LONG_PTR>(WS_THICKFRAME);
    else
        nstyle |= WS_THICKFRAME;
    if (lock == 1)
        nstyle &= ~static_cast<LONG_PTR>(WS_MAXIMIZEBOX);
    else
        nstyle |= WS_MAXIMIZEBOX;
    if (nstyle != style || nexstyle != exstyle) {
        if (nstyle != style)
            SetWindowLongPtrW(hwnd, GWL_STYLE, nstyle);
        if (nexstyle != exstyle)
            SetWindowLongPtrW(hwnd, GWL_EXSTYLE, nexstyle);
        // Windows caches the frame, so new style bits take effect only with SWP_FRAMECHANGED.
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     SWP_NOACTIVATE | SWP_NOCOPYBITS | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER |
                         SWP_FRAMECHANGED);
        level = 2;
    }
    if (lock == 1 && IsZoomed(hwnd)) {
        SendMessageW(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
        level = 2;
    }

    const FontSetting *f = conf_get_font(conf, CONF_Font);
    const FontSetting *pf = conf_get_font(prev, CONF_Font);
    if (std::strcmp(f->name, pf->name) != 0 ||
        std::strcmp(conf_get_str(conf, CONF_LineCodePage),
                    conf_get_str(prev, CONF_LineCodePage)) != 0 ||
        f->bold != pf->bold || f->height != pf->height || f->charset != pf->charset ||
        conf_get_int(conf, CONF_FontQuality) != conf_get_int(prev, CONF_FontQuality) ||
        conf_get_int(conf, CONF_FontVTMode) != conf_get_int(prev, CONF_FontVTMode) ||
        conf_get_int(conf, CONF_BoldAsColour) != conf_get_int(prev, CONF_BoldAsColour) ||
        lock == 1 || lock == 3 || lock != conf_get_int(prev, CONF_LockSize))
        level = 2;

    InvalidateRect(hwnd, nullptr, TRUE);
    reset_window(wgs, level);
    // Freed last, because the comparisons above, including the font behind pf, still read it.
    conf_destroy(prev);
}
