// The small dialogs: the prompt for an answer to the tool, the host-key question, the pasted
// command, the About box, and the message and file dialogs they share.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <cstring>

#include "tunnel-manager/tunnel_text.h"
#include "tunnel-manager/win_resource.h"
#include "tunnel-manager/win_window.h"

#ifndef VT_SOURCE_COMMIT
// Must be a plain string literal: about_box places it next to a wide literal, and joining the two
// makes the whole text wide.
#define VT_SOURCE_COMMIT "unknown"
#endif

namespace {

constexpr size_t IMPORT_TEXT_MAX = 4095;

// Lent to prompt_proc for the life of the modal dialog. remember is read for the starting state of
// the check box; answer and remember are written only on OK.
struct PromptArgs {
    const char16_t *label, *prompt;
    bool echo;
    char16_t *answer;
    size_t answer_size;
    bool *remember;
};

// With hostkey false the same dialog serves as a plain yes/no question.
struct HostkeyArgs {
    const char16_t *label, *text, *prompt;
    bool hostkey;
};

// The match is case-sensitive. It decides the icon, the note and the default button of the
// host-key dialog.
bool has_warning(const char16_t *text)
{
    return std::u16string_view(text).find(u"WARNING") != std::u16string_view::npos;
}

// Windows may refuse to bring a background program to the front, so the window and its taskbar
// button flash as well to draw attention.
void come_forward(HWND dlg)
{
    SetForegroundWindow(dlg);
    FLASHWINFO fi = {};
    fi.cbSize = sizeof fi;
    fi.hwnd = dlg;
    fi.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    fi.uCount = 3;
    FlashWindowEx(&fi);
}

// Blanks of the same length are set before the text is emptied, so that the typed characters are
// written over and not merely dropped.
void wipe_edit(HWND edit)
{
    int n = GetWindowTextLengthW(edit);
    if (n > 0) {
        std::u16string blanks(static_cast<size_t>(n), u' ');
        SetWindowTextW(edit, W(blanks));
    }
    SetWindowTextW(edit, L"");
}

INT_PTR CALLBACK prompt_proc(HWND dlg, UINT msg, WPARAM wparam, LPARAM lparam)
{
    auto *a = reinterpret_cast<PromptArgs *>(GetWindowLongPtrW(dlg, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG: {
        // The argument pointer arrives only with WM_INITDIALOG, so it is stored in the dialog for
        // the later WM_COMMAND messages.
        SetWindowLongPtrW(dlg, DWLP_USER, lparam);
        a = reinterpret_cast<PromptArgs *>(lparam);
        window_set_text(GetDlgItem(dlg, IDC_PROMPT_HOP), u"Hop " + std::u16string(a->label) + u" asks:");
        window_set_text(GetDlgItem(dlg, IDC_PROMPT_TEXT), a->prompt);
        HWND edit = GetDlgItem(dlg, IDC_PROMPT_ANSWER);
        bool remember = *a->remember;
        // A visible answer clears the password character and starts with the box ticked, whatever
        // the caller passed; a hidden one starts from the caller's value.
        if (a->echo) {
            SendMessageW(edit, EM_SETPASSWORDCHAR, 0, 0);
            remember = true;
        }
        CheckDlgButton(dlg, IDC_PROMPT_REMEMBER, remember ? BST_CHECKED : BST_UNCHECKED);
        come_forward(dlg);
        SetFocus(edit);
        // FALSE tells the dialog manager that the focus is already set; TRUE would let it choose
        // the control itself.
        return FALSE;
    }
    case WM_COMMAND: {
        HWND edit = GetDlgItem(dlg, IDC_PROMPT_ANSWER);
        if (LOWORD(wparam) == IDOK) {
            // Has to run before wipe_edit. An answer longer than answer_size - 1 units is cut, and
            // the copy is terminated.
            GetWindowTextW(edit, W(a->answer), static_cast<int>(a->answer_size));
            *a->remember = IsDlgButtonChecked(dlg, IDC_PROMPT_REMEMBER) == BST_CHECKED;
            wipe_edit(edit);
            EndDialog(dlg, IDOK);
            return TRUE;
        }
        if (LOWORD(wparam) == IDCANCEL) {
            // The typed text is wiped here too, while the caller's answer and remember stay as
            // they were.
            wipe_edit(edit);
            EndDialog(dlg, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// The arguments are needed only while the controls are filled, so the pointer is not stored; each
// button returns its HostkeyChoice value through EndDialog.
INT_PTR CALLBACK hostkey_proc(HWND dlg, UINT msg, WPARAM wparam, LPARAM lparam)
{
    switch (msg) {
    case WM_INITDIALOG: {
        auto *a = reinterpret_cast<HostkeyArgs *>(lparam);
        window_set_text(GetDlgItem(dlg, IDC_HOSTKEY_HOP), u"Hop " + std::u16string(a->label) + u":");
        // Without any explanatory text the prompt itself fills the box.
        std::u16string body = a->text[0] ? a->text : a->prompt;
        // The edit control breaks lines at CRLF only.
        std::u16string shown;
        for (char16_t c : body) {
            // A CR is added only where none precedes the LF, so "a\nb\r\n" becomes "a\r\nb\r\n"
            // and existing pairs are not doubled.
            if (c == u'\n' && (shown.empty() || shown.back() != u'\r'))
                shown += u'\r';
            shown += c;
        }
        window_set_text(GetDlgItem(dlg, IDC_HOSTKEY_TEXT), shown);
        bool warning = has_warning(body.c_str());
        SendDlgItemMessageW(dlg, IDC_HOSTKEY_ICON, STM_SETICON,
                            reinterpret_cast<WPARAM>(LoadIconW(nullptr, warning ? IDI_WARNING
                                                                               : IDI_QUESTION)),
                            0);
        if (a->hostkey) {
            window_set_text(
                GetDlgItem(dlg, IDC_HOSTKEY_NOTE),
                warning ? u"Only continue if you know why the host key has changed. \"Accept and "
                          u"store\" replaces the key in Vantu's host key cache, \"Connect once\" "
                          u"connects without storing it."
                        : u"\"Accept and store\" saves the key in Vantu's host key cache (as Vantu "
                          u"does), \"Connect once\" connects without storing it.");
        } else {
            window_set_text(GetDlgItem(dlg, IDC_HOSTKEY_NOTE), a->prompt);
            // With this button hidden, Yes returns Accept and No returns Cancel, so Once cannot be
            // chosen for a plain question.
            ShowWindow(GetDlgItem(dlg, IDC_HOSTKEY_ONCE), SW_HIDE);
            SetDlgItemTextW(dlg, IDC_HOSTKEY_ACCEPT, L"&Yes");
            SetDlgItemTextW(dlg, IDCANCEL, L"&No");
        }
        // With a warning shown, pressing Enter at once refuses; accepting takes a deliberate
        // choice.
        int def = warning ? IDCANCEL : IDC_HOSTKEY_ACCEPT;
        SendMessageW(dlg, DM_SETDEFID, def, 0);
        come_forward(dlg);
        // A focused push button takes Enter for itself, so the focus has to go to the same button
        // as the default.
        SetFocus(GetDlgItem(dlg, def));
        return FALSE;
    }
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDC_HOSTKEY_ACCEPT:
            EndDialog(dlg, static_cast<INT_PTR>(HostkeyChoice::Accept));
            return TRUE;
        case IDC_HOSTKEY_ONCE:
            EndDialog(dlg, static_cast<INT_PTR>(HostkeyChoice::Once));
            return TRUE;
        case IDCANCEL:
            EndDialog(dlg, static_cast<INT_PTR>(HostkeyChoice::Cancel));
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK import_proc(HWND dlg, UINT msg, WPARAM wparam, LPARAM lparam)
{
    switch (msg) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dlg, DWLP_USER, lparam);
        // This limits typing and pasting; the text is cut to the same length again when it is
        // read.
        SendDlgItemMessageW(dlg, IDC_IMPORT_TEXT, EM_SETLIMITTEXT, IMPORT_TEXT_MAX, 0);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wparam) == IDOK) {
            auto *out = reinterpret_cast<std::u16string *>(GetWindowLongPtrW(dlg, DWLP_USER));
            std::u16string text = window_text(GetDlgItem(dlg, IDC_IMPORT_TEXT));
            if (text.size() > IMPORT_TEXT_MAX)
                text.resize(IMPORT_TEXT_MAX);
            // A caret at a line end continues a command in the Windows shell. Turning carets and
            // line breaks into blanks joins such a command into one line: "a ^\r\nb" becomes "a"
            // and "b" with four blanks between. Carets elsewhere in the text are replaced as well.
            for (char16_t &c : text)
                if (c == u'\r' || c == u'\n' || c == u'^')
                    c = u' ';
            *out = text;
            EndDialog(dlg, IDOK);
            return TRUE;
        }
        if (LOWORD(wparam) == IDCANCEL) {
            EndDialog(dlg, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

}  // namespace

int window_message(HWND parent, const std::u16string &text, UINT flags)
{
    return MessageBoxW(parent, W(text), TUNNEL_CAPTION, flags);
}

std::u16string window_text(HWND control)
{
    // The reported length may exceed the real one, so it only sizes the buffer, with one unit more
    // for the terminator. The count GetWindowTextW returns then sets the final length, and zero
    // gives an empty string.
    int n = GetWindowTextLengthW(control);
    std::u16string s(static_cast<size_t>(n) + 1, u'\0');
    n = GetWindowTextW(control, reinterpret_cast<wchar_t *>(s.data()), n + 1);
    s.resize(static_cast<size_t>(n > 0 ? n : 0));
    return s;
}

void window_set_text(HWND control, const std::u16string &text)
{
    SetWindowTextW(control, W(text));
}

// Cancelling and a failing dialog both return false and leave chosen untouched.
bool file_dialog(HWND parent, bool save, const std::u16string &start, const wchar_t *filter,
                 const wchar_t *extension, std::u16string *chosen)
{
    // One buffer serves both ways: it holds the suggested name going in and the selected path
    // coming out, up to 1023 units.
    wchar_t file[TEXT_LONG] = L"";
    text_copy(reinterpret_cast<char16_t *>(file), start, TEXT_LONG);
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = parent;
    ofn.lpstrFilter = filter;
    ofn.lpstrFile = file;
    ofn.nMaxFile = TEXT_LONG;
    ofn.lpstrDefExt = extension;
    // OFN_NOCHANGEDIR restores the current directory after browsing, so relative paths keep their
    // meaning for the rest of the program.
    ofn.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR |
                (save ? OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT
                      : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
    BOOL ok = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    if (!ok)
        return false;
    *chosen = U(file);
    return true;
}

// The arguments can live on the stack because DialogBoxParamW returns only after the dialog has
// ended. A dialog that cannot be created gives the same false as Cancel.
bool prompt_dialog(HWND parent, const char16_t *label, const char16_t *prompt, bool echo,
                   char16_t *answer, size_t answer_size, bool *remember)
{
    PromptArgs a = {.label = label, .prompt = prompt, .echo = echo, .answer = answer,
                    .answer_size = answer_size, .remember = remember};
    return DialogBoxParamW(g_win.instance, MAKEINTRESOURCEW(IDD_PROMPT), parent, prompt_proc,
                           reinterpret_cast<LPARAM>(&a)) == IDOK;
}

HostkeyChoice hostkey_dialog(HWND parent, const char16_t *label, const char16_t *text,
                             const char16_t *prompt, bool hostkey)
{
    HostkeyArgs a = {.label = label, .text = text, .prompt = prompt, .hostkey = hostkey};
    INT_PTR r = DialogBoxParamW(g_win.instance, MAKEINTRESOURCEW(IDD_HOSTKEY), parent,
                                hostkey_proc, reinterpret_cast<LPARAM>(&a));
    // Only the two explicit choices are passed on; any other result, including -1 when the dialog
    // cannot be created, ends as Cancel.
    if (r == static_cast<INT_PTR>(HostkeyChoice::Accept))
        return HostkeyChoice::Accept;
    if (r == static_cast<INT_PTR>(HostkeyChoice::Once))
        return HostkeyChoice::Once;
    return HostkeyChoice::Cancel;
}

// The caller's string is changed only when the dialog ends with OK, and the pointer has to stay
// valid until then.
bool import_dialog(HWND parent, std::u16string *text)
{
    return DialogBoxParamW(g_win.instance, MAKEINTRESOURCEW(IDD_IMPORT), parent, import_proc,
                           reinterpret_cast<LPARAM>(text)) == IDOK;
}

void about_box(HWND parent)
{
    MessageBoxW(parent,
                L"Vantu Larimon Tunnel Manager\n\nBuilds SSH tunnels with tarko.exe: every hop is "
                L"one tarko connection. A hop that goes through the previous hop is started only "
                L"when the previous hop's forwarding is listening. Prompts (host keys, "
                L"passphrases, passwords) are shown as dialogs; lost connections are "
                L"re-established automatically.\n\nVantu Larimon suite, development build, source commit "
                VT_SOURCE_COMMIT,
                L"About Vantu Larimon Tunnel Manager", MB_ICONINFORMATION | MB_OK);
}
