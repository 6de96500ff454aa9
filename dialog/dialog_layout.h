// Layout of one controlset in dialog units: columns, frames, headings, each kind's windows,
// tab-delayed controls and side-by-side alignment. Windows are created through the dialog's
// DlgBackend with these classes and styles.
#pragma once

#include <cstdint>

#include "dialog/dialog_engine.h"

// Window styles, with the values the window system gives them.
constexpr uint32_t LW_WS_CHILD = 0x40000000, LW_WS_VISIBLE = 0x10000000, LW_WS_TABSTOP = 0x00010000,
                   LW_WS_GROUP = 0x00020000, LW_WS_VSCROLL = 0x00200000;
constexpr uint32_t LW_WS_EX_CLIENTEDGE = 0x00000200;
constexpr uint32_t LW_SS_LEFT = 0x0, LW_SS_LEFTNOWORDWRAP = 0xC, LW_SS_OWNERDRAW = 0xD;
constexpr uint32_t LW_ES_PASSWORD = 0x20, LW_ES_AUTOHSCROLL = 0x80, LW_ES_READONLY = 0x800;
constexpr uint32_t LW_BS_DEFPUSHBUTTON = 0x1, LW_BS_AUTOCHECKBOX = 0x3, LW_BS_GROUPBOX = 0x7,
                   LW_BS_AUTORADIOBUTTON = 0x9, LW_BS_NOTIFY = 0x4000;
constexpr uint32_t LW_CBS_DROPDOWN = 0x2, LW_CBS_DROPDOWNLIST = 0x3, LW_CBS_HASSTRINGS = 0x200;
constexpr uint32_t LW_LBS_NOTIFY = 0x1, LW_LBS_MULTIPLESEL = 0x8, LW_LBS_HASSTRINGS = 0x40,
                   LW_LBS_USETABSTOPS = 0x80;
constexpr uint32_t LW_TVS_HASBUTTONS = 0x1, LW_TVS_HASLINES = 0x2, LW_TVS_LINESATROOT = 0x4,
                   LW_TVS_DISABLEDRAGDROP = 0x10, LW_TVS_SHOWSELALWAYS = 0x20, LW_TVS_INFOTIP = 0x800;
constexpr int LW_IDCANCEL = 2;

// The layout cursor.
struct layoutpos {
    DlgBackend *win;      // null while laying out delayed controls: nothing is created
    DlgBackend *measure;  // the dialog, for text measurement, always set
    int px4;              // pixels per 4 horizontal dialog units
    int ypos;
    int width;
    int xoff;
    int boxystart, boxid;
    const char *boxtext;
};

void layoutpos_init(layoutpos *cp, DlgBackend *win, int leftborder, int rightborder, int top);
// Lays out every control of the set, adds their records to wc and returns the next unused id
// through id.
void winctrl_layout(dlgparam *dp, winctrls *wc, layoutpos *cp, controlset *s, int *id);
// "&" doubled, and the first character equal to shortcut (any case) preceded by "&".
char *shortcut_escape(const char *text, char shortcut);
// The text with line breaks so that each line fits in the width; *lines gets the count.
char *static_wrap_text(layoutpos *cp, const char *text, int *lines);
