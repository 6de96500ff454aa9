// The Win32 dialog engine: the dialog window as a DlgBackend, message routing to the portable
// controls, the tree control, the configuration box and the modal dialog loop.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "dialog/dialog.h"
#include "dialog/dialog_engine.h"
#include "dialog/dialog_layout.h"

struct Conf;

// A dialog window as the engine's backend.
struct WinDialog {
    DlgBackend backend;  // first
    HWND hwnd;
};
void windlg_init(WinDialog *wd, HWND hwnd);
HWND windlg_hwnd(dlgparam *dp);

// Loads comctl32 from the system folder and initialises it; false when it or one of its
// drag-list functions is missing.
bool common_controls_load();
HMODULE common_controls_module();

// Routes a dialog message to the control owning the window id; true when handled.
bool winctrl_handle_event(dlgparam *dp, UINT msg, WPARAM wParam, LPARAM lParam);
bool winctrl_context_help(dlgparam *dp, HWND hwnd, int id);
// Opens a help topic; set by the help module when help is available.
using HelpLaunchFn = void (*)(HWND hwnd, const char *topic);
void winctrl_set_help(HelpLaunchFn fn);

// The tree control (the tree's record data).
void *wintree_new(DlgBackend *b, dlgparam *dp, control *ctrl, int id);
void wintree_free(void *state);
bool wintree_notify(void *state, LPARAM lParam);
void wintree_context_menu(void *state, LPARAM lParam);
void wintree_deferred_rename(void *state, int item);
UINT wintree_deferred_rename_msg();
void wintree_add(void *state, int parent, int id, const char *text, bool folder, bool expand);
void wintree_clear(void *state);
void wintree_edit(void *state, int id);
int wintree_popup_menu(void *state, int id, const char *const *rows, int count);
void wintree_select(void *state, int id);
int wintree_get_selected(void *state);

// File, font and colour choosers.
Filename *request_file(HWND owner, const char *title, const Filename *initial, bool save,
                       bool keepdir, int filter);
Filename **request_file_multi(HWND owner, const char *title, const Filename *initial,
                              bool keepdir, int filter, size_t *count);
void filename_list_free(Filename **list, size_t count);
bool font_chooser_run(HWND owner, FontSetting *fs, bool fixed_only);
bool colour_chooser_run(HWND owner, uint8_t *r, uint8_t *g, uint8_t *b);

// Modal dialogs: a modeless dialog with its own message loop that dispatches every message
// of the thread; queued callbacks and handle waits of the main loop wait until it ends.
using ModalDlgProc = INT_PTR (*)(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, void *ctx);
int run_modal_dialog(HINSTANCE inst, const DLGTEMPLATE *tmpl, const wchar_t *classname,
                     HWND owner, ModalDlgProc proc, void *ctx);
void modal_dialog_end(HWND hwnd, int result);
void centre_window(HWND hwnd);
void edit_remove_border(HWND dlg, int id);

// The configuration box. Panels are descriptions only: the panel builders are installed
// here (the settings panels and the Windows additions).
struct ConfigBoxPanels {
    void (*build)(controlbox *b, bool midsession, int protocol, int protcfginfo);
    void (*win_additions)(controlbox *b, dlgparam *dp, bool has_help, bool midsession,
                          int protocol);
};
void config_box_set_panels(const ConfigBoxPanels *panels);
bool run_config_box(Conf *conf);
bool run_reconfig_box(Conf *conf, int protcfginfo);
// The trusted-CA box, filled by its builder, owned by the calling dialog (or none).
void run_ca_config_box(dlgparam *caller, void (*build)(controlbox *b));
// With a file set, the box saves a screenshot of itself there after one second and ends.
void config_box_set_demo_file(const char *file);

// NULL or a new error text.
char *screenshot_save_bmp(HWND hwnd, const char *file);
// The rectangle (x, y, w, h) of a device context as a 32-bit bottom-up BMP file; null or an
// error text.
char *screenshot_save_dc_bmp(HDC dc, int x, int y, int w, int h, const char *file);
