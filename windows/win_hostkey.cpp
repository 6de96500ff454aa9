// The host-key question with its information window, and the weak-algorithm question.
#include <winsock2.h>
#include <windows.h>

#include "utils/dialogtext_join.h"
#include "settings/storage.h"
#include "utils/dialogtext.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/dlg_template.h"
#include "windows/net_lib.h"
#include "windows/win_frontend.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

namespace {

// Builds and runs the host-key question as an in-memory dialog template, lets it open a second
// window with the key's details, and turns the button pressed into a seat result.
// win_confirm_host_key finds the owner window and calls run_hostkey_dialog, whose procedure fills
// in the texts, measures them and shrinks or grows the window to fit. A HostKeyDlg passed as
// context carries the state between the two windows. The weak-algorithm question needs no layout
// of its own and goes through an ordinary message box.
enum : int {
    IDC_HK_ICON = 98,
    IDC_HK_HEADING = 99,
    IDC_HK_TEXT = 100,
    IDC_HK_MOREINFO = 1004,
    IDC_HK_HELP = 9,
};

FrontendSeatWindowFn seat_window_fn;

// Lives on the stack of run_hostkey_dialog while the modal dialog runs. The texts are borrowed;
// heading_font is created when the heading is first drawn and deleted after the dialog has ended.
struct HostKeyDlg {
    const DialogText *text;
    const char *helptopic;
    bool has_heading;
    HFONT heading_font;
};

// The length of -1 makes the count include the terminator. When the conversion fails n is 0, and
// the result is an empty string in a one-element buffer. The caller frees it with mem_free.
wchar_t *to_wide(const char *s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    wchar_t *w = mem_new_array<wchar_t>(static_cast<size_t>(n > 0 ? n : 1));
    w[0] = 0;
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s, -1, w, n);
    return w;
}

void set_text(HWND hwnd, const char *s)
{
    wchar_t *w = to_wide(s);
    SetWindowTextW(hwnd, w);
    mem_free(w);
}

// Turns dialog units into pixels. The scale depends on the dialog's font and differs between the
// two axes, so every position in this module goes through here.
RECT dlg_rect(HWND dlg, int x, int y, int w, int h)
{
    RECT r = {x, y, x + w, y + h};
    MapDialogRect(dlg, &r);
    return r;
}

void move_to(HWND dlg, int id, int x, int y, int w, int h)
{
    RECT r = dlg_rect(dlg, x, y, w, h);
    MoveWindow(GetDlgItem(dlg, id), r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
}

// Changes the window's height by dy_units, which may be negative; the size is mapped as a positive
// number and the sign put back afterwards. The top left corner stays in place, so callers centre
// the window after this.
void grow_dialog(HWND dlg, int dy_units)
{
    RECT d = dlg_rect(dlg, 0, 0, 0, dy_units < 0 ? -dy_units : dy_units);
    int dy = dy_units < 0 ? -(d.bottom - d.top) : d.bottom - d.top;
    RECT w;
    GetWindowRect(dlg, &w);
    SetWindowPos(dlg, nullptr, 0, 0, w.right - w.left, (w.bottom - w.top) + dy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND make_child(HWND dlg, const wchar_t *cls, const char *text, DWORD style, int id, int x, int y,
                int w, int h)
{
    RECT r = dlg_rect(dlg, x, y, w, h);
    wchar_t *wt = to_wide(text);
    HWND c = CreateWindowExW(0, cls, wt, WS_CHILD | WS_VISIBLE | style, r.left, r.top,
                             r.right - r.left, r.bottom - r.top, dlg,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             GetModuleHandleW(nullptr), nullptr);
    mem_free(wt);
    // A window made directly starts with the system font, unlike a template's controls, so it is
    // given the dialog's own.
    SendMessageW(c, WM_SETFONT, static_cast<WPARAM>(SendMessageW(dlg, WM_GETFONT, 0, 0)),
                 MAKELPARAM(TRUE, 0));
    return c;
}

// Lays out one row per value item, moving y down as it goes, then fits the button and the window
// to the final y. With a single one-line value y goes from 12 to 28, the button lands at 38 and
// the window ends 58 units high.
INT_PTR hostkey_moreinfo_dlgproc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM, void *ctx)
{
    auto *d = static_cast<HostKeyDlg *>(ctx);
    switch (msg) {
    case WM_INITDIALOG: {
        int y = 12, id = 100;
        const char *label = "";
        for (size_t i = 0; i < d->text->nitems; i++) {
            const DialogTextItem &it = d->text->items[i];
            if (it.kind == DT_INFO_LABEL) {
                // A label is only remembered here; it is drawn with each value that follows until
                // another label replaces it.
                label = it.text;
            } else if (it.kind == DT_INFO_VALUE_LINE) {
                make_child(hwnd, L"STATIC", label, SS_LEFT, id++, 12, y + 2, 80, 8);
                make_child(hwnd, L"EDIT", it.text, ES_READONLY | ES_AUTOHSCROLL | WS_TABSTOP,
                           id++, 100, y, 288, 12);
                // The field is 12 units high, which leaves a gap of 4 before the next row.
                y += 16;
            } else if (it.kind == DT_INFO_VALUE_BLOCK) {
                make_child(hwnd, L"STATIC", label, SS_LEFT, id++, 12, y, 376, 8);
                make_child(hwnd, L"EDIT", it.text,
                           ES_READONLY | ES_MULTILINE | WS_VSCROLL | WS_TABSTOP | WS_BORDER, id++,
                           12, y + 10, 376, 64);
                // The box starts 10 units down and is 64 high, so 78 again leaves a gap of 4.
                y += 78;
            }
        }
        move_to(hwnd, IDOK, 176, y + 10, 48, 14);
        // 300 is the height given to the template in run_moreinfo; the two must change together.
        grow_dialog(hwnd, (y + 30) - 300);
        centre_window(hwnd);
        ShowWindow(hwnd, SW_SHOWNORMAL);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
            modal_dialog_end(hwnd, 0);
        return TRUE;
    case WM_CLOSE:
        modal_dialog_end(hwnd, 0);
        return TRUE;
    }
    return FALSE;
}

void run_moreinfo(HWND owner, HostKeyDlg *d)
{
    DlgTemplate t;
    dlg_template_begin(&t, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_3DLOOK, 0, 0,
                       400, 300, L"VantuHostKeyMoreInfo",
                       L"Vantu: information about the server's host key");
    dlg_template_item(&t, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 176, 280, 48, 14, IDOK,
                      DLGCLASS_BUTTON, L"&Close");
    run_modal_dialog(GetModuleHandleW(nullptr), t.get(), L"VantuHostKeyMoreInfo", owner,
                     hostkey_moreinfo_dlgproc, d);
}

INT_PTR hostkey_dlgproc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, void *ctx)
{
    auto *d = static_cast<HostKeyDlg *>(ctx);
    switch (msg) {
    case WM_INITDIALOG: {
        // The joined strings are needed only until the controls have their own copies. has_heading
        // is kept in the context because j is freed before the layout, the icon choice and the
        // colour message need to know.
        DialogTextJoined j = dialog_text_join(d->text);
        set_text(hwnd, j.caption);
        d->has_heading = j.heading != nullptr;
        if (j.heading)
            set_text(GetDlgItem(hwnd, IDC_HK_HEADING), j.heading);
        else
            DestroyWindow(GetDlgItem(hwnd, IDC_HK_HEADING));
        HWND edit = GetDlgItem(hwnd, IDC_HK_TEXT);
        set_text(edit, j.text);
        dialog_text_joined_free(&j);
        edit_remove_border(hwnd, IDC_HK_TEXT);

        // The line count depends on the text and on where it wraps, so it is read after the text
        // is set. The template already gives the field its final width of 290, so the move below
        // doesn't change the wrapping.
        int n = static_cast<int>(SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
        // With a heading and 5 lines, the text starts at 40, the buttons at 40 + 40 + 20 = 100,
        // and the window becomes 120 units high, 120 less than the template's 240.
        int t = d->has_heading ? 40 : 20;
        move_to(hwnd, IDC_HK_TEXT, 40, t, 290, 8 * n);
        int by = t + 8 * n + 20;
        move_to(hwnd, IDC_HK_HELP, 12, by, 40, 14);
        move_to(hwnd, IDC_HK_MOREINFO, 60, by, 64, 14);
        move_to(hwnd, IDC_HK_ACCEPT, 168, by, 40, 14);
        move_to(hwnd, IDC_HK_ONCE, 216, by, 64, 14);
        move_to(hwnd, IDCANCEL, 288, by, 40, 14);
        grow_dialog(hwnd, (t + 8 * n + 40) - 240);

        HICON icon = LoadIconW(nullptr, d->has_heading ? IDI_WARNING : IDI_QUESTION);
        HWND ic = GetDlgItem(hwnd, IDC_HK_ICON);
        SendMessageW(ic, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
        // The template gives the icon control no size, so it takes the system's icon size in
        // pixels here.
        SetWindowPos(ic, nullptr, 0, 0, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        // Without a topic or a help file the button would do nothing, so it is removed.
        if (!d->helptopic || !frontend_help_available())
            DestroyWindow(GetDlgItem(hwnd, IDC_HK_HELP));
        centre_window(hwnd);
        ShowWindow(hwnd, SW_SHOWNORMAL);
        return TRUE;
    }
    case WM_CTLCOLORSTATIC:
        // Read-only edit fields send this message too, so the heading is picked out by its window
        // handle; the others get the default colours.
        if (d->has_heading && reinterpret_cast<HWND>(lParam) == GetDlgItem(hwnd, IDC_HK_HEADING)) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            // The message comes at each repaint, so the font is made once and kept in the context.
            if (!d->heading_font) {
                LOGFONTW lf = {};
                HFONT base = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
                GetObjectW(base, sizeof lf, &lf);
                lf.lfWeight = FW_BOLD;
                // Half as large again as the dialog's font. The height is negative when it gives
                // the character height, and the sign survives: -11 becomes -16.
                lf.lfHeight = lf.lfHeight * 3 / 2;
                d->heading_font = CreateFontIndirectW(&lf);
            }
            SetBkMode(dc, TRANSPARENT);
            SelectObject(dc, d->heading_font);
            // For this message the procedure's return value is itself the brush. It is a system
            // brush and must not be deleted.
            return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
        }
        return FALSE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_HK_ACCEPT:
        case IDC_HK_ONCE:
        case IDCANCEL:
            // The button's id becomes the dialog's result, which win_confirm_host_key compares
            // with the same three ids.
            modal_dialog_end(hwnd, LOWORD(wParam));
            return TRUE;
        case IDC_HK_HELP:
            frontend_help_launch(hwnd, d->helptopic);
            return TRUE;
        case IDC_HK_MOREINFO:
            // Runs nested inside this dialog, which stays open and unanswered when the details
            // window closes.
            run_moreinfo(hwnd, d);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        modal_dialog_end(hwnd, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// Returns the id of the button that ended the dialog. The positions below the heading are only
// starting values, since WM_INITDIALOG moves the buttons and the text field once the text is
// measured.
int run_hostkey_dialog(HWND owner, const DialogText *text, const char *helptopic)
{
    DlgTemplate t;
    dlg_template_begin(&t, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_3DLOOK, 50, 50,
                       340, 240, L"VantuHostKeyDialog", L"Vantu Security Alert");
    dlg_template_item(&t, SS_ICON, 0, 10, 18, 0, 0, IDC_HK_ICON, DLGCLASS_STATIC, L"");
    dlg_template_item(&t, BS_PUSHBUTTON | WS_TABSTOP, 0, 288, 220, 40, 14, IDCANCEL,
                      DLGCLASS_BUTTON, L"&Cancel");
    dlg_template_item(&t, BS_PUSHBUTTON | WS_TABSTOP, 0, 168, 220, 40, 14, IDC_HK_ACCEPT,
                      DLGCLASS_BUTTON, L"&Accept");
    dlg_template_item(&t, BS_PUSHBUTTON | WS_TABSTOP, 0, 216, 220, 64, 14, IDC_HK_ONCE,
                      DLGCLASS_BUTTON, L"Connect &Once");
    dlg_template_item(&t, BS_PUSHBUTTON | WS_TABSTOP, 0, 60, 220, 64, 14, IDC_HK_MOREINFO,
                      DLGCLASS_BUTTON, L"More &info...");
    dlg_template_item(&t, BS_PUSHBUTTON | WS_TABSTOP, 0, 12, 220, 40, 14, IDC_HK_HELP,
                      DLGCLASS_BUTTON, L"&Help");
    dlg_template_item(&t, SS_LEFT, 0, 40, 20, 300, 12, IDC_HK_HEADING, DLGCLASS_STATIC, L"");
    dlg_template_item(&t, ES_READONLY | ES_MULTILINE | WS_BORDER, 0, 40, 20, 290, 100,
                      IDC_HK_TEXT, DLGCLASS_EDIT, L"");
    HostKeyDlg d = {text, helptopic, false, nullptr};
    int ret = run_modal_dialog(GetModuleHandleW(nullptr), t.get(), L"VantuHostKeyDialog", owner,
                               hostkey_dlgproc, &d);
    // The font is null when there was no heading. It can go only now, as the heading is drawn with
    // it while the dialog runs.
    if (d.heading_font)
        DeleteObject(d.heading_font);
    return ret;
}

}  // namespace

void win_frontend_set_seat_window(FrontendSeatWindowFn fn)
{
    seat_window_fn = fn;
}

// Blocks until the user has chosen, so the answer is the return value and the callback is not
// used. Accepting and connecting once both count as answered; the difference is that only
// accepting stores the key for later connections.
SeatPromptResult win_confirm_host_key(Seat *seat, const char *host, int port,
                                      const char *keytype, char *keystr, DialogText *text,
                                      int helpctx, SeatAnswerFn, void *)
{
    HWND owner = seat_window_fn ? seat_window_fn(seat) : nullptr;
    int mbret = run_hostkey_dialog(owner, text, message_box_help_topic(helpctx));
    // Any other result means the dialog ended by a path this function doesn't know, and it must
    // not be taken for consent.
    if (!(mbret == IDC_HK_ACCEPT || mbret == IDC_HK_ONCE || mbret == IDCANCEL))
        consistency_stop("mbret==IDC_HK_ACCEPT || mbret==IDC_HK_ONCE || mbret==IDCANCEL");
    if (mbret == IDC_HK_ACCEPT) {
        store_host_key(nullptr, host, port, keytype, keystr);
        return seat_prompt_result(SPRK_ANSWERED);
    }
    if (mbret == IDC_HK_ONCE)
        return seat_prompt_result(SPRK_ANSWERED);
    return seat_prompt_result(SPRK_USER_ABORT);
}

SeatPromptResult win_confirm_weak_crypto(Seat *, DialogText *text, SeatAnswerFn, void *)
{
    DialogTextJoined j = dialog_text_join(text);
    if (j.heading)
        consistency_stop("a weak-algorithm question has no heading");
    // The second button, No, is the default, so pressing Enter straight away refuses. Every result
    // other than Yes is reported as an abort.
    int ret = message_box(nullptr, j.text, j.caption,
                          MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2, true, 0);
    dialog_text_joined_free(&j);
    sk_reselect_all();
    return seat_prompt_result(ret == IDYES ? SPRK_ANSWERED : SPRK_USER_ABORT);
}

// The phrases quote the button captions of the host-key dialog and of a Yes/No message box, so a
// changed caption in run_hostkey_dialog needs the same change here. The table is static and the
// caller must not free it.
const PromptDescriptions *win_seat_prompt_descriptions(Seat *)
{
    static const PromptDescriptions descs = {
        "press \"Accept\"", "press \"Connect Once\"", "press \"Cancel\"",
        "Pressing \"Cancel\"", "press \"Yes\"", "press \"No\"",
    };
    return &descs;
}
