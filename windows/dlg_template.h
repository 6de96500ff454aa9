// In-memory dialog templates: a header with its font (by default "MS Shell Dlg" 8) and a list of
// items. The bytes need no system headers, so both targets build them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

// Predefined control classes of templates.
enum : uint16_t {
    DLGCLASS_BUTTON = 0x0080,
    DLGCLASS_EDIT = 0x0081,
    DLGCLASS_STATIC = 0x0082,
    DLGCLASS_LISTBOX = 0x0083,
    DLGCLASS_COMBOBOX = 0x0085,
};

struct DlgTemplate {
    std::vector<uint16_t> words;
    size_t count_index = 0;
#ifdef _WIN32
    const DLGTEMPLATE *get() const
    {
        return reinterpret_cast<const DLGTEMPLATE *>(words.data());
    }
#endif
};

// Starts a template; cls may be null for the standard dialog class.
void dlg_template_begin(DlgTemplate *t, uint32_t style, short x, short y, short cx, short cy,
                        const wchar_t *cls, const wchar_t *caption, uint16_t point_size = 8,
                        const wchar_t *font = L"MS Shell Dlg");
void dlg_template_item(DlgTemplate *t, uint32_t style, uint32_t exstyle, short x, short y,
                       short cx, short cy, uint16_t id, uint16_t cls, const wchar_t *text);
