// The terminal window's procedure: it turns window messages into calls on the terminal, the
// session and the window's parts.
#include "windows/wingui.h"

#include "crypto/random.h"
#include "proxy/backend.h"
#include "terminal/terminal.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/eventloop_win.h"
#include "windows/wingui_dialogs.h"
#include "windows/wingui_view.h"
#include "windows/winsys.h"

namespace {

// Receives the terminal window's messages and hands each to the part that deals with it.
// term_wndproc looks up the seat first; a case that returns gives the final answer, while one that
// breaks lets DefWindowProcW act too. Menu and system commands pass through on_command, whose
// result makes the same choice. Closing goes through on_close, which asks the user only if the
// session is still running and CONF_WarnOnClose is set, and adds the back end's warning if there
// is one. DestroyWindow then brings WM_DESTROY, which ends the message loop.
void on_close(WinGuiSeat *wgs)
{
    show_mouse_pointer(wgs, true);
    char *warning = nullptr;
    if (wgs->backend && wgs->backend->vt->close_warn_text)
        warning = wgs->backend->vt->close_warn_text(wgs->backend);
    if (wgs->session_ended || !conf_get_bool(wgs->conf, CONF_WarnOnClose)) {
        DestroyWindow(wgs->term_hwnd);
    } else {
        char *text = str_printf("Are you sure you want to close this session?%s%s",
                                warning ? "\n" : "", warning ? warning : "");
        char *caption = str_printf("%s Exit Confirmation", appname);
        int answer = message_box(wgs->term_hwnd, text, caption, MB_ICONWARNING | MB_OKCANCEL,
                                 false, 0);
        mem_free(caption);
        mem_free(text);
        if (answer == IDOK)
            DestroyWindow(wgs->term_hwnd);
    }
    mem_free(warning);
}

// A menu command; true when it goes on to the default procedure.
bool on_command(WinGuiSeat *wgs, UINT message, WPARAM wParam, LPARAM lParam, LRESULT *result)
{
    HWND hwnd = wgs->term_hwnd;
    static const int system_clipboard[] = {CLIP_SYSTEM};
    // Windows uses the low four bits of a system command for itself, so they are masked off:
    // 0xF093 is matched as SC_MOUSEMENU, 0xF090. The menu's own identifiers must therefore be
    // multiples of 16 to be told apart.
    switch (wParam & ~0xFu) {
    case IDM_EVENT_LOG:
        eventlog_show(hwnd);
        break;
    case IDM_NEW_SESSION:
        launch_new_session(false, wgs->conf);
        break;
    case IDM_DUPLICATE_SESSION:
        launch_new_session(true, wgs->conf);
        break;
    case IDM_RESTART_SESSION:
        wgs_restart_session(wgs);
        break;
    case IDM_CHANGE_SETTINGS:
        wgs_change_settings(wgs);
        break;
    case IDM_CLEAR_SCROLLBACK:
        term_clear_scrollback(wgs->term);
        break;
    case IDM_RESET_TERMINAL:
        wgs_reset_terminal(wgs);
        break;
    case IDM_HELP_CONTENTS:
        help_contents(hwnd);
        break;
    case IDM_ABOUT_BOX:
        run_about_box(hwnd);
        break;
    case IDM_COPY_ALL:
        term_copy_all(wgs->term, system_clipboard, 1);
        break;
    case IDM_FULL_SCREEN:
        flip_full_screen(wgs);
        break;
    case IDM_COPY_SELECTION:
        term_copy_to_clipboards(wgs->term, system_clipboard, 1);
        break;
    case IDM_PASTE_CLIPBOARD:
        term_request_paste(wgs->term, CLIP_SYSTEM);
        break;
    case IDM_SFTP_EXPLORER:
        launch_sftp_explorer(wgs);
        break;
    case SC_VSCROLL:
    case SC_HSCROLL:
        // The default procedure stays in its own loop until the scroll bar is let go, and messages
        // keep arriving here meanwhile; the flag marks that period. Returning false passes on its
        // result, so the command is not handled by default a second time.
        if (message == WM_SYSCOMMAND) {
            wgs->in_scrollbar_loop = true;
            *result = DefWindowProcW(hwnd, message, wParam, lParam);
            wgs->in_scrollbar_loop = false;
            return false;
        }
        break;
    case SC_MOUSEMENU:
        show_mouse_pointer(wgs, true);
        break;
    case SC_KEYMENU:
        show_mouse_pointer(wgs, true);
        // lParam is 0 when the menu was asked for without a letter, as by Alt alone. The space
        // acts as the letter that opens the system menu. It is posted because the menu loop starts
        // only later, in DefWindowProcW.
        if (lParam == 0)
            PostMessageW(hwnd, WM_CHAR, ' ', 0);
        break;
    default:
        // The session's special commands have identifiers 0x10 apart: IDM_SPECIAL_MIN + 0x20 gives
        // index 2, and the division also drops the low four bits. The index is checked against
        // n_specials because the range of identifiers can be larger than the present list.
        if (wParam >= IDM_SPECIAL_MIN && wParam < IDM_SPECIAL_MAX) {
            int i = static_cast<int>((wParam - IDM_SPECIAL_MIN) / 0x10);
            if (i < wgs->n_specials && wgs->backend)
                wgs->backend->vt->special(wgs->backend, wgs->specials[i].code,
                                          wgs->specials[i].arg);
        }
        break;
    }
    return true;
}

}  // namespace

LRESULT CALLBACK term_wndproc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    WinGuiSeat *wgs = wgs_from_hwnd(hwnd);
    // Without a seat there is nothing to act on, so such a window gets only default handling.
    if (!wgs)
        return DefWindowProcW(hwnd, message, wParam, lParam);

    switch (message) {
    case WM_DESTROY:
        show_mouse_pointer(wgs, true);
        PostQuitMessage(0);
        return 0;
    case WM_CLOSE:
        // The return after this matters: the default handling of WM_CLOSE destroys the window,
        // whatever the user answered.
        on_close(wgs);
        return 0;
    case WM_MOVE:
        // The coordinates are signed 16-bit values. Without the casts, a window at -10 on a
        // monitor to the left would be reported at 65526.
        term_set_window_pos(wgs->term, static_cast<short>(LOWORD(lParam)),
                            static_cast<short>(HIWORD(lParam)));
        ime_position_update(wgs);
        break;
    case WM_SIZE:
        return wgs_on_size(wgs, wParam, lParam);
    case WM_SIZING:
        return wgs_on_sizing(wgs, wParam, lParam);
    case WM_ENTERSIZEMOVE:
        wgs_on_enter_size_move(wgs);
        break;
    case WM_EXITSIZEMOVE:
        wgs_on_exit_size_move(wgs);
        break;
    case WM_DPICHANGED:
        return wgs_on_dpi_changed(wgs, wParam, lParam);
    case WM_PAINT:
        return wgs_on_paint(wgs);
    case WM_SETFOCUS:
        term_set_focus(wgs->term, true);
        // Windows has one caret per message queue, so it is made when the focus arrives and
        // destroyed when it leaves. ShowCaret is needed because a new caret starts hidden.
        CreateCaret(hwnd, wgs->caret_bitmap, wgs->cell_width, wgs->cell_height);
        ShowCaret(hwnd);
        taskbar_flash(wgs, 0);
        wgs->compose_state = 0;
        term_update(wgs->term);
        break;
    case WM_KILLFOCUS:
        show_mouse_pointer(wgs, true);
        term_set_focus(wgs->term, false);
        DestroyCaret();
        // The caret no longer exists, so its remembered position is reset too.
        wgs->caret_pixel_x = wgs->caret_pixel_y = -1;
        term_update(wgs->term);
        break;
    case WM_SYSCOLORCHANGE:
        // System colours matter only when the settings use them. The terminal's palette is rebuilt
        // first, then the window's old one is freed before a new one is made, and the final call
        // has the text redrawn in the new colours.
        if (conf_get_bool(wgs->conf, CONF_UseSystemColours)) {
            term_palette_rebuild(wgs->term);
            palette_free(wgs);
            palette_create(wgs);
            term_invalidate(wgs->term);
        }
        break;
    case WM_INPUTLANGCHANGE:
        // lParam carries the handle of the new keyboard layout.
        keyboard_codepage_update(wgs, reinterpret_cast<HKL>(lParam));
        ime_position_update(wgs);
        break;
    case WM_NCMOUSEMOVE:
        wgs_on_ncmouse_move(wgs, message, wParam, lParam);
        break;
    case WM_MOUSEMOVE:
        return wgs_on_mouse_move(wgs, message, wParam, lParam);
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
        // A true result asks for default handling as well; false means the click has been dealt
        // with.
        if (wgs_on_mouse_button(wgs, message, wParam, lParam))
            break;
        return 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
        return wgs_on_wheel(wgs, message, wParam, lParam);
    case WM_VSCROLL:
        wgs_on_vscroll(wgs, wParam);
        break;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
    case WM_SYSCHAR:
    case WM_IME_STARTCOMPOSITION:
    case WM_IME_COMPOSITION:
    case WM_IME_CHAR: {
        LRESULT r = win_key_message(wgs, message, wParam, lParam);
        // -1 means the key code did not take the message, which then gets default handling. Any
        // other value is the answer.
        if (r != -1)
            return r;
        break;
    }
    case WM_COMMAND:
    case WM_SYSCOMMAND: {
        LRESULT result = 0;
        // On false, result already holds the default procedure's answer; on true the command still
        // goes to it below.
        if (!on_command(wgs, message, wParam, lParam, &result))
            return result;
        break;
    }
    case WM_DESTROYCLIPBOARD:
    case WM_APP_IGNORE_CLIP:
    case WM_APP_GOT_CLIPDATA:
        return win_clipboard_message(wgs, message, wParam, lParam);
    case WM_APP_FULLSCR_ON_MAX:
        // Only sets the flag; it does not maximise the window.
        wgs->full_screen_on_maximise = true;
        break;
    case WM_QUERYNEWPALETTE:
        return wgs_on_query_new_palette(wgs);
    case WM_PALETTECHANGED:
        wgs_on_palette_changed(wgs, reinterpret_cast<HWND>(wParam));
        break;
    case WM_APP_SOCKET_EVENT:
    case WM_APP_SOCKET_CLOSED:
        winsel_net_message(message, wParam, lParam);
        return 0;
    default:
        // wm_mousewheel and the dump message are numbers known only at run time, so they cannot be
        // case labels and are compared here.
        if (message == wm_mousewheel && message != WM_MOUSEWHEEL)
            return wgs_on_wheel(wgs, message, wParam, lParam);
        if (message == wgs_test_dump_message())
            return wgs_test_dump(wgs);
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}
