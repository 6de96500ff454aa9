// Drives a real program of the suite from a test: starts it (vantulr.exe by default), finds its
// main window and its message boxes and dialogs, reads titles, control texts, status bar parts
// and list cells (across processes), posts commands, and collects the exit status.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

namespace windrv {

std::string narrow(const std::wstring &w);
std::wstring widen(const std::string &s);

struct Box {
    HWND hwnd = nullptr;
    std::string caption, text;
};

class Program {
public:
    // Starts the program (exe, else vantulr.exe of the build) with these arguments (a
    // command-line tail), in the folder cwd when it is not empty. The screen dump goes to
    // dump_path when it is not empty.
    bool start(const std::string &args, const std::string &dump_path = "",
               const std::string &exe = "", const std::string &cwd = "");
    ~Program();
    // Takes as this program the one whose visible top-level window of class cls appears (one
    // another program started); false after the time limit.
    bool attach(const std::string &cls, DWORD timeout_ms = 20000);

    // The class of the main window; the terminal window's unless set before window().
    void set_window_class(const std::string &cls) { cls_ = cls; }
    DWORD pid() const { return pi_.dwProcessId; }
    HANDLE process() const { return pi_.hProcess; }
    // The main window, once it is visible (null after the time limit).
    HWND window(DWORD timeout_ms = 20000);
    // The main window whether visible or not.
    HWND any_window(DWORD timeout_ms = 20000);
    // Posts WM_COMMAND id to the main window.
    void command(int id);
    std::string title();
    // A message box of the program whose caption is caption (first found when empty).
    Box box(const std::string &caption, DWORD timeout_ms = 20000);
    // A visible top-level window of the program of that class and caption.
    Box dialog(const std::string &cls, const std::string &caption, DWORD timeout_ms = 20000);
    // How many visible top-level windows of that class the program has.
    int count(const std::string &cls);
    // Every top-level window of the program, for failure messages.
    std::string windows_summary();
    // Waits for the exit; -1 after the time limit (the program is then killed).
    int wait_exit(DWORD timeout_ms = 20000);
    bool running();
    // The screen rows, through the program's dump message; empty when it did not answer.
    std::vector<std::string> screen();
    // The terminal's size in cells as of the last screen(); "" before.
    std::string size() const { return size_; }
    // Polls the terminal size until it reads like "100x30".
    bool size_becomes(const std::string &expected, DWORD timeout_ms = 20000);
    // The screen rows joined by line breaks, or a note that the dump did not answer.
    std::string screen_text();
    // Polls the screen until a row contains text.
    bool screen_shows(const std::string &text, DWORD timeout_ms = 20000);
    // Polls the title until pred holds.
    bool title_becomes(const std::string &expected, DWORD timeout_ms = 20000);
    // Processor time (user + kernel) in 100 ns units.
    unsigned long long cpu_time();

    // Control id of a window of the program (the main window when parent is null).
    std::string control_text(int id, HWND parent = nullptr);
    void set_control_text(int id, const std::string &text, HWND parent = nullptr);
    // BM_CLICK on a button, sent (it returns when the click's handler returns, or the dialog
    // it opened is running: post when it may open one).
    void click(int id, HWND parent = nullptr);
    void post_click(int id, HWND parent = nullptr);
    bool checked(int id, HWND parent = nullptr);
    bool enabled(int id, HWND parent = nullptr);
    // A part of the status bar control id.
    std::string status_part(int status_id, int part);
    // A list view's row count, cell texts and selection.
    int list_rows(int list_id, HWND parent = nullptr);
    std::string list_cell(int list_id, int row, int column, HWND parent = nullptr);
    void list_select(int list_id, int row, HWND parent = nullptr);
    // Makes the row the only selected one (and the focused one).
    void list_select_only(int list_id, int row, HWND parent = nullptr);
    // The first row whose cell in column 0 reads text, or -1.
    int list_find(int list_id, const std::string &text, HWND parent = nullptr);
    // The first selected row after the row after (-1: from the top), or -1.
    int list_selected(int list_id, HWND parent = nullptr, int after = -1);
    // A list box's lines.
    std::vector<std::string> list_box_lines(int id, HWND parent = nullptr);
    // Posts a key press (down and up) to a control, as typed into it.
    void post_key(int id, WPARAM vk, HWND parent = nullptr);
    // A window below parent (at any depth) whose text is text, or null.
    HWND child_with_text(HWND parent, const std::string &text);
    // The texts of every window below parent, one a line.
    std::string child_texts(HWND parent);
    // The first child window of that class below parent (the main window when null).
    HWND child_of_class(const std::string &cls, HWND parent = nullptr);
    // Whether an icon control shows that system icon (IDI_WARNING, ...): its pixels on the
    // screen against the icon drawn here at the control's size.
    bool shows_icon(int id, LPCWSTR system_icon, HWND parent = nullptr);
    // A dialog's default button (DM_GETDEFID), 0 when it has none.
    int default_button(HWND dialog);

private:
    HWND find_main(bool visible, DWORD timeout_ms);
    HWND control(int id, HWND parent);
    PROCESS_INFORMATION pi_ = {};
    std::string cls_ = "Vantu Larimon";
    HWND hwnd_ = nullptr;
    std::string dump_path_;
    std::string size_;
};

// Presses a message box's button (IDOK, IDCANCEL, IDYES, ...).
void press(const Box &box, int button);
// The path of a program (vantulr.exe by default) beside this one; a scratch folder for the
// test's files.
std::string program_path(const std::string &name = "vantulr.exe");
std::string scratch_dir();

}  // namespace windrv
