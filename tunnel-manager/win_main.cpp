// The tunnel manager's entry point: the command line, the one-window-per-file check, the window
// class, the main window and the message loop.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include "tunnel-manager/tunnel_edit.h"
#include "tunnel-manager/tunnel_text.h"
#include "tunnel-manager/win_resource.h"
#include "tunnel-manager/win_window.h"

namespace {

// Starts the program: the command line is parsed, a file that another window owns is handed to
// that window, and otherwise g_win is filled, the dialog created and messages pumped until it
// closes. The order matters, because WM_INITDIALOG already runs inside CreateDialogParamW and
// reads the instance, settings and icons from g_win. A file given at the start connects at once
// unless -edit was passed, it has no hops, or the user declines its own commands.
struct StartOptions {
    bool edit;
    bool minimized;
    std::u16string file;
};

// The last file name wins, and unknown options with a leading "-" are ignored. "/edit" has to be
// tested before the file case, which rules out only a leading "-" and would take it for a path.
StartOptions parse_command_line()
{
    StartOptions o = {};
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; i++) {
        std::u16string_view a = U(argv[i]);
        if (text_equal_nocase(a, u"-edit") || text_equal_nocase(a, u"/edit"))
            o.edit = true;
        else if (text_equal_nocase(a, u"-minimized") || text_equal_nocase(a, u"-min"))
            o.minimized = true;
        else if (!a.empty() && a[0] != u'-')
            o.file = a;
    }
    // o.file holds its own copy of the text, so the argument array can go.
    LocalFree(argv);
    return o;
}

// Another window that owns the file is raised; true when there was one.
bool raise_running_owner(const std::u16string &file)
{
    uint32_t key = tunnel_path_hash(file.c_str());
    wchar_t name[64];
    // The key is padded to eight hex digits, so 0x1a2b gives a name ending in -00001a2b. The Local
    // prefix keeps the name within the user's session.
    swprintf(name, 64, L"Local\\VantuLRTunnel-%08lx", static_cast<unsigned long>(key));
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (!m)
        return false;
    // The mutex is opened only to see whether it exists; a handle kept here would hold the name
    // alive after its owner has ended.
    CloseHandle(m);
    HWND owner = window_find_owner(key);
    if (!owner)
        return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(owner, &pid);
    // Has to come before the post: it permits the owner's process to bring its own window to the
    // front when it handles WM_TUNNEL_SHOW.
    AllowSetForegroundWindow(pid);
    PostMessageW(owner, WM_TUNNEL_SHOW, 0, 0);
    SetForegroundWindow(owner);
    return true;
}

bool register_class()
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    // A dialog with its own window class needs DefDlgProcW as the procedure and DLGWINDOWEXTRA
    // bytes for the dialog manager; messages then reach tunnel_wnd_proc through
    // CreateDialogParamW.
    wc.lpfnWndProc = DefDlgProcW;
    wc.cbWndExtra = DLGWINDOWEXTRA;
    wc.hInstance = g_win.instance;
    wc.hIcon = g_win.icon_large;
    wc.hIconSm = g_win.icon_small;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = TUNNEL_CLASS;
    return RegisterClassExW(&wc) != 0;
}

HICON load_program_icon(int metric_x, int metric_y)
{
    return static_cast<HICON>(LoadImageW(g_win.instance, MAKEINTRESOURCEW(IDI_TUNNEL), IMAGE_ICON,
                                         GetSystemMetrics(metric_x), GetSystemMetrics(metric_y),
                                         LR_DEFAULTCOLOR));
}

// A file from the command line that names its own tool or extra options runs them only when
// the user agrees.
bool connect_allowed()
{
    if (!tunnel_has_own_commands(&g_win.tunnel))
        return true;
    return window_message(g_win.hwnd, tunnel_commands_question(&g_win.tunnel),
                          MB_ICONQUESTION | MB_YESNO) == IDYES;
}

int tunnel_main(HINSTANCE instance, int show)
{
    SetDllDirectoryW(L"");
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES |
                                                ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&icc);
    StartOptions opt = parse_command_line();
    if (!opt.file.empty() && raise_running_owner(opt.file))
        return 0;

    g_win.instance = instance;
    // Equal to no state, so the first window_refresh sets the title bar icon.
    g_win.shown_state = -1;
    g_win.minimize_to_tray = setting_get_uint("MinimizeToTray", 1) != 0;
    g_win.show_details = setting_get_uint("ShowDetails", 0) != 0;
    // The shell broadcasts this message when the taskbar is created anew, and tunnel_wnd_proc then
    // adds the icon again.
    g_win.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    tunnel_init(&g_win.tunnel);
    g_win.ring = new LogRing;
    log_ring_init(g_win.ring);
    g_win.icon_large = load_program_icon(SM_CXICON, SM_CYICON);
    g_win.icon_small = load_program_icon(SM_CXSMICON, SM_CYSMICON);
    state_icons_create();
    register_class();
    HACCEL accel = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDA_MAIN));

    HWND hwnd = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, tunnel_wnd_proc, 0);
    if (!hwnd) {
        MessageBoxW(nullptr, L"Cannot create the main window.", TUNNEL_CAPTION,
                    MB_ICONERROR | MB_OK);
        return 1;
    }
    if (opt.file.empty()) {
        log_add(-1, LOG_INFO, u"Add a hop (one tarko connection) with \"Add...\".");
    } else if (!tunnel_open_file(opt.file.c_str(), false)) {
        // The open failed and a window owns the file by now, so this instance leaves it to that
        // one and ends before the message loop.
        if (window_find_owner(tunnel_path_hash(opt.file.c_str()))) {
            DestroyWindow(hwnd);
            return 0;
        }
    } else if (!opt.edit && g_win.tunnel.hop_count > 0 && connect_allowed()) {
        tunnel_connect(g_win.engine, &g_win.tunnel);
    }

    // Hidden only when the icon is really there, since the user could not reach the window
    // otherwise.
    if (opt.minimized && g_win.minimize_to_tray && g_win.tray_added)
        ShowWindow(hwnd, SW_HIDE);
    else if (opt.minimized)
        ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
    else
        ShowWindow(hwnd, show);

    MSG msg;
    // GetMessageW returns -1 on an error, so the loop ends on that as well as on WM_QUIT.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        bool ours = g_win.hwnd && (msg.hwnd == g_win.hwnd || IsChild(g_win.hwnd, msg.hwnd));
        // Accelerators go first, because IsDialogMessageW would use up keys such as Enter or the
        // arrows. Messages for windows outside the main one skip both steps.
        if (ours && TranslateAcceleratorW(g_win.hwnd, accel, &msg))
            continue;
        if (ours && IsDialogMessageW(g_win.hwnd, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (g_win.mutex)
        CloseHandle(g_win.mutex);
    log_ring_clear(g_win.ring);
    delete g_win.ring;
    tunnel_free(&g_win.tunnel);
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show)
{
    return tunnel_main(instance, show);
}
