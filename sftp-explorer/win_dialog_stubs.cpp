// Plain forms of the explorer's dialogs: message boxes and a one-line text box.
#include "sftp-explorer/win_dialog_calls.h"

#include "sftp-explorer/win_explorer.h"
#include "windows/dlg_template.h"
#include "windows/windlg.h"

namespace {

// Asks the overwrite question with a stock message box, and a line of text with a small dialog
// whose template is built in memory for each call. dialog_ask_text hands ask_proc an AskText that
// points at the caller's strings; the procedure fills the controls from it and writes the text
// back through it on OK. The id that ends the dialog tells the caller whether the text was
// accepted.
enum : WORD { IDC_ASK_PROMPT = 100, IDC_ASK_TEXT = 101 };
constexpr wchar_t ASK_CLASS[] = L"VantuSftpAsk";

// Holds bare pointers, which is enough because the dialog is modal: the strings belong to callers
// that are still waiting while it runs.
struct AskText {
    const std::u16string *prompt;
    std::u16string *text;
};

INT_PTR ask_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM, void *ctx)
{
    auto *a = static_cast<AskText *>(ctx);
    switch (msg) {
      case WM_INITDIALOG:
        SetDlgItemTextW(hwnd, IDC_ASK_PROMPT, wc(*a->prompt));
        SetDlgItemTextW(hwnd, IDC_ASK_TEXT, wc(*a->text));
        // Selects the whole default text, so the first key typed replaces it.
        SendDlgItemMessageW(hwnd, IDC_ASK_TEXT, EM_SETSEL, 0, -1);
        centre_window(hwnd);
        return TRUE;
      case WM_COMMAND:
        if (LOWORD(wp) == IDOK) {
            HWND edit = GetDlgItem(hwnd, IDC_ASK_TEXT);
            int len = GetWindowTextLengthW(edit);
            std::wstring t(len, L'\0');
            // The count includes the terminator, which lands in the slot std::wstring keeps after
            // its len characters: for "abc", len is 3 and 4 is passed.
            GetWindowTextW(edit, t.data(), len + 1);
            *a->text = u16(t.c_str());
            modal_dialog_end(hwnd, IDOK);
            return TRUE;
        }
        // Cancelling leaves *a->text as it was, so the caller keeps its initial value.
        if (LOWORD(wp) == IDCANCEL) {
            modal_dialog_end(hwnd, IDCANCEL);
            return TRUE;
        }
        return FALSE;
      case WM_CLOSE:
        modal_dialog_end(hwnd, IDCANCEL);
        return TRUE;
      default:
        return FALSE;
    }
}

}  // namespace

intptr_t dialog_overwrite(HWND owner, const OverwriteQuestion *q)
{
    std::u16string text = ex_format(
        u"%ls\n\n%ls\n\nYes overwrites it, No skips it.",
        q->is_upload ? L"The file already exists on the server."
                     : L"The file already exists on this computer.",
        wc(q->name));
    int a = MessageBoxW(owner, wc(text), L"Vantu Larimon SFTP Explorer",
                        MB_YESNOCANCEL | MB_ICONWARNING);
    // Anything but Yes or No, including the 0 that MessageBoxW returns on failure, counts as
    // cancel, so a box that never appeared overwrites nothing.
    return a == IDYES ? OVERWRITE_YES : a == IDNO ? OVERWRITE_SKIP : OVERWRITE_CANCEL;
}

intptr_t dialog_prompts(HWND, Prompts *)
{
    return 0;
}

bool dialog_ask_text(HWND owner, const std::u16string &caption, const std::u16string &prompt,
                     std::u16string *text)
{
    DlgTemplate t;
    dlg_template_begin(&t, DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, 0, 0, 220, 66,
                       ASK_CLASS, wc(caption));
    dlg_template_item(&t, WS_CHILD | WS_VISIBLE | SS_NOPREFIX, 0, 7, 7, 206, 9, IDC_ASK_PROMPT,
                      DLGCLASS_STATIC, L"");
    dlg_template_item(&t, WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 0, 7,
                      20, 206, 13, IDC_ASK_TEXT, DLGCLASS_EDIT, L"");
    // The right edges line up: Cancel ends at 163 + 50 = 213, as the edit box does at 7 + 206, and
    // OK ends at 159, 4 units before Cancel starts.
    dlg_template_item(&t, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 109, 45, 50,
                      14, IDOK, DLGCLASS_BUTTON, L"OK");
    dlg_template_item(&t, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 163, 45, 50, 14,
                      IDCANCEL, DLGCLASS_BUTTON, L"Cancel");
    AskText a{&prompt, text};
    return run_modal_dialog(GetModuleHandleW(nullptr), t.get(), ASK_CLASS, owner, ask_proc,
                            &a) == IDOK;
}

void dialog_permissions(HWND) {}
