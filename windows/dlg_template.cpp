/*
 * Builds a Win32 dialog template as a run of 16-bit words. dlg_template_begin clears the vector,
 * writes the header and notes where the item count sits; dlg_template_item then appends one
 * control and raises that count. Begin must therefore come first.
 */
#include "windows/dlg_template.h"

namespace {

void put_wstr(std::vector<uint16_t> &w, const wchar_t *s)
{
    // A null string is written like an empty one, as a single 0 word; for the class that selects
    // the standard dialog.
    for (; s && *s; s++)
        w.push_back(static_cast<uint16_t>(*s));
    w.push_back(0);
}

void put_dword(std::vector<uint16_t> &w, uint32_t v)
{
    // Low word first, as a little-endian DWORD lies in memory.
    w.push_back(static_cast<uint16_t>(v & 0xFFFF));
    w.push_back(static_cast<uint16_t>(v >> 16));
}

// The style bits the builder adds itself.
constexpr uint32_t TEMPLATE_SETFONT = 0x40;           // DS_SETFONT
constexpr uint32_t ITEM_CHILD_VISIBLE = 0x50000000;   // WS_CHILD | WS_VISIBLE

}  // namespace

void dlg_template_begin(DlgTemplate *t, uint32_t style, short x, short y, short cx, short cy,
                        const wchar_t *cls, const wchar_t *caption, uint16_t point_size,
                        const wchar_t *font)
{
    std::vector<uint16_t> &w = t->words;
    w.clear();
    put_dword(w, style | TEMPLATE_SETFONT);
    put_dword(w, 0);
    t->count_index = w.size();
    w.push_back(0);
    w.push_back(static_cast<uint16_t>(x));
    w.push_back(static_cast<uint16_t>(y));
    w.push_back(static_cast<uint16_t>(cx));
    w.push_back(static_cast<uint16_t>(cy));
    w.push_back(0);  // no menu
    put_wstr(w, cls);
    put_wstr(w, caption);
    w.push_back(point_size);
    put_wstr(w, font);
}

void dlg_template_item(DlgTemplate *t, uint32_t style, uint32_t exstyle, short x, short y,
                       short cx, short cy, uint16_t id, uint16_t cls, const wchar_t *text)
{
    std::vector<uint16_t> &w = t->words;
    // After 27 words, for example, one 0 is added and the item starts at word 28, byte 56.
    if (w.size() % 2)
        w.push_back(0);  // items start on a DWORD boundary
    put_dword(w, style | ITEM_CHILD_VISIBLE);
    put_dword(w, exstyle);
    w.push_back(static_cast<uint16_t>(x));
    w.push_back(static_cast<uint16_t>(y));
    w.push_back(static_cast<uint16_t>(cx));
    w.push_back(static_cast<uint16_t>(cy));
    w.push_back(id);
    // 0xFFFF says that the next word is a predefined class number, not the start of a class name.
    w.push_back(0xFFFF);
    w.push_back(cls);
    put_wstr(w, text);
    w.push_back(0);  // no creation data
    w[t->count_index]++;
}
