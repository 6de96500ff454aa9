// The explorer's Win32 start-up and saves that need no window of its own: the process set-up,
// the hand-over mapping, the boxes, the home folder, and the placement kept in vantulr.ini.
#pragma once

#include <windows.h>

#include <string>

#include "sftp-explorer/explorer_start.h"

struct Conf;

// Reads the configuration a terminal window handed over in the inherited mapping, then unmaps
// the view and closes the handle.
bool explorer_read_handover(uint64_t mapping, uint64_t length, Conf *conf);
extern const ExplorerCmdlineHooks explorer_win_hooks;

// The set-up, the default settings and the command line into conf. On a box the box has been
// shown and the result is the exit code; otherwise EXPLORER_NO_EXIT and *start holds the
// session's profile path and target text.
int explorer_prologue(const char16_t *command_line, Conf *conf, ExplorerStart *start);

// The box with its caption and icon; arg fills the texts that take one (ANSI code page).
void explorer_show_box(HWND owner, ExplorerBox box, const std::string &arg);

// The user's profile folder, or "C:\" when the shell cannot tell.
std::u16string explorer_home_folder();
bool explorer_is_folder(const std::u16string &path);

// The stored placement to apply, with the show command the rules give; false when none is
// stored or it is malformed (the window is then shown with the process's show command).
bool explorer_placement_load(uint32_t process_show, WINDOWPLACEMENT *out);
bool explorer_placement_save(HWND window);

// The steps of the start-up that belong to the main window, its panes, its log and the worker,
// called in their order by explorer_run.
struct ExplorerWindowSteps {
    // DPI, fonts, shell icons, toolbar images, the window class, the main window titled with
    // the target text, and its children; null when it cannot be made.
    HWND (*create_window)(const ExplorerStart &start);
    void (*layout)(HWND window);
    // The local pane opens folders.local and takes the focus; folders.remote is kept for the
    // first listing after the connection.
    void (*open_folders)(HWND window, const ExplorerFolders &folders);
    void (*log)(HWND window, const std::u16string &line);
    void (*update_status)(HWND window);
    bool (*start_worker)(Conf *conf, HWND window);
    // Until WM_QUIT, with the drag's Escape and the permissions' Alt+Enter.
    void (*message_loop)(HWND window);
    void (*drag_folders_cleanup)();
};

// The whole start-up, the message loop and the exit code.
int explorer_run(const char16_t *command_line, int show, Conf *conf,
                 const ExplorerWindowSteps &steps);
