// vantulr: the terminal window's program. Start-up builds the one window with its terminal,
// log context and first connection, then the main loop runs every piece of session work.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>

#include "dialog/config.h"
#include "dialog/config_profiles.h"
#include "dialog/dialog.h"
#include "logging/logging.h"
#include "proxy/backend.h"
#include "terminal/terminal.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/handlewait.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/timing.h"
#include "windows/eventloop_win.h"
#include "windows/net_lib.h"
#include "windows/random_noise.h"
#include "windows/win_assoc.h"
#include "windows/windlg.h"
#include "windows/wingui.h"
#include "windows/wingui_dialogs.h"
#include "windows/wingui_view.h"
#include "windows/winsys.h"
#include "windows/win_jumplist.h"
#include "windows/win_printing.h"
#include "settings/settings_hooks.h"

// Wake-up classes of newer systems, where the headers predate them.
#ifndef QS_TOUCH
#define QS_TOUCH 0x0800
#endif
#ifndef QS_POINTER
#define QS_POINTER 0x1000
#endif

namespace {

// ---- the configuration box: the panels with the session-profile column ----
void build_panels(controlbox *b, bool midsession, int protocol, int protcfginfo)
{
    config_box_build(b, midsession, protocol, protcfginfo);
    profile_panel_build(b, midsession);
}

void run_host_ca_box(dlgparam *dp)
{
    run_ca_config_box(dp, ca_config_box_build);
}

// The printer panel's list comes from the system's spooler.
void *printers_start(int *count)
{
    return printer_start_enum(count);
}

const char *printers_name(void *e, int index)
{
    // The configuration code carries the enumeration as a plain pointer; e must be the one
    // printers_start returned.
    return printer_enum_get_name(static_cast<PrinterEnum *>(e), index);
}

void printers_finish(void *e)
{
    printer_finish_enum(static_cast<PrinterEnum *>(e));
}

const ConfigPlatform platform = {
    .printer_start_enum = printers_start,
    .printer_enum_get_name = printers_name,
    .printer_finish_enum = printers_finish,
    .run_host_ca_box = run_host_ca_box,
};

const ConfigBoxPanels panels = {build_panels, win_config_box_additions};

void fatal_box(FatalKind kind, const char *message)
{
    if (kind == FatalKind::OutOfMemory)
        fatal_error_box("Out of memory");
    // The message goes through "%s" so that a percent sign inside it is not read as a format.
    fatal_error_box("%s", message);
}

void random_log_event(const char *) {}

template <typename F>
void bind(HMODULE module, const char *name, F *slot)
{
    *slot = module ? reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)))
                   : nullptr;
}

// Fills the table of functions that some Windows versions lack. A slot stays null when its DLL or
// function is missing, so users of wingui_apis test the pointer first, as guess_limits and
// work_area do.
void bind_optional_apis()
{
    HMODULE user32 = load_system_dll("user32.dll");
    HMODULE winmm = load_system_dll("winmm.dll");
    HMODULE shcore = load_system_dll("shcore.dll");
    bind(user32, "FlashWindowEx", &wingui_apis.FlashWindowEx);
    bind(user32, "ToUnicodeEx", &wingui_apis.ToUnicodeEx);
    bind(winmm, "PlaySoundW", &wingui_apis.PlaySoundW);
    bind(winmm, "PlaySoundA", &wingui_apis.PlaySoundA);
    bind(user32, "GetMonitorInfoA", &wingui_apis.GetMonitorInfoA);
    bind(user32, "MonitorFromPoint", &wingui_apis.MonitorFromPoint);
    bind(user32, "MonitorFromWindow", &wingui_apis.MonitorFromWindow);
    bind(shcore, "GetDpiForMonitor", &wingui_apis.GetDpiForMonitor);
    bind(user32, "GetSystemMetricsForDpi", &wingui_apis.GetSystemMetricsForDpi);
    bind(user32, "AdjustWindowRectExForDpi", &wingui_apis.AdjustWindowRectExForDpi);
}

// The monitor size for a window that does not exist yet (the nearest-monitor rule), or the
// desktop's client area.
void guess_limits(int *w, int *h)
{
    RECT r;
    if (wingui_apis.MonitorFromPoint && wingui_apis.GetMonitorInfoA) {
        POINT origin = {0, 0};
        HMONITOR mon = wingui_apis.MonitorFromPoint(origin, MONITOR_DEFAULTTONEAREST);
        MONITORINFO mi = {};
        // GetMonitorInfoA fails unless cbSize is set before the call.
        mi.cbSize = sizeof mi;
        if (mon && wingui_apis.GetMonitorInfoA(mon, &mi)) {
            *w = mi.rcMonitor.right - mi.rcMonitor.left;
            *h = mi.rcMonitor.bottom - mi.rcMonitor.top;
            return;
        }
    }
    GetClientRect(GetDesktopWindow(), &r);
    *w = r.right - r.left;
    *h = r.bottom - r.top;
}

// Gives the part of the window's nearest monitor that the taskbar leaves free, or the primary
// monitor's work area when the monitor functions are missing or fail.
void work_area(HWND hwnd, RECT *out)
{
    if (wingui_apis.MonitorFromWindow && wingui_apis.GetMonitorInfoA) {
        HMONITOR mon = wingui_apis.MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
        MONITORINFO mi = {};
        mi.cbSize = sizeof mi;
        if (mon && wingui_apis.GetMonitorInfoA(mon, &mi)) {
            *out = mi.rcWork;
            return;
        }
    }
    SystemParametersInfoW(SPI_GETWORKAREA, 0, out, 0);
}

// Takes the demonstration's screenshot and then ends the program. A failure is shown in a box
// first, and the exit code is 0 either way.
void demo_capture_timer(void *ctx, uint32_t)
{
    WinGuiSeat *wgs = static_cast<WinGuiSeat *>(ctx);
    char *error = wgs_demo_capture(wgs, demo_terminal_output);
    if (error) {
        message_box(wgs->term_hwnd, error, "Demo screenshot failure", MB_OK | MB_ICONERROR,
                    false, 0);
        mem_free(error);
    }
    cleanup_and_exit(0);
}

// Each round waits for a handle, a message or pending work, serves at most one handle, takes
// messages from the queue and runs the queued callbacks. The loop is left only through
// cleanup_and_exit, on WM_QUIT or from code it calls.
[[noreturn]] void main_loop(WinGuiSeat *wgs)
{
    for (;;) {
        MSG msg;
        DWORD timeout = 0;
        // The wait below wakes only for input that is new since the last look at the queue. A
        // message already there, or a pending callback, therefore needs a timeout of 0, or the
        // loop could sleep with work to do. The focus state is brought up to date just before a
        // real sleep.
        if (!toplevel_callback_pending() && !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            term_set_focus(wgs->term, GetForegroundWindow() == wgs->term_hwnd);
            timeout = INFINITE;
        }
        // The list is built afresh each round, since the work done in a round can change which
        // handles matter.
        HandleWaitList *list = get_handle_wait_list();
        DWORD n = static_cast<DWORD>(list->hwl.nhandles);
        DWORD r = MsgWaitForMultipleObjectsEx(n, reinterpret_cast<HANDLE *>(list->hwl.handles),
                                              timeout, QS_ALLINPUT | QS_TOUCH | QS_POINTER, 0);
        // With 3 handles, a result of 1 means handle 1 is signalled, while 3 means a message has
        // arrived; a timeout is a larger number still. Only the first case has a handle to serve.
        if (r < WAIT_OBJECT_0 + n)
            handle_wait_activate(list, static_cast<int>(r - WAIT_OBJECT_0));
        free_handle_wait_list(list);

        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT)
                cleanup_and_exit(static_cast<int>(msg.wParam));
            // The event log is a modeless dialog, so its Tab, Enter and Esc keys work only if
            // IsDialogMessageW sees the message first. A message it handles must not be dispatched
            // again.
            HWND logbox = eventlog_get_window();
            if (!logbox || !IsDialogMessageW(logbox, &msg))
                DispatchMessageW(&msg);
            // Socket events are drained in a row, but any other message ends the batch, so handles
            // and callbacks get their turn between window messages.
            if (msg.message != WM_APP_SOCKET_EVENT)
                break;
        }
        run_toplevel_callback();
    }
}

void storage_error_box(const char *message)
{
    MessageBoxA(nullptr, message, "Vantu Larimon Error", MB_ICONERROR | MB_OK);
}

}  // namespace


int WINAPI WinMain(HINSTANCE inst, HINSTANCE, LPSTR cmdline, int show)
{
    // 1-6: the process and its services.
    storage_hooks.nonfatal = storage_error_box;
    // Comes before the DLLs that later steps load, so that those loads use the new search path.
    dll_search_path_harden();
    wingui_instance = inst;
    fatal_set_handler(fatal_box);
    sk_init();
    common_controls_load();
    about_box_precreate();
    os_version_probe();
    // Windows 95 reports version 4 without the NT platform and has no built-in wheel message, so
    // the registered one is used there. NT 4 also reports 4 but keeps the standard message.
    if (os_major < 4 || (os_major == 4 && os_platform != VER_PLATFORM_WIN32_NT))
        wm_mousewheel = RegisterWindowMessageW(L"MSWHEEL_ROLLMSG");
    help_init();
    // guess_limits and work_area read these slots further down, so they must be filled first.
    bind_optional_apis();
    // Installs the clock and the change callback for the timers, so it has to run before the
    // schedule_timer call at the end of start-up.
    timer_window_create();
    config_box_set_panels(&panels);
    config_set_platform(&platform);
    win_frontend_set_seat_window(wgs_seat_window);
    win_frontend_set_policy_seat(wgs_policy_seat);
    RandomHooks hooks = random_program_hooks(random_log_event);
    random_set_hooks(&hooks);
    random_ref();

    // 7-8: the window record and COM.
    WinGuiSeat *wgs = mem_new_array<WinGuiSeat>(1);
    // Every field that start-up does not set explicitly begins as zero or null.
    std::memset(static_cast<void *>(wgs), 0, sizeof *wgs);
    wgs_list_append(wgs);
    // The seat, terminal window and log policy are parts of the one record; their tables must be
    // in place before other code calls through them.
    wgs->seat.vt = &win_seat_vt;
    wgs->termwin.vt = &wgs_termwin_vtable;
    wgs->logpolicy.vt = &win_logpolicy_vt;
    wgs->conf = conf_new();
    wgs->caret_pixel_x = wgs->caret_pixel_y = -1;
    wgs->compose_key = 0x100;
    HRESULT hr = CoInitialize(nullptr);
    // S_FALSE means COM was already initialised on this thread, which is also a success.
    if (hr != S_OK && hr != S_FALSE) {
        char *caption = str_printf("%s Fatal Error", appname);
        message_box(nullptr, "Failed to initialize COM subsystem", caption,
                    MB_OK | MB_ICONWARNING, false, 0);
        mem_free(caption);
        return 1;
    }
    // Windows wants the application ID set before the process shows its windows, since taskbar
    // grouping and jump lists go by it.
    set_explicit_app_user_model_id();
    storage_hooks.jumplist_add = jumplist_add_session;
    storage_hooks.jumplist_remove = jumplist_remove_session;
    storage_hooks.jumplist_clear = jumplist_clear;

    // 9-10: the command line.
    Conf *conf = wgs->conf;
    // The window size, styles and terminal settings below are read from conf, so the command line
    // has to be applied first.
    process_cmdline(conf, cmdline);
    std::memset(&wgs->ucsdata, 0, sizeof wgs->ucsdata);
    cursor_settings_refresh(wgs);

    // 11: a first guess of the window size.
    int cols = conf_get_int(conf, CONF_TermWidth), rows = conf_get_int(conf, CONF_TermHeight);
    // The font is not loaded yet, so a cell of 10 by 20 pixels is assumed, plus an allowance for
    // the frame: 80 columns by 24 rows gives 825 by 508. The real size replaces this once the cell
    // size is known.
    int guess_w = cols * 10 + 25, guess_h = rows * 20 + 28;
    int max_w, max_h;
    guess_limits(&max_w, &max_h);
    if (guess_w > max_w)
        guess_w = max_w;
    if (guess_h > max_h)
        guess_h = max_h;

    // 12-15: the window.
    wgs->menu_bar = build_menu_bar(wgs);
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (conf_get_bool(conf, CONF_ScrollBar))
        style |= WS_VSCROLL;
    // Without the thick frame and the maximise box, the user cannot resize the window by dragging
    // or maximising.
    if (conf_get_int(conf, CONF_LockSize) == 1)
        style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    DWORD exstyle = 0;
    if (conf_get_bool(conf, CONF_AlwaysOnTop))
        exstyle |= WS_EX_TOPMOST;
    if (conf_get_bool(conf, CONF_SunkenEdge))
        exstyle |= WS_EX_CLIENTEDGE;

    WNDCLASSW wc = {};
    wc.lpfnWndProc = term_wndproc;
    wc.hInstance = inst;
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(200));
    wc.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
    wc.lpszClassName = terminal_class_name;
    RegisterClassW(&wc);

    wchar_t wappname[64];
    MultiByteToWideChar(CP_ACP, 0, appname, -1, wappname, 64);
    HWND hwnd = CreateWindowExW(exstyle, terminal_class_name, wappname, style, CW_USEDEFAULT,
                                CW_USEDEFAULT, guess_w, guess_h, nullptr, wgs->menu_bar, inst,
                                nullptr);
    if (!hwnd)
        fatal_error_box("Unable to create terminal window: %s", windows_error_text(GetLastError()));
    wgs->term_hwnd = hwnd;

    // 16-18: DPI, fonts, palette, terminal, log context.
    wgs->dpi_x = wgs->dpi_y = 0;
    update_dpi_info(wgs);
    // Messages sent during CreateWindowExW arrive before this line, so the window procedure finds
    // 0 here for them and must allow for it.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(wgs));
    fonts_create(wgs, 0, 0);
    palette_create(wgs);
    wgs->term = term_new(conf, &wgs->ucsdata, &wgs->termwin);
    term_set_platform(wgs->term, win_term_platform());
    wgs_set_mouse_clipboards(wgs);
    // The terminal exists before the log context, so the two are linked in a separate step.
    wgs->logctx = log_new(&wgs->logpolicy, conf);
    term_set_log(wgs->term, log_term_link(wgs->logctx));
    term_size(wgs->term, rows, cols, conf_get_int(conf, CONF_ScrollbackLines));

    // 19-20: the real frame, then centre the window in the work area and keep it inside.
    int border = conf_get_int(conf, CONF_WindowBorder);
    wgs->text_left = wgs->text_top = border;
    RECT wr, cr;
    GetWindowRect(hwnd, &wr);
    GetClientRect(hwnd, &cr);
    // What the frame, menu and scroll bar take up is measured on the real window: outer size less
    // client size, plus the text border on both sides. An outer width of 825 with a client width
    // of 800 and a border of 1 gives 27.
    wgs->extra_width = (wr.right - wr.left) - (cr.right - cr.left) + 2 * border;
    wgs->extra_height = (wr.bottom - wr.top) - (cr.bottom - cr.top) + 2 * border;
    int win_w = wgs->term->cols * wgs->cell_width + wgs->extra_width;
    int win_h = wgs->term->rows * wgs->cell_height + wgs->extra_height;
    RECT wa;
    work_area(hwnd, &wa);
    int x = wa.left + ((wa.right - wa.left) - win_w) / 2;
    int y = wa.top + ((wa.bottom - wa.top) - win_h) / 2;
    // The right and bottom edges are corrected first, the left and top last, so a window larger
    // than the work area keeps its top-left corner visible. In an area from 0 to 1920, a width of
    // 2000 gives x = -40, then -80, then 0.
    if (x + win_w > wa.right)
        x = wa.right - win_w;
    if (y + win_h > wa.bottom)
        y = wa.bottom - win_h;
    if (x < wa.left)
        x = wa.left;
    if (y < wa.top)
        y = wa.top;
    SetWindowPos(hwnd, nullptr, x, y, win_w, win_h, SWP_NOREDRAW | SWP_NOZORDER);

    // 21-22: caret, scroll bar, menus.
    int caret_w = wgs->cell_width > 0 ? wgs->cell_width : 1;
    int caret_h = wgs->cell_height > 0 ? wgs->cell_height : 1;
    // CreateBitmap expects monochrome rows padded to 16 bits: a width of 9 needs 2 bytes a row, a
    // width of 17 needs 4.
    size_t stride = static_cast<size_t>((caret_w + 15) / 16 * 2);
    unsigned char *bits = mem_new_array<unsigned char>(stride * caret_h);
    // Windows draws a caret by inverting the pixels its bitmap sets, so an all-zero bitmap gives a
    // system caret that has a position but shows nothing.
    std::memset(bits, 0, stride * caret_h);
    wgs->caret_bitmap = CreateBitmap(caret_w, caret_h, 1, 1, bits);
    mem_free(bits);
    // The bitmap must outlive the caret, which is why its handle is kept in wgs; the bits
    // themselves were copied and are already freed.
    CreateCaret(hwnd, wgs->caret_bitmap, caret_w, caret_h);
    SCROLLINFO si = {};
    si.cbSize = sizeof si;
    // One page covers the whole range (24 rows: 0 to 23 with a page of 24), so there is nothing to
    // scroll yet. SIF_DISABLENOSCROLL then greys the bar instead of hiding it, which would change
    // the client width.
    si.fMask = SIF_ALL | SIF_DISABLENOSCROLL;
    si.nMin = 0;
    si.nMax = wgs->term->rows - 1;
    si.nPage = static_cast<UINT>(wgs->term->rows);
    si.nPos = 0;
    SetScrollInfo(hwnd, SB_VERT, &si, FALSE);
    wgs->double_click_time = GetDoubleClickTime();
    wgs_init_menus(wgs);

    // 23-24: the first connection.
    if (process_acl_is_restricted())
        logpolicy_eventlog(&wgs->logpolicy, "Running with restricted process ACL");
    // Socket events are delivered as messages to this window, so it must be known before the
    // connection opens a socket.
    winsel_set_hwnd(hwnd);
    wgs_connect_backend(wgs);

    // 25: show the window.
    keyboard_codepage_update(wgs, GetKeyboardLayout(0));
    ShowWindow(hwnd, show);
    SetForegroundWindow(hwnd);
    // Windows may refuse SetForegroundWindow, so the focus state comes from the window that is
    // really in front.
    term_set_focus(wgs->term, GetForegroundWindow() == hwnd);
    UpdateWindow(hwnd);

    // 26: the terminal demonstration.
    if (demo_terminal_data) {
        seat_output(&wgs->seat, false, demo_terminal_data->s, demo_terminal_data->len);
        // The clock counts milliseconds, so the capture runs about a second later, from the main
        // loop, which leaves time for the output to be drawn.
        schedule_timer(1000, demo_capture_timer, wgs);
    }

    main_loop(wgs);
}
