// The explorer's dialogs on Win32: the overwrite task dialog (or its message box), the prompt
// dialog and the permissions dialog, each from a template built when it is shown.
#include <windows.h>
#include <commctrl.h>

#include <string>

#include "sftp-explorer/explorer_dialogs.h"
#include "utils/memory.h"

namespace {

// Runs three modal dialogs and turns what the user does in them into answers the explorer can act
// on. Wording, templates, octal conversion and job building come from the explorer_dialogs
// helpers; the code here moves values between those and the controls. The prompt and permissions
// procedures receive their state as the creation parameter, keep it in DWLP_USER and write results
// into it before EndDialog, so the runner can use them once the modal call returns 1. The casts
// between wchar_t and char16_t rely on both being 16 bits wide on Windows.
const wchar_t *w(const char16_t *s)
{
    return reinterpret_cast<const wchar_t *>(s);
}

const wchar_t *w(const std::u16string &s)
{
    return w(s.c_str());
}

HWND owner_window(void *owner)
{
    return static_cast<HWND>(owner);
}

// The size with the user's thousands separator and no decimals.
std::u16string size_text(uint64_t value)
{
    std::wstring digits = std::to_wstring(value);
    // The comma stays as the separator if the locale query fails.
    wchar_t sep[8] = L",";
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, sep, 8);
    wchar_t dec[] = L".";
    NUMBERFMTW fmt = {};
    // No decimals are printed, yet the structure still needs a valid decimal separator string.
    // With groups of three, 1234567 becomes 1,234,567 where the separator is a comma.
    fmt.NumDigits = 0;
    fmt.Grouping = 3;
    fmt.lpDecimalSep = dec;
    fmt.lpThousandSep = sep;
    wchar_t out[64];
    // On failure the ungrouped digits are returned, so a size is still shown.
    if (!GetNumberFormatW(LOCALE_USER_DEFAULT, 0, digits.c_str(), &fmt, out, 64))
        return std::u16string(digits.begin(), digits.end());
    return reinterpret_cast<const char16_t *>(out);
}

// An edit box's text; the buffer is wiped, since it may hold a password.
std::u16string control_text(HWND dlg, int id)
{
    HWND c = GetDlgItem(dlg, id);
    int n = GetWindowTextLengthW(c);
    // The extra element is for the terminator, which GetWindowTextW writes and counts. Building
    // the result from c_str() then drops it again, so the returned length is that of the text
    // alone.
    std::u16string text(static_cast<size_t>(n) + 1, u'\0');
    GetWindowTextW(c, reinterpret_cast<wchar_t *>(text.data()), n + 1);
    std::u16string out(text.c_str());
    wipe_wide(&text);
    return out;
}

void to_foreground(HWND dlg)
{
    SetForegroundWindow(dlg);
}

void focus_all(HWND dlg, int id)
{
    HWND c = GetDlgItem(dlg, id);
    SetFocus(c);
    SendMessageW(c, EM_SETSEL, 0, -1);
}

using TaskDialogFn = HRESULT(WINAPI *)(const TASKDIALOGCONFIG *, int *, int *, BOOL *);

// The common controls the thread's activation context names (version 6 by the manifest).
struct CommonControls {
    HMODULE lib = LoadLibraryW(L"comctl32.dll");
    ~CommonControls()
    {
        if (lib)
            FreeLibrary(lib);
    }
    // Null when the library did not load or lacks the export, as versions before 6 do. The pointer
    // is valid only while this object holds the library, so the object must stay alive through the
    // call.
    TaskDialogFn task_dialog() const
    {
        return lib ? reinterpret_cast<TaskDialogFn>(GetProcAddress(lib, "TaskDialogIndirect"))
                   : nullptr;
    }
};

INT_PTR CALLBACK prompt_dialog_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    // Null until WM_INITDIALOG has stored it, because messages such as WM_SETFONT arrive earlier.
    auto *d = reinterpret_cast<PromptDialog *>(GetWindowLongPtrW(dlg, DWLP_USER));
    switch (msg) {
      case WM_INITDIALOG: {
        d = reinterpret_cast<PromptDialog *>(lp);
        SetWindowLongPtrW(dlg, DWLP_USER, lp);
        // Prompt i belongs to control PROMPT_ID_EDIT + i, both here and when the answers are read.
        // Prompts past PROMPT_DIALOG_MAX are neither filled in nor read back.
        for (size_t i = 0; i < d->prompts.size() && i < PROMPT_DIALOG_MAX; i++) {
            int id = PROMPT_ID_EDIT + static_cast<int>(i);
            if (d->prompts[i].hidden)
                SendDlgItemMessageW(dlg, id, EM_SETPASSWORDCHAR, 0x25CF, 0);
            SetDlgItemTextW(dlg, id, w(d->prompts[i].answer));
        }
        to_foreground(dlg);
        if (!d->prompts.empty())
            focus_all(dlg, PROMPT_ID_EDIT);
        // FALSE keeps the focus that focus_all has set; TRUE would let the dialog manager move it
        // to its own choice of control.
        return FALSE;
      }
      case WM_COMMAND:
        if (LOWORD(wp) == IDOK) {
            for (size_t i = 0; i < d->prompts.size() && i < PROMPT_DIALOG_MAX; i++) {
                // Wiped before the new value goes in, since assignment alone could leave the old
                // answer readable in released memory.
                wipe_wide(&d->prompts[i].answer);
                d->prompts[i].answer = control_text(dlg, PROMPT_ID_EDIT + static_cast<int>(i));
            }
            EndDialog(dlg, 1);
            return TRUE;
        }
        if (LOWORD(wp) == IDCANCEL) {
            EndDialog(dlg, 0);
            return TRUE;
        }
        return FALSE;
      default:
        return FALSE;
    }
}

void read_boxes(HWND dlg, int states[PERMISSION_BOXES])
{
    for (size_t i = 0; i < PERMISSION_BOXES; i++)
        states[i] = static_cast<int>(
            SendDlgItemMessageW(dlg, PERM_ID_BOX + static_cast<int>(i), BM_GETCHECK, 0, 0));
}

// Derives the octal text and the preview from the boxes. Rewriting the octal field sends EN_CHANGE
// before SetDlgItemTextW returns, and the writing flag keeps that from being taken for typing.
// With preview_only the octal field is left alone, because the user is typing in it and a rewrite
// would disturb the text and the caret.
void permissions_update_text(HWND dlg, PermissionsDialog *d, bool preview_only)
{
    int states[PERMISSION_BOXES];
    read_boxes(dlg, states);
    if (!preview_only) {
        d->writing = true;
        SetDlgItemTextW(dlg, PERM_ID_OCTAL, w(permissions_octal_text(states)));
        d->writing = false;
    }
    SetDlgItemTextW(dlg, PERM_ID_PREVIEW, w(permissions_preview(states)));
}

void permissions_init(HWND dlg, PermissionsDialog *d)
{
    for (size_t i = 0; i < PERMISSION_BOXES; i++)
        SendDlgItemMessageW(dlg, PERM_ID_BOX + static_cast<int>(i), BM_SETCHECK,
                            static_cast<WPARAM>(permission_box_initial(*d, i)), 0);
    SendDlgItemMessageW(dlg, PERM_ID_OCTAL, EM_LIMITTEXT, PERM_OCTAL_MAX, 0);
    if (d->has_folders) {
        HWND list = GetDlgItem(dlg, PERM_ID_APPLY_TO);
        // The selected index is later stored as apply_to, so this order must agree with the values
        // of the APPLY_ constants.
        for (const wchar_t *s : {L"Files and folders", L"Files only", L"Folders only"})
            SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        SendMessageW(list, CB_SETCURSEL, 0, 0);
        // Starts disabled; the procedure enables it while the recursive box is ticked.
        EnableWindow(list, FALSE);
    }
    permissions_update_text(dlg, d, false);
    to_foreground(dlg);
    focus_all(dlg, PERM_ID_OCTAL);
}

// Carries typed octal text over to the boxes. Text that does not parse leaves the boxes and the
// preview as they were. BM_SETCHECK sends no BN_CLICKED, so setting the boxes does not come back
// as user clicks.
void permissions_typed(HWND dlg, PermissionsDialog *d)
{
    uint32_t value;
    if (!permissions_parse_octal(control_text(dlg, PERM_ID_OCTAL), &value))
        return;
    // A valid number decides each box, so none stays indeterminate: with octal 640, a box whose
    // bit is octal 040 is ticked and one whose bit is 004 is cleared.
    for (size_t i = 0; i < PERMISSION_BOXES; i++)
        SendDlgItemMessageW(dlg, PERM_ID_BOX + static_cast<int>(i), BM_SETCHECK,
                            value & permission_box_bits[i] ? BST_CHECKED : BST_UNCHECKED, 0);
    permissions_update_text(dlg, d, true);
}

// Without folders in the selection the recursive box and the list are ignored: recursive becomes
// false and apply_to keeps its default. CB_ERR, meaning no list selection, keeps the default too.
void permissions_read_boxes(HWND dlg, PermissionsDialog *d)
{
    int states[PERMISSION_BOXES];
    read_boxes(dlg, states);
    permissions_masks(states, &d->result_set, &d->result_clear);
    d->recursive = d->has_folders && IsDlgButtonChecked(dlg, PERM_ID_RECURSIVE) == BST_CHECKED;
    d->apply_to = APPLY_FILES_AND_FOLDERS;
    if (d->has_folders) {
        LRESULT sel = SendDlgItemMessageW(dlg, PERM_ID_APPLY_TO, CB_GETCURSEL, 0, 0);
        if (sel != CB_ERR)
            d->apply_to = static_cast<int>(sel);
    }
}

INT_PTR CALLBACK permissions_dialog_proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *d = reinterpret_cast<PermissionsDialog *>(GetWindowLongPtrW(dlg, DWLP_USER));
    switch (msg) {
      case WM_INITDIALOG:
        // Has to be stored before permissions_init, whose text changes re-enter this procedure
        // with EN_CHANGE, where d->writing is read.
        SetWindowLongPtrW(dlg, DWLP_USER, lp);
        permissions_init(dlg, reinterpret_cast<PermissionsDialog *>(lp));
        return FALSE;
      case WM_COMMAND: {
        int id = LOWORD(wp), code = HIWORD(wp);
        if (id >= PERM_ID_BOX && id < PERM_ID_BOX + static_cast<int>(PERMISSION_BOXES) &&
            code == BN_CLICKED) {
            permissions_update_text(dlg, d, false);
        } else if (id == PERM_ID_OCTAL && code == EN_CHANGE && !d->writing) {
            permissions_typed(dlg, d);
        } else if (id == PERM_ID_RECURSIVE && code == BN_CLICKED) {
            EnableWindow(GetDlgItem(dlg, PERM_ID_APPLY_TO),
                         IsDlgButtonChecked(dlg, PERM_ID_RECURSIVE) == BST_CHECKED);
        } else if (id == IDOK) {
            permissions_read_boxes(dlg, d);
            EndDialog(dlg, 1);
        } else if (id == IDCANCEL) {
            EndDialog(dlg, 0);
        } else {
            return FALSE;
        }
        return TRUE;
      }
      default:
        return FALSE;
    }
}

}  // namespace

int overwrite_dialog_box(void *owner, const OverwriteQuestion *q)
{
    std::u16string text = overwrite_fallback_text(overwrite_heading(q->is_upload),
                                                  overwrite_content(*q, size_text));
    return overwrite_answer_from_box(MessageBoxW(owner_window(owner), w(text), w(EXPLORER_TITLE),
                                                 MB_ICONWARNING | MB_YESNOCANCEL));
}

int overwrite_dialog(void *owner, const OverwriteQuestion *q)
{
    CommonControls controls;
    TaskDialogFn task_dialog = controls.task_dialog();
    if (!task_dialog)
        return overwrite_dialog_box(owner, q);
    // Kept in named variables because tdc holds bare pointers into both strings until the call
    // returns.
    std::u16string heading = overwrite_heading(q->is_upload);
    std::u16string content = overwrite_content(*q, size_text);
    // The button ids are the answer constants themselves, so the id that comes back needs no
    // lookup; overwrite_answer_from_task combines it with the check box.
    const TASKDIALOG_BUTTON buttons[] = {
        {OVERWRITE_YES, L"&Overwrite"},
        {OVERWRITE_SKIP, L"&Skip"},
        {OVERWRITE_CANCEL, L"Cancel transfer"},
    };
    TASKDIALOGCONFIG tdc = {};
    tdc.cbSize = sizeof tdc;
    tdc.hwndParent = owner_window(owner);
    tdc.dwFlags = TDF_POSITION_RELATIVE_TO_WINDOW;
    tdc.pszWindowTitle = w(EXPLORER_TITLE);
    tdc.pszMainIcon = TD_WARNING_ICON;
    tdc.pszMainInstruction = w(heading);
    tdc.pszContent = w(content);
    tdc.cButtons = 3;
    tdc.pButtons = buttons;
    tdc.nDefaultButton = OVERWRITE_YES;
    tdc.pszVerificationText = L"Do this for &all remaining conflicts";
    int button = 0;
    BOOL all = FALSE;
    // A task dialog that could not be shown counts as cancel, so nothing is overwritten without an
    // answer.
    if (FAILED(task_dialog(&tdc, &button, nullptr, &all)))
        return OVERWRITE_CANCEL;
    return overwrite_answer_from_task(button, all != FALSE);
}

bool prompt_dialog_run(void *owner, PromptDialog *d)
{
    DlgTemplate t;
    prompt_dialog_template(*d, &t);
    // A failed creation gives 0 or -1 here. Comparing with 1 makes that look like Cancel to the
    // caller.
    return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.get(), owner_window(owner),
                                   prompt_dialog_proc, reinterpret_cast<LPARAM>(d)) == 1;
}

// With no prompts there is nothing to answer: an instruction is shown if there is one, and the
// result is 1 either way. After a cancel the function returns before prompts_store_answers, so no
// typed answers reach p.
intptr_t prompts_dialog(void *owner, Prompts *p)
{
    PromptDialog d;
    prompt_dialog_from_prompts(p, &d);
    if (d.prompts.empty()) {
        if (d.has_instruction)
            MessageBoxW(owner_window(owner), w(d.instruction), w(d.caption), MB_ICONINFORMATION);
        return 1;
    }
    if (!prompt_dialog_run(owner, &d))
        return 0;
    prompts_store_answers(d, p);
    return 1;
}

bool permissions_dialog_run(void *owner, PermissionsDialog *d)
{
    DlgTemplate t;
    permissions_dialog_template(*d, &t);
    return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.get(), owner_window(owner),
                                   permissions_dialog_proc, reinterpret_cast<LPARAM>(d)) == 1;
}

// Null means there is nothing to do, either because the dialog was cancelled or because the chosen
// settings would change nothing. Callers cannot tell the two apart.
Job *permissions_dialog(void *owner, const std::string &remote_folder,
                        const ListingEntry *const *items, size_t n)
{
    PermissionsDialog d;
    permissions_from_selection(items, n, &d);
    if (!permissions_dialog_run(owner, &d) || !permissions_change_anything(d))
        return nullptr;
    return permissions_job(remote_folder, items, n, d);
}
