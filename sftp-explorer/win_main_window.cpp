// The explorer's main window: the children and their layout, the status bar, the worker's
// messages and closing.
#include "sftp-explorer/win_explorer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sftp-explorer/explorer_seat.h"
#include "sftp-explorer/transfer.h"
#include "sftp-explorer/explorer_dialogs.h"
#include "sftp-explorer/win_explorer_start.h"
#include "sftp-explorer/win_worker.h"
#include "sftp-explorer/worker_core.h"
#include "utils/memory.h"

// The one state shared by the window and the pane commands: create_window stores the handles, the
// worker's messages set the connection flags, and the commands read both before they act.
ExplorerState ex;

namespace {

// The longest that closing waits for a cancelled job; after that the window closes even if the
// worker is still busy.
constexpr DWORD CLOSE_WAIT_MS = 5000;
constexpr wchar_t CAPTION[] = L"Vantu Larimon SFTP Explorer";
constexpr wchar_t TEXT_SHARED_NOTE[] = L" (shared Vantu Larimon connection)";
// Set from the first WM_CLOSE on. The question box and the waiting loop both dispatch messages, so
// a second WM_CLOSE can arrive while the first is still being handled.
bool closing;

// The first call only measures and the second fills the buffer. Empty input gives n = 0 and an
// empty result; a NUL inside the text would end the result there.
std::u16string from_ansi(const std::string &s)
{
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return u16(w.c_str());
}

// Places the log and the progress row upwards from the bottom and the two panes downwards from the
// top, and the file lists take the height left between them. With a client width of 1018 at 96 DPI
// the margin is 6, a pane is (1018 - 18) / 2 = 500 wide, and the right one starts at 512 and ends
// at 1012.
void layout_window()
{
    RECT rc;
    GetClientRect(ex.window, &rc);
    int cw = rc.right, ch = rc.bottom, m = ex_scale(6);
    // A status bar sizes itself to its parent on WM_SIZE whatever the arguments, so this has to
    // come before its height is measured.
    SendMessageW(ex.status, WM_SIZE, 0, 0);
    RECT sr;
    GetWindowRect(ex.status, &sr);
    int status_h = sr.bottom - sr.top;
    int log_h = ex_scale(96), row_h = ex_scale(22);
    // For a client height of 700 and a status bar of 22 at 96 DPI, the log starts at 700 - 22 - 6
    // - 96 = 576 and the progress row at 576 - 6 - 22 = 548.
    int log_y = ch - status_h - m - log_h;
    int row_y = log_y - m - row_h;
    MoveWindow(ex.log, m, log_y, cw - 2 * m, log_h, TRUE);
    int width = (cw - 3 * m) / 2;
    Pane *panes[] = {&ex.local, &ex.remote};
    for (int i = 0; i < 2; i++) {
        Pane *p = panes[i];
        int x = i == 0 ? m : 2 * m + width;
        int y = m;
        MoveWindow(p->caption, x + 2, y, width - 2, ex_scale(20), TRUE);
        y += ex_scale(20);
        // Zeroed so that a toolbar that cannot give its first button's rectangle still gets the
        // minimum height below.
        RECT br{};
        SendMessageW(p->toolbar, TB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&br));
        int tb_h = std::max<int>(br.bottom - br.top + 4, ex_scale(24));
        MoveWindow(p->toolbar, x, y, width, tb_h, TRUE);
        y += tb_h;
        MoveWindow(p->address, x, y, width, ex_scale(23), TRUE);
        y += ex_scale(23) + ex_scale(4);
        // In a very low window the space left can turn negative, so the list keeps a minimum
        // height and may then overlap the row below.
        MoveWindow(p->list, x, y, width, std::max(row_y - m - y, ex_scale(40)), TRUE);
    }
    int cancel_w = ex_scale(90);
    int cancel_x = cw - m - cancel_w;
    MoveWindow(ex.cancel, cancel_x, row_y, cancel_w, row_h, TRUE);
    // The bar and its label share what Cancel and four margins leave. For a width of 1018 at 96
    // DPI that is (1018 - 24 - 90) / 2 = 452 for the label, which starts at 464, and the bar runs
    // from 6 to 458.
    int label_w = (cw - 4 * m - cancel_w) / 2;
    int label_x = cancel_x - m - label_w;
    MoveWindow(ex.progress_label, label_x, row_y + 3, label_w, row_h - 4, TRUE);
    MoveWindow(ex.progress, m, row_y + 3, label_x - m - m, row_h - 6, TRUE);
}

// Takes ownership of home, which is copied into ex.home before it is freed.
void on_connected(char *home)
{
    ex.connected = true;
    ex.home = home;
    mem_free(home);
    bool shared = worker_shared_connection();
    explorer_log_printf(LOG_INFO, u"Connected%ls. Remote home folder: %ls",
                        shared ? L" using the Vantu Larimon window's connection" : L"",
                        wc(utf8_to_wide(ex.home)));
    // A folder remembered from an earlier session is tried before the home folder, with
    // ex.restoring marking that listing as the attempt. The remembered path is cleared below, so
    // it is used once.
    if (!ex.restore_remote.empty()) {
        ex.restoring = true;
        remote_navigate(ex.restore_remote);
    } else {
        remote_navigate(ex.home);
    }
    ex.restore_remote.clear();
    status_update();
}

// The message carries no data. The figures come from a snapshot, so one consistent set is used for
// the bar, the sizes and the rate.
void on_progress()
{
    ProgressBlock snap;
    progress_snapshot(&snap);
    status_update();
    if (!snap.active)
        return;
    // The position is in thousandths, matching the range set in create_window: 300 of 1200 bytes
    // gives 250. An unknown size stays at 0, and an empty file counts as complete, which also
    // avoids dividing by zero.
    int pos = !snap.size_known       ? 0
              : snap.file_size == 0  ? 1000
                                     : static_cast<int>(snap.file_bytes * 1000 / snap.file_size);
    SendMessageW(ex.progress, PBM_SETPOS, pos, 0);
    uint64_t elapsed = GetTickCount64() - snap.job_start_tick;
    // Bytes per second from a time in milliseconds: 3000000 bytes in 1500 ms gives 2000000. In the
    // first 200 ms the rate is shown as 0, because so short a time gives a wild figure or a
    // division by zero.
    uint64_t rate = elapsed >= 201 ? snap.job_bytes * 1000 / elapsed : 0;
    std::u16string text = ex_format(
        u"%ls %ls  (%ls of %ls, %ls/s)", snap.is_upload ? L"Uploading" : L"Downloading",
        wc(snap.file_name), wc(utf8_to_wide(format_size(snap.file_bytes))),
        snap.size_known ? wc(utf8_to_wide(format_size(snap.file_size))) : L"?",
        wc(utf8_to_wide(format_size(rate))));
    SetWindowTextW(ex.progress_label, wc(text));
}

// Owns the job and frees it at the end, after its refresh flags have been read.
void on_job_done(bool cancelled, Job *job)
{
    if (job->refresh_remote_after)
        remote_refresh();
    if (job->refresh_local_after && ex.local.has_folder)
        pane_read_local(&ex.local, ex.local.folder, true);
    // When more work is waiting, the bar and the Cancel button stay as they are for the next job.
    if (!worker_busy()) {
        SendMessageW(ex.progress, PBM_SETPOS, 0, 0);
        EnableWindow(ex.cancel, FALSE);
        SetWindowTextW(ex.progress_label, cancelled ? L"Cancelled" : L"");
    }
    status_update();
    job_free(job);
}

// Handles both a failed connection and a lost one. ex.connected is not cleared here, so code that
// needs a live connection has to test ex.lost as well.
void on_fatal(std::u16string *text)
{
    bool was_up = ex.connected;
    // Set before the box appears: the box dispatches messages while it is open, and commands
    // arriving then must already find the connection gone.
    ex.lost = true;
    ex.remote_loading = false;
    explorer_log_add(LOG_ERROR, *text);
    EnableWindow(ex.cancel, FALSE);
    status_update();
    show_error(u"%ls\n\n%ls",
               was_up ? L"The connection to the server was lost."
                      : L"Could not connect to the server.",
               wc(*text));
    delete text;
}

// Returns the identifier of the button pressed, which the window procedure passes back as the
// result of the message. The question still belongs to the sender and is not freed here.
intptr_t on_question(const YesNoQuestion *q)
{
    unsigned buttons = q->three_buttons ? MB_YESNOCANCEL : MB_YESNO;
    return MessageBoxW(ex.window, wc(from_ansi(q->text)), wc(from_ansi(q->caption)),
                       buttons | MB_ICONWARNING | MB_DEFBUTTON3);
}

void save_folders()
{
    // The folders are stored under the session's profile, so without a profile path there is
    // nowhere to keep them. A pane that has shown nothing yet is saved as an empty string.
    if (ex.start.profile_path.empty())
        return;
    std::u16string local = ex.local.has_folder ? ex.local.folder : u"";
    std::string remote = ex.remote.has_path ? ex.remote.path : "";
    if (!explorer_save_folders(ex.start.profile_path, local, remote))
        explorer_show_box(ex.window, ExplorerBox::FoldersNotSaved, ex.start.profile_path);
}

// Waits while the worker finishes its cancelled job, so that its clean-up runs.
void wait_worker_idle()
{
    ULONGLONG end = GetTickCount64() + CLOSE_WAIT_MS;
    while (worker_busy()) {
        ULONGLONG now = GetTickCount64();
        if (now >= end)
            break;
        // Wakes for a message, or after 50 ms at most to ask worker_busy again, since the worker
        // may finish without a message. With 30 ms left before the deadline it waits 30.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 50)),
                                  QS_ALLINPUT);
        MSG m;
        // Messages have to be handled while waiting. PeekMessageW also delivers those sent from
        // another thread, so a worker waiting here for an answer can carry on to its clean-up.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
}

// Asks about a running transfer, cancels it and waits, then saves and destroys the window.
// Answering No clears the guard so that the window can be closed later.
void on_close()
{
    if (closing)
        return;
    closing = true;
    // While connecting or after a loss there is no transfer worth asking about, so the window
    // closes at once.
    if (worker_busy() && ex.connected && !ex.lost) {
        int a = MessageBoxW(ex.window,
                            L"A transfer is still running. Cancel it and close the SFTP Explorer?",
                            CAPTION, MB_YESNO | MB_ICONQUESTION);
        if (a != IDYES) {
            closing = false;
            return;
        }
        worker_cancel();
        wait_worker_idle();
    }
    // Both saves come before DestroyWindow, as the placement can only be read from a window that
    // still exists.
    explorer_placement_save(ex.window);
    save_folders();
    DestroyWindow(ex.window);
}

// Runs on the window's thread and receives both the user's actions and the worker's messages.
// Pointers in the result messages are freed here or in the handler called; those in the three
// question messages stay with the sender.
LRESULT CALLBACK explorer_wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
      case WM_SIZE:
        // The handle is stored after CreateWindowExW returns, so a WM_SIZE during creation finds
        // no children to place.
        if (ex.window)
            layout_window();
        return 0;
      // Windows can send this before the window is fully created, which works because create_fonts
      // has already set the DPI that ex_scale uses.
      case WM_GETMINMAXINFO: {
        auto *mm = reinterpret_cast<MINMAXINFO *>(lp);
        mm->ptMinTrackSize = {ex_scale(640), ex_scale(420)};
        return 0;
      }
      // A list box with rows of fixed height asks for it once, when it is created.
      case WM_MEASUREITEM:
        reinterpret_cast<MEASUREITEMSTRUCT *>(lp)->itemHeight = log_item_height();
        return TRUE;
      case WM_DRAWITEM:
        log_draw(reinterpret_cast<DRAWITEMSTRUCT *>(lp));
        return TRUE;
      case WM_NOTIFY: {
        auto *hdr = reinterpret_cast<NMHDR *>(lp);
        if (Pane *p = pane_of(hdr->hwndFrom))
            return pane_notify(p, hdr);
        break;
      }
      case WM_CONTEXTMENU: {
        HWND from = reinterpret_cast<HWND>(wp);
        // The casts keep the sign: a screen left of or above the main one has negative
        // coordinates, and a menu opened by keyboard arrives as -1, -1, which pane_context_menu
        // tests for.
        int x = static_cast<short>(LOWORD(lp)), y = static_cast<short>(HIWORD(lp));
        if (Pane *p = pane_of(from))
            pane_context_menu(p, x, y);
        else if (from == ex.log)
            log_menu(x, y);
        return 0;
      }
      case WM_CTLCOLORSTATIC: {
        HWND c = reinterpret_cast<HWND>(lp);
        if (c == ex.local.caption || c == ex.remote.caption) {
            HDC dc = reinterpret_cast<HDC>(wp);
            SetTextColor(dc, c == ex.local.caption ? RGB(0x00, 0x54, 0xA6) : RGB(0x16, 0x70, 0x34));
            SetBkMode(dc, TRANSPARENT);
            // The text is drawn without a background of its own, so the brush returned here
            // supplies the colour behind it.
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        break;
      }
      case WM_COMMAND: {
        int id = LOWORD(wp);
        // Each pane has its own block of identifiers, and subtracting the base leaves the offset
        // that pane_command expects. The same delete command thus reaches the left or the right
        // pane by its block alone.
        if (id >= PANE_BASE_LOCAL && id < PANE_BASE_LOCAL + PANE_COMMANDS)
            pane_command(&ex.local, id - PANE_BASE_LOCAL);
        else if (id >= PANE_BASE_REMOTE && id < PANE_BASE_REMOTE + PANE_COMMANDS)
            pane_command(&ex.remote, id - PANE_BASE_REMOTE);
        else if (id == IDC_CANCEL_TRANSFER) {
            worker_cancel();
            SetWindowTextW(ex.progress_label, L"Cancelling...");
        } else if (id == IDM_LOG_COPY)
            log_copy_all();
        else if (id == IDM_LOG_CLEAR)
            log_clear();
        return 0;
      }
      case WM_CLOSE:
        on_close();
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      case MSG_CONNECTED:
        on_connected(reinterpret_cast<char *>(lp));
        return 0;
      case MSG_LISTING: {
        auto *r = reinterpret_cast<ListingResult *>(lp);
        // The pane takes what it needs from the listing before it is freed on the next line.
        pane_take_listing(r);
        listing_free(r);
        return 0;
      }
      case MSG_LOG: {
        auto *t = reinterpret_cast<std::u16string *>(lp);
        explorer_log_add(static_cast<int>(wp), *t);
        delete t;
        return 0;
      }
      case MSG_PROGRESS:
        on_progress();
        return 0;
      case MSG_JOB_DONE:
        on_job_done(wp != 0, reinterpret_cast<Job *>(lp));
        return 0;
      case MSG_FATAL:
        on_fatal(reinterpret_cast<std::u16string *>(lp));
        return 0;
      // In these three the return value is the answer, so they have to be sent and not posted; the
      // sender's data must stay valid until the call returns.
      case MSG_OVERWRITE:
        return overwrite_dialog(hwnd, reinterpret_cast<const OverwriteQuestion *>(lp));
      case MSG_PROMPTS:
        return prompts_dialog(hwnd, reinterpret_cast<Prompts *>(lp));
      case MSG_QUESTION:
        return on_question(reinterpret_cast<const YesNoQuestion *>(lp));
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Needs ex.window and ex.ui_font to be set already. The control starts with no size and gets its
// place from layout_window; for a child window the menu argument carries the identifier.
HWND child(const wchar_t *cls, const wchar_t *text, DWORD style, DWORD exstyle, int id)
{
    HWND h = CreateWindowExW(exstyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                             ex.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             GetModuleHandleW(nullptr), nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(ex.ui_font), FALSE);
    return h;
}

// Also finds the screen's DPI, so it must run before sizes are scaled; until then ex_scale assumes
// 96.
void create_fonts()
{
    HDC dc = GetDC(nullptr);
    ex.dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof(ncm);
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(ncm), &ncm, 0);
    ex.ui_font = CreateFontIndirectW(&ncm.lfMessageFont);
    LOGFONTW bold = ncm.lfMessageFont;
    // Keeps the sign, which in a font height tells character height from cell height: -12 becomes
    // -15.
    bold.lfHeight = bold.lfHeight * 5 / 4;
    bold.lfWeight = FW_BOLD;
    ex.caption_font = CreateFontIndirectW(&bold);
}

// One size of the toolbar picture and the lowest DPI that it is meant for.
struct ToolbarBitmap {
    int min_dpi;
    int resource;
    int size;
};

// The first whose DPI the screen reaches.
constexpr ToolbarBitmap toolbar_bitmaps[] = {
    {.min_dpi = 168, .resource = 303, .size = 32},
    {.min_dpi = 132, .resource = 302, .size = 24},
    {.min_dpi = 108, .resource = 301, .size = 20},
    {.min_dpi = 0, .resource = 300, .size = 16},
};

// Walks the table from the highest DPI down. At 144 DPI the entry for 168 is passed over and the
// one for 132 is taken, with images of 24 pixels; the last entry's 0 makes sure that the loop
// stops.
void create_toolbar_images()
{
    const ToolbarBitmap *b = toolbar_bitmaps;
    while (ex.dpi < b->min_dpi)
        b++;
    ex.toolbar_images = ImageList_Create(b->size, b->size, ILC_COLOR32, 8, 0);
    auto bitmap = static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr),
                                                  MAKEINTRESOURCEW(b->resource), IMAGE_BITMAP,
                                                  0, 0, LR_CREATEDIBSECTION));
    if (bitmap) {
        // The image list keeps its own copy, so the bitmap is deleted straight away. If it cannot
        // be loaded the list stays empty and the window is still created.
        ImageList_Add(ex.toolbar_images, bitmap, nullptr);
        DeleteObject(bitmap);
    }
}

HWND create_window(const ExplorerStart &start)
{
    ex.start = start;
    // Comes first because the window size below is scaled with the DPI found here.
    create_fonts();
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = explorer_wndproc;
    wc.hInstance = inst;
    wc.hIcon = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(200), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), 0));
    wc.hIconSm = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(200), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour is passed as a class brush by adding 1 to its index.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"VantuSftpExplorer";
    RegisterClassExW(&wc);
    std::u16string title = explorer_window_title(start.target_text);
    // The local structure hides the wc function, hence the leading colons.
    HWND w = CreateWindowExW(0, wc.lpszClassName, ::wc(title),
                             WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                             ex_scale(1180), ex_scale(760), nullptr, nullptr, inst, nullptr);
    if (!w)
        return nullptr;
    // Has to be set before the children are made, because child gives them this window as their
    // parent.
    ex.window = w;
    explorer_boxes_set_owner(w);
    create_toolbar_images();
    ex.status = child(STATUSCLASSNAMEW, L"", SBARS_SIZEGRIP, 0, IDC_STATUS);
    pane_create(&ex.local, false);
    pane_create(&ex.remote, true);
    ex.progress = child(PROGRESS_CLASSW, L"", PBS_SMOOTH, 0, IDC_PROGRESS);
    SendMessageW(ex.progress, PBM_SETRANGE32, 0, 1000);
    // SS_NOPREFIX shows an ampersand in a file name as it is, and SS_PATHELLIPSIS shortens the
    // middle of a text that is too long.
    ex.progress_label = child(L"STATIC", L"", SS_PATHELLIPSIS | SS_NOPREFIX, 0, IDC_PROGRESS_LABEL);
    ex.cancel = child(L"BUTTON", L"Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0,
                      IDC_CANCEL_TRANSFER);
    ex.log = child(L"LISTBOX", L"",
                   WS_VSCROLL | WS_HSCROLL | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY |
                       LBS_NOINTEGRALHEIGHT,
                   WS_EX_CLIENTEDGE, IDC_LOG);
    return w;
}

void open_folders(HWND, const ExplorerFolders &folders)
{
    ex.restore_remote = folders.remote;
    pane_read_local(&ex.local, folders.local, false);
    SetFocus(ex.local.list);
}

void log_step(HWND, const std::u16string &line)
{
    explorer_log_add(LOG_INFO, line);
}

void message_loop(HWND)
{
    MSG m;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, so testing for more than 0 ends the
    // loop on both.
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        // Enter with Alt held comes as a system key. It is taken before translation, so the list
        // never sees it and Windows does not beep for an unknown menu key.
        if (m.message == WM_SYSKEYDOWN && m.wParam == VK_RETURN && GetFocus() == ex.remote.list) {
            pane_command(&ex.remote, PANE_PERMISSIONS);
            continue;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

}  // namespace

// Converts a size given for 96 DPI, rounding to the nearest pixel: 6 at 144 DPI becomes 9.
int ex_scale(int pixels)
{
    return MulDiv(pixels, ex.dpi ? ex.dpi : 96, 96);
}

constexpr size_t FORMAT_MAX = 2048;

// Formats into a fixed buffer, so the result has at most 2047 characters and a longer text is cut.
std::u16string vformat(const char16_t *format, va_list ap)
{
    wchar_t buf[FORMAT_MAX];
    int n = _vsnwprintf(buf, FORMAT_MAX - 1, reinterpret_cast<const wchar_t *>(format), ap);
    // _vsnwprintf returns a negative number when the text does not fit and then adds no
    // terminator, so one is put in the last place; otherwise it goes right after the text.
    buf[n < 0 ? FORMAT_MAX - 1 : n] = 0;
    return u16(buf);
}

std::u16string ex_format(const char16_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::u16string s = vformat(format, ap);
    va_end(ap);
    return s;
}

// The order of the tests matters: ex.connected stays true after a loss, so ex.lost is asked first,
// and a folder being loaded is named before other work.
void status_update()
{
    const wchar_t *state = ex.lost              ? L"Disconnected"
                           : !ex.connected      ? L"Connecting..."
                           : ex.remote_loading  ? L"Loading folder..."
                           : worker_busy()      ? L"Working..."
                                                : L"Ready";
    bool shared = ex.connected && !ex.lost && worker_shared_connection();
    std::u16string text = ex_format(u"%ls  \u2014  %ls%ls", state, wc(ex.start.target_text),
                                    shared ? TEXT_SHARED_NOTE : L"");
    SendMessageW(ex.status, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(wc(text)));
}

int show_error(const char16_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::u16string s = vformat(format, ap);
    va_end(ap);
    return MessageBoxW(ex.window, wc(s), CAPTION, MB_OK | MB_ICONERROR);
}

int show_box(unsigned flags, const char16_t *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::u16string s = vformat(format, ap);
    va_end(ap);
    return MessageBoxW(ex.window, wc(s), CAPTION, flags);
}

// The check that commands make before they touch the server. It tells the user why nothing
// happens, while remote_navigate returns silently in the same state.
bool require_connection()
{
    if (ex.connected && !ex.lost)
        return true;
    show_box(MB_OK | MB_ICONINFORMATION,
             ex.lost ? u"The connection to the server has been lost. Close this window and open "
                       u"the SFTP Explorer again from Vantu Larimon."
                     : u"Still connecting to the server - please wait a moment.");
    return false;
}

// Called just before a job is queued. The Cancel button enabled here is disabled again by
// on_job_done or on_fatal.
void progress_show()
{
    ShowWindow(ex.progress, SW_SHOW);
    SendMessageW(ex.progress, PBM_SETPOS, 0, 0);
    EnableWindow(ex.cancel, TRUE);
}

std::u16string system_error_text(DWORD code)
{
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buf, 512, nullptr);
    if (!n)
        return ex_format(u"error %lu", code);
    // System messages end in a line break, which would leave a gap when the text is put inside
    // another one.
    while (n && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n'))
        n--;
    return std::u16string(u16(buf), n);
}

// Replaces the clipboard's contents. The size counts the terminating NUL, which CF_UNICODETEXT
// requires, and the memory has to be movable.
bool explorer_clipboard_text(const std::u16string &text)
{
    if (!OpenClipboard(ex.window))
        return false;
    EmptyClipboard();
    size_t bytes = (text.size() + 1) * sizeof(char16_t);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
    bool ok = false;
    if (h) {
        memcpy(GlobalLock(h), text.c_str(), bytes);
        GlobalUnlock(h);
        ok = SetClipboardData(CF_UNICODETEXT, h) != nullptr;
        // Once SetClipboardData succeeds the memory belongs to the system and must not be freed;
        // after a failure it is still ours.
        if (!ok)
            GlobalFree(h);
    }
    CloseClipboard();
    return ok;
}

static void layout_step(HWND)
{
    layout_window();
}

static void update_status_step(HWND)
{
    status_update();
}

static bool start_worker_step(Conf *conf, HWND window)
{
    return worker_start(conf, window);
}

// Lets explorer_run call the step without testing for a null pointer.
static void no_drag_folders() {}

// A const object is private to its source file in C++ unless it is declared extern, and wWinMain
// needs this one.
extern const ExplorerWindowSteps explorer_window_steps{
    .create_window = create_window,
    .layout = layout_step,
    .open_folders = open_folders,
    .log = log_step,
    .update_status = update_status_step,
    .start_worker = start_worker_step,
    .message_loop = message_loop,
    .drag_folders_cleanup = no_drag_folders,
};
