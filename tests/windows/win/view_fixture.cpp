/*
 * Builds a real terminal window inside the test process and drives it without the program's own
 * message loop. During static initialisation the process may first start itself again in a Wine
 * virtual desktop. A new window gets a zeroed record, then settings, fonts, palette, terminal and
 * log, and its window procedure passes messages to the view once the record is stored in the
 * window's user data. Feeding puts bytes into the terminal and then pumps messages, callbacks and
 * pending updates. Freeing clears the user data first, so that messages sent during destruction no
 * longer reach the record.
 */
#include "view_fixture.h"

#include <cstring>

#include "logging/logging.h"
#include "settings/settings_conf.h"
#include "terminal/terminal.h"
#include "utils/callback.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"
#include "utils/timing.h"
#include "windows/eventloop_win.h"
#include "windows/wingui_view.h"

// The program's entry file defines these; the tests build the window themselves.
HINSTANCE wingui_instance;
WinGuiApis wingui_apis;
UINT wm_mousewheel = WM_MOUSEWHEEL;
const wchar_t terminal_class_name[] = L"Vantu Larimon";

namespace {

// The window tests run in a Wine virtual desktop, where Wine manages the windows itself and
// maximising and frame changes take effect at once rather than through the X server. The
// desktop is chosen by program name when the process starts: the first run sets it and runs
// the program again.
const wchar_t desktop_key[] = L"Software\\Wine\\AppDefaults\\win_window_tests.exe\\Explorer";

// Creates the key with its missing parents if need be. Registry calls return zero for success,
// hence the plain test on the first one.
bool set_string(const wchar_t *key, const wchar_t *name, const wchar_t *value)
{
    HKEY k;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr))
        return false;
    // The size is in bytes and includes the terminating zero: "1280x1024" has 9 characters, so 20
    // bytes are written.
    LONG r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                            static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

// Returns 0 when this process should run the tests itself: the desktop is already set, or a step
// towards it failed. After a successful launch it does not return, but waits for the second
// process and exits with that one's code, so the caller sees the real test result.
int run_in_virtual_desktop()
{
    wchar_t value[64];
    DWORD size = sizeof(value);
    // This check ends the recursion: the second process finds the value the first one wrote and
    // goes on to the tests.
    if (RegGetValueW(HKEY_CURRENT_USER, desktop_key, L"Desktop", RRF_RT_REG_SZ, nullptr, value,
                     &size) == ERROR_SUCCESS)
        return 0;
    if (!set_string(desktop_key, L"Desktop", L"vtwindow") ||
        !set_string(L"Software\\Wine\\Explorer\\Desktops", L"vtwindow", L"1280x1024"))
        return 0;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    wchar_t desktop[] = L"vtwindow";
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(nullptr, GetCommandLineW(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
        return 0;
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Stays 1, a failure, if the exit code cannot be read.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    ExitProcess(code);
}
// The initialiser runs the check ahead of main, before gtest starts a test.
const int desktop_checked = run_in_virtual_desktop();

const wchar_t view_class[] = L"VtViewTestWindow";

LRESULT CALLBACK view_wndproc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The user data is zero while CreateWindowExW sends its first messages and again once
    // view_window_free has cleared it; both times default handling applies.
    WinGuiSeat *wgs = reinterpret_cast<WinGuiSeat *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!wgs || !wgs->term)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_PAINT:
        return wgs_on_paint(wgs);
    case WM_ERASEBKGND:
        // Nonzero tells the system that the background is dealt with, so it does not erase before
        // the paint.
        return 1;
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
    case WM_SYSKEYDOWN: {
        // A negative result means the key was not consumed, and default handling follows.
        LRESULT r = win_key_message(wgs, msg, wParam, lParam);
        if (r >= 0)
            return r;
        break;
    }
    case WM_APP_FULLSCR_ON_MAX:
        wgs->full_screen_on_maximise = true;
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Looks the functions up by name at run time. A name that user32 does not export leaves a null
// pointer instead of keeping the program from loading.
void bind_apis()
{
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    auto get = [&](const char *name) {
        return reinterpret_cast<void *>(GetProcAddress(user32, name));
    };
    wingui_apis.FlashWindowEx = reinterpret_cast<decltype(wingui_apis.FlashWindowEx)>(get("FlashWindowEx"));
    wingui_apis.GetMonitorInfoA =
        reinterpret_cast<decltype(wingui_apis.GetMonitorInfoA)>(get("GetMonitorInfoA"));
    wingui_apis.MonitorFromWindow =
        reinterpret_cast<decltype(wingui_apis.MonitorFromWindow)>(get("MonitorFromWindow"));
    wingui_apis.MonitorFromPoint =
        reinterpret_cast<decltype(wingui_apis.MonitorFromPoint)>(get("MonitorFromPoint"));
    wingui_apis.GetSystemMetricsForDpi = reinterpret_cast<decltype(wingui_apis.GetSystemMetricsForDpi)>(
        get("GetSystemMetricsForDpi"));
    wingui_apis.AdjustWindowRectExForDpi =
        reinterpret_cast<decltype(wingui_apis.AdjustWindowRectExForDpi)>(
            get("AdjustWindowRectExForDpi"));
}

}  // namespace

WinGuiSeat *view_window_new(const ViewWindowOptions &opts)
{
    // The timer window, the function pointers and the window class are per process, so they are
    // set up with the first window and shared by later ones.
    static bool registered;
    if (!registered) {
        if (!timer_window_hwnd())
            timer_window_create();
        wingui_instance = GetModuleHandleW(nullptr);
        bind_apis();
        WNDCLASSW wc{};
        wc.lpfnWndProc = view_wndproc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32513));
        wc.lpszClassName = view_class;
        RegisterClassW(&wc);
        registered = true;
    }

    WinGuiSeat *wgs = mem_new_array<WinGuiSeat>(1);
    // Fields not set below start as zero or null, among them term, which the window procedure
    // tests.
    std::memset(static_cast<void *>(wgs), 0, sizeof(*wgs));
    wgs->termwin.vt = &wgs_termwin_vtable;
    wgs->seat.vt = &win_seat_vt;
    wgs->logpolicy.vt = &win_logpolicy_vt;
    wgs->caret_pixel_x = wgs->caret_pixel_y = -1;
    wgs->conf = conf_new();
    load_open_settings(nullptr, wgs->conf);
    // The options go in after the loaded settings, so they win over them.
    FontSetting *font = font_new(opts.font, false, opts.font_height, 0);
    conf_set_font(wgs->conf, CONF_Font, font);
    font_free(font);
    conf_set_int(wgs->conf, CONF_FontQuality, opts.font_quality);
    conf_set_int(wgs->conf, CONF_TermWidth, opts.cols);
    conf_set_int(wgs->conf, CONF_TermHeight, opts.rows);
    conf_set_int(wgs->conf, CONF_LockSize, opts.lock_size);
    conf_set_int(wgs->conf, CONF_BoldAsColour, opts.bold_as_colour);
    conf_set_bool(wgs->conf, CONF_ScrollBar, true);
    cursor_settings_refresh(wgs);

    DWORD style = WS_OVERLAPPEDWINDOW | WS_VSCROLL;
    // Only 1 takes the sizing frame away; a window with lock_size 2 can still be dragged.
    if (opts.lock_size == 1)
        style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    // A provisional size that assumes cells of 10 by 20, as the fonts do not exist yet: 80 by 24
    // cells give 825 by 508. The measured cell size replaces it below.
    wgs->term_hwnd = CreateWindowExW(0, view_class, L"view test", style, 20, 40,
                                     opts.cols * 10 + 25, opts.rows * 20 + 28, nullptr, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
    update_dpi_info(wgs);
    fonts_create(wgs, 0, 0);
    palette_create(wgs);
    wgs->term = term_new(wgs->conf, &wgs->ucsdata, &wgs->termwin);
    wgs->logctx = log_new(&wgs->logpolicy, wgs->conf);
    term_set_log(wgs->term, log_term_link(wgs->logctx));
    term_size(wgs->term, opts.rows, opts.cols, conf_get_int(wgs->conf, CONF_ScrollbackLines));
    // The host's output, as a session's back end marks it once it runs.
    seat_set_trust_status(&wgs->seat, false);
    // From here on messages reach the view, so the terminal, fonts and palette must exist by now.
    SetWindowLongPtrW(wgs->term_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(wgs));

    int border = conf_get_int(wgs->conf, CONF_WindowBorder);
    RECT wr, cr;
    GetWindowRect(wgs->term_hwnd, &wr);
    GetClientRect(wgs->term_hwnd, &cr);
    wgs->text_left = wgs->text_top = border;
    // What the window needs beyond its cells: the frame and scroll bar, plus the border on both
    // sides. With 25 pixels of frame and a border of 1 this is 27, so 80 columns of 8 pixels make
    // a window 667 wide.
    wgs->extra_width = (wr.right - wr.left) - (cr.right - cr.left) + 2 * border;
    wgs->extra_height = (wr.bottom - wr.top) - (cr.bottom - cr.top) + 2 * border;
    SetWindowPos(wgs->term_hwnd, nullptr, 0, 0, opts.cols * wgs->cell_width + wgs->extra_width,
                 opts.rows * wgs->cell_height + wgs->extra_height,
                 SWP_NOMOVE | SWP_NOREDRAW | SWP_NOZORDER);
    ShowWindow(wgs->term_hwnd, SW_SHOWNORMAL);
    UpdateWindow(wgs->term_hwnd);
    view_window_pump(wgs);
    return wgs;
}

void view_window_pump(WinGuiSeat *wgs)
{
    // Callbacks and updates can cause new messages, which a single pass would leave in the queue.
    // The fixed number of rounds bounds the repetition. The terminal must exist, as its update
    // flag is read here.
    for (int round = 0; round < 4; round++) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        while (run_toplevel_callback()) {
        }
        if (wgs->term->update_pending)
            term_update(wgs->term);
    }
}

void view_window_settle(WinGuiSeat *wgs, int ms)
{
    // Pumps at least once, even for 0 ms. The unsigned difference stays right when the tick count
    // wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    DWORD start = GetTickCount();
    do {
        view_window_pump(wgs);
        Sleep(10);
    } while (GetTickCount() - start < static_cast<DWORD>(ms));
}

void view_window_feed(WinGuiSeat *wgs, const void *data, size_t len)
{
    term_data(wgs->term, data, len);
    view_window_pump(wgs);
}

void view_window_client_cells(WinGuiSeat *wgs, int *cols, int *rows)
{
    RECT cr;
    GetClientRect(wgs->term_hwnd, &cr);
    // The border counts on both sides: a client width of 645 with a border of 1 and cells of 8
    // gives 643 / 8, so 80 columns.
    int border = conf_get_int(wgs->conf, CONF_WindowBorder);
    *cols = (cr.right - 2 * border) / wgs->cell_width;
    *rows = (cr.bottom - 2 * border) / wgs->cell_height;
}

void view_window_free(WinGuiSeat *wgs)
{
    // Must come before DestroyWindow, whose messages would otherwise run the view's handlers
    // during the teardown. The record itself goes last, since the calls between still read its
    // fields.
    SetWindowLongPtrW(wgs->term_hwnd, GWLP_USERDATA, 0);
    DestroyWindow(wgs->term_hwnd);
    term_free(wgs->term);
    log_free(wgs->logctx);
    fonts_delete(wgs);
    palette_free(wgs);
    mem_free(wgs->window_title);
    mem_free(wgs->icon_title);
    conf_destroy(wgs->conf);
    mem_free(wgs);
}
