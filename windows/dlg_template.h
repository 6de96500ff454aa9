// In-memory dialog templates: a header with the font "MS Shell Dlg" 8 and a list of items.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <vector>

// Predefined control classes of templates.
enum : WORD {
    DLGCLASS_BUTTON = 0x0080,
    DLGCLASS_EDIT = 0x0081,
    DLGCLASS_STATIC = 0x0082,
    DLGCLASS_LISTBOX = 0x0083,
};

struct DlgTemplate {
    std::vector<WORD> words;
    size_t count_index = 0;
    const DLGTEMPLATE *get() const
    {
        return reinterpret_cast<const DLGTEMPLATE *>(words.data());
    }
};

// Starts a template; cls may be null for the standard dialog class.
void dlg_template_begin(DlgTemplate *t, DWORD style, short x, short y, short cx, short cy,
                        const wchar_t *cls, const wchar_t *caption);
void dlg_template_item(DlgTemplate *t, DWORD style, DWORD exstyle, short x, short y, short cx,
                       short cy, WORD id, WORD cls, const wchar_t *text);
