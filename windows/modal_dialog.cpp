// Modal dialogs with their own message loop, and small window helpers.
#include <winsock2.h>
#include <windows.h>

#include "windows/windlg.h"

namespace {

// One run of a modal dialog. It lives on run_modal_dialog's stack and the window's extra bytes
// point to it, so the window must be gone before that function returns.
struct ModalRecord {
    bool ended;
    int result;
    ModalDlgProc proc;
    void *ctx;
};

// Set while a dialog is being created: its first messages, WM_INITDIALOG among them, arrive before
// the window's extra bytes hold the record.
thread_local ModalRecord *creating;

ModalRecord *record_of(HWND hwnd)
{
    if (creating)
        return creating;
    return reinterpret_cast<ModalRecord *>(GetWindowLongPtrW(hwnd, DLGWINDOWEXTRA));
}

INT_PTR CALLBACK modal_dialog_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    ModalRecord *r = record_of(hwnd);
    if (!r)
        return FALSE;
    return r->proc(hwnd, msg, wParam, lParam, r->ctx);
}

}  // namespace

int run_modal_dialog(HINSTANCE inst, const DLGTEMPLATE *tmpl, const wchar_t *classname,
                     HWND owner, ModalDlgProc proc, void *ctx)
{
    WNDCLASSW wc = {};
    wc.style = CS_DBLCLKS | CS_SAVEBITS | CS_BYTEALIGNWINDOW;
    wc.lpfnWndProc = DefDlgProcW;
    // Room for one pointer after the dialog manager's own bytes, at the offset record_of reads.
    wc.cbWndExtra = DLGWINDOWEXTRA + 8;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BACKGROUND + 1));
    wc.lpszClassName = classname;
    RegisterClassW(&wc);  // fails harmlessly when the class exists

    ModalRecord rec = {false, 0, proc, ctx};
    // Saved and restored, so that a dialog opened during another's creation leaves the outer
    // record in place.
    ModalRecord *outer = creating;
    creating = &rec;
    HWND hwnd = CreateDialogIndirectParamW(inst, tmpl, owner, modal_dialog_proc, 0);
    if (hwnd)
        SetWindowLongPtrW(hwnd, DLGWINDOWEXTRA, reinterpret_cast<LONG_PTR>(&rec));
    creating = outer;
    if (!hwnd)
        return 0;

    // Every message of the thread is dispatched, so timers and socket messages keep going;
    // top-level callbacks and handle waits wait for the main loop.
    MSG msg;
    BOOL gm;
    while ((gm = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (gm == -1 || rec.ended)
            break;
        if (!IsDialogMessageW(hwnd, &msg))
            DispatchMessageW(&msg);
        if (rec.ended)
            break;
    }
    // WM_QUIT was taken by this loop; posting it again lets the loop outside end too.
    if (gm == 0)
        PostQuitMessage(static_cast<int>(msg.wParam));
    DestroyWindow(hwnd);
    return rec.result;
}

// Just marks the record; the loop sees the mark and destroys the window.
void modal_dialog_end(HWND hwnd, int result)
{
    ModalRecord *r = record_of(hwnd);
    if (!r)
        return;
    r->result = result;
    r->ended = true;
}

void centre_window(HWND hwnd)
{
    RECT desk, win;
    GetWindowRect(GetDesktopWindow(), &desk);
    GetWindowRect(hwnd, &win);
    // On a 1920 wide desktop a 400 wide window gets x = 960 - 200 = 760.
    int w = win.right - win.left, h = win.bottom - win.top;
    int cx = (desk.left + desk.right) / 2, cy = (desk.top + desk.bottom) / 2;
    MoveWindow(hwnd, cx - w / 2, cy - h / 2, w, h, TRUE);
}
