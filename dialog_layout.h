// Layout of one controlset in dialog units: columns, frames, headings, each kind's windows,
// tab-delayed controls and side-by-side alignment. Windows are created through the dialog's
// DlgBackend with these classes and styles.
#pragma once

#include <cstdint>

#include "dialog_engine.h"

// Window styles, with the values the window system gives them.
namespace lw {
constexpr uint32_t WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000, WS_TABSTOP = 0x00010000,
                   WS_GROUP = 0x00020000, WS_VSCROLL = 0x00200000;
constexpr uint32_t WS_EX_CLIENTEDGE = 0x00000200;
constexpr uint32_t SS_LEFT = 0x0, SS_LEFTNOWORDWRAP = 0xC, SS_OWNERDRAW = 0xD;
constexpr uint32_t ES_PASSWORD = 0x20, ES_AUTOHSCROLL = 0x80, ES_READONLY = 0x800;
constexpr uint32_t BS_DEFPUSHBUTTON = 0x1, BS_AUTOCHECKBOX = 0x3, BS_GROUPBOX = 0x7,
                   BS_AUTORADIOBUTTON = 0x9, BS_NOTIFY = 0x4000;
constexpr uint32_t CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3, CBS_HASSTRINGS = 0x200;
constexpr uint32_t LBS_NOTIFY = 0x1, LBS_MULTIPLESEL = 0x8, LBS_HASSTRINGS = 0x40,
                   LBS_USETABSTOPS = 0x80;
constexpr uint32_t TVS_HASBUTTONS = 0x1, TVS_HASLINES = 0x2, TVS_LINESATROOT = 0x4,
                   TVS_DISABLEDRAGDROP = 0x10, TVS_SHOWSELALWAYS = 0x20, TVS_INFOTIP = 0x800;
constexpr int IDCANCEL = 2;
}  // namespace lw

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
