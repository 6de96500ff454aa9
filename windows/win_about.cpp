// The log-file question and error output of the window's log policy, the old key-file warning,
// the About box with its build information, the updates page and the release-key box, and
// small window helpers.
#include <winsock2.h>
#include <windows.h>

#include <shellapi.h>

#include <cstring>

#include "proxy/backend.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/dlg_template.h"
#include "windows/net_lib.h"
#include "windows/wide_text.h"
#include "windows/win_frontend.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

#ifndef VT_SOURCE_COMMIT
#define VT_SOURCE_COMMIT "unknown"
#endif

namespace {

constexpr const char VERSION_LINE[] = "Release 1.0";
constexpr const char RIGHTS_NOTICE[] =
    "Copyright \xa9 the Vantu Larimon developers. All rights reserved.";
constexpr const char UPDATES_URL[] = "https://vantu.example.org/updates/";

// Null until win_frontend_set_policy_seat is called; log errors before that are dropped.
FrontendPolicySeatFn policy_seat_fn;
const FrontendHelp *help_services;
bool unmaximising;

void set_text(HWND hwnd, const char *s)
{
    wchar_t *w = wide_from_text(s, TextForm::Ansi);
    SetWindowTextW(hwnd, w);
    mem_free(w);
}

// Serves the dialog laid out by about_template: 1002 is the read-only text, 1003 the updates
// button. The text is put together when the dialog opens, and returning FALSE leaves a message to
// the default handling.
INT_PTR CALLBACK about_dlgproc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM)
{
    switch (msg) {
    case WM_INITDIALOG: {
        char *caption = str_printf("About %s", appname);
        set_text(hwnd, caption);
        mem_free(caption);
        // A multi-line edit control breaks lines only at "\r\n", so the separator and the text
        // around it use that pair.
        char *info = build_info_text("\r\n");
        char *text = str_printf("%s\r\n\r\n%s\r\n\r\n%s\r\n\r\n%s", appname, VERSION_LINE, info,
                                RIGHTS_NOTICE);
        set_text(GetDlgItem(hwnd, 1002), text);
        mem_free(text);
        mem_free(info);
        edit_remove_border(hwnd, 1002);
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
        // Esc and the title bar's close button arrive as IDCANCEL, so they close the box just as
        // the Close button does.
        case IDCANCEL:
            EndDialog(hwnd, 0);
            return TRUE;
        case 1003:
            open_updates_page(hwnd);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        EndDialog(hwnd, 0);
        return TRUE;
    }
    return FALSE;
}

// Handles nothing, so the dialog made by about_box_precreate stays without the text that
// about_dlgproc would fill in.
INT_PTR CALLBACK null_dlgproc(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

// Shared by the real box and the throwaway one. Positions and sizes are in dialog units, which
// scale with the dialog font.
void about_template(DlgTemplate *t)
{
    dlg_template_begin(t, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_3DLOOK, 140, 40,
                       270, 136, nullptr, L"About Vantu");
    dlg_template_item(t, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 216, 118, 48, 14, IDOK,
                      DLGCLASS_BUTTON, L"&Close");
    dlg_template_item(t, BS_PUSHBUTTON | WS_TABSTOP, 0, 6, 118, 70, 14, 1003, DLGCLASS_BUTTON,
                      L"Check for &updates");
    dlg_template_item(t, ES_READONLY | ES_MULTILINE | ES_CENTER | WS_BORDER, 0, 10, 6, 250, 110,
                      1002, DLGCLASS_EDIT, L"");
}

}  // namespace

void win_frontend_set_policy_seat(FrontendPolicySeatFn fn)
{
    policy_seat_fn = fn;
}

void win_frontend_set_help(const FrontendHelp *help)
{
    help_services = help;
}

// Help needs the table, its query function and a yes from that function; with any of them missing,
// frontend_help_launch does nothing.
bool frontend_help_available()
{
    return help_services && help_services->available && help_services->available();
}

void frontend_help_launch(HWND hwnd, const char *topic)
{
    if (frontend_help_available() && help_services->launch)
        help_services->launch(hwnd, topic);
}

// Returns 2 to overwrite, 1 to append and 0 to disable logging. The box is modal and its answer is
// returned directly, so the callback and its context go unused. Cancel is the default button, so a
// stray Enter does not wipe the file.
int log_exists_box(LogPolicy *, Filename *filename, LogPolicyAnswerFn, void *)
{
    char *caption = str_printf("%s Log to File", appname);
    // The path cut to 260 characters, not bytes, so no character is split.
    const char *path = filename->utf8path;
    int cut = 0, chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are taken along with its first
    // byte: "é" is C3 A9, so cut grows by 2 and chars by 1. The terminating zero does not match
    // that form, so it stops both loops.
    while (path[cut] && chars < 260) {
        cut++;
        while ((static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80)
            cut++;
        chars++;
    }
    char *text = str_printf(
        "The session log file \"%.*s\" already exists.\n"
        "You can overwrite it with a new session log,\n"
        "append your session log to the end of it,\n"
        "or disable session logging for this session.\n"
        "Hit Yes to wipe the file, No to append to it,\n"
        "or Cancel to disable logging.",
        cut, path);
    int ret = message_box(nullptr, text, caption,
                          MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON3, true, 0);
    mem_free(text);
    mem_free(caption);
    // The box ran its own message loop in the meantime, so socket notifications are requested
    // again afterwards.
    sk_reselect_all();
    if (ret == IDYES)
        return 2;
    if (ret == IDNO)
        return 1;
    return 0;
}

// Finds the seat that belongs to the policy and writes the error into its output, followed by a
// line end. Without a seat there is nowhere to show the text, and it is dropped.
void win_logging_error(LogPolicy *lp, const char *text)
{
    Seat *seat = policy_seat_fn ? policy_seat_fn(lp) : nullptr;
    if (!seat)
        return;
    seat_output(seat, true, text, std::strlen(text));
    seat_output(seat, true, "\r\n", 2);
}

void old_keyfile_warning()
{
    char *caption = str_printf("%s Key File Warning", appname);
    char *text = str_printf(
        "You are loading an SSH-2 private key which has an\n"
        "old version of the file format. This means your key\n"
        "file is not fully tamperproof. Future versions of\n"
        "%s may stop supporting this private key format,\n"
        "so we recommend you convert your key to the new\n"
        "format.\n"
        "\n"
        "You can perform this conversion by loading the key\n"
        "into Kestrand and then saving it again.",
        appname);
    message_box(nullptr, text, caption, MB_OK, false, 0);
    mem_free(text);
    mem_free(caption);
    sk_reselect_all();
}

// Builds the text by appending one line at a time, with sep between lines so that the caller picks
// the line ending. The result is a new string for the caller to free with mem_free.
char *build_info_text(const char *sep)
{
    char *compiler;
#if defined(__clang__)
    // Clang also defines __GNUC__, so it has to be tested first or it would be reported as GNU
    // C++.
    compiler = str_printf("clang %d.%d.%d", __clang_major__, __clang_minor__,
                          __clang_patchlevel__);
#elif defined(__GNUC__)
    compiler = str_printf("GNU C++ %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    compiler = str_dup("unknown compiler");
#endif
    char *text = str_printf("Build platform: %d-bit %s%sCompiler: %s", 64, "x86 Windows", sep,
                            compiler);
    mem_free(compiler);
    if (help_services && help_services->embedded) {
        int e = help_services->embedded();
        // A negative answer leaves the help line out altogether; 0 prints "no" and a positive
        // value "yes".
        if (e >= 0) {
            char *t = str_printf("%s%sEmbedded HTML Help file: %s", text, sep, e ? "yes" : "no");
            mem_free(text);
            text = t;
        }
    }
    char *t = str_printf("%s%sSource commit: %s", text, sep, VT_SOURCE_COMMIT);
    mem_free(text);
    return t;
}

const char *build_source_commit()
{
    return VT_SOURCE_COMMIT;
}

void run_about_box(HWND owner)
{
    DlgTemplate t;
    about_template(&t);
    // Blocks until about_dlgproc calls EndDialog, so the template on the stack lives long enough.
    DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.get(), owner, about_dlgproc, 0);
}

void about_box_from_config(HWND owner)
{
    EnableWindow(owner, FALSE);
    run_about_box(owner);
    // The owner is enabled before it is activated, because a disabled window cannot take the
    // user's input.
    EnableWindow(owner, TRUE);
    SetActiveWindow(owner);
}

// Creates the About dialog, hides it and destroys it at once. A process's first ShowWindow call
// can take its show state from the launcher's start-up information instead of its argument;
// spending that call here leaves later ones, such as the hiding of the timer window, with the
// state they ask for.
void about_box_precreate()
{
    DlgTemplate t;
    about_template(&t);
    HWND w = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), t.get(), nullptr, null_dlgproc,
                                        0);
    if (w) {
        ShowWindow(w, SW_HIDE);
        SetActiveWindow(w);
        DestroyWindow(w);
    }
}

void open_updates_page(HWND owner)
{
    INT_PTR r = reinterpret_cast<INT_PTR>(
        ShellExecuteA(owner, "open", UPDATES_URL, nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteA reports success with a value above 32; anything up to that is an error code.
    if (r <= 32) {
        char *text = str_printf("Unable to open the web page at\n%s", UPDATES_URL);
        message_box(owner, text, "Check for updates", MB_OK | MB_ICONERROR, false, 0);
        mem_free(text);
    }
}

void show_release_key_fingerprints(HWND owner)
{
    static const char text[] =
        "These are the fingerprints of the Vantu Larimon release-signing master keys. They\n"
        "establish a trust path from the executables you run back to the keys the releases\n"
        "are signed with. They have nothing to do with SSH host keys or SSH user keys.\n"
        "\n"
        "Current master key (2026, Ed25519):\n"
        "  5C1E 0A77 93D2 41B8 E6F0  2C94 7A3B D815 0E6C 4F29\n"
        "\n"
        "Previous master key (2021, RSA, 4096-bit):\n"
        "  A04B 77E1 3C58 9D20 6F1A  B3C7 24E9 0D86 51FA 7C3E\n";
    message_box(owner, text, "PGP fingerprints", MB_ICONINFORMATION | MB_OK, false, 5);
}

void window_unmaximise(HWND hwnd)
{
    // Restoring the window sends it size messages before SetWindowPlacement returns. If handling
    // them leads back here, the flag makes the inner call return at once.
    if (unmaximising)
        return;
    WINDOWPLACEMENT wp = {};
    wp.length = sizeof wp;
    if (GetWindowPlacement(hwnd, &wp) && wp.showCmd == SW_SHOWMAXIMIZED) {
        unmaximising = true;
        wp.showCmd = SW_SHOWNORMAL;
        SetWindowPlacement(hwnd, &wp);
        unmaximising = false;
    }
}

void help_contents(HWND hwnd)
{
    // A null topic stands for the help's contents page rather than a particular subject.
    frontend_help_launch(hwnd, nullptr);
}
