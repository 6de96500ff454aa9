#include "windows/dlg_template.h"

namespace {

void put_wstr(std::vector<WORD> &w, const wchar_t *s)
{
    for (; s && *s; s++)
        w.push_back(static_cast<WORD>(*s));
    w.push_back(0);
}

void put_dword(std::vector<WORD> &w, DWORD v)
{
    w.push_back(LOWORD(v));
    w.push_back(HIWORD(v));
}

}  // namespace

void dlg_template_begin(DlgTemplate *t, DWORD style, short x, short y, short cx, short cy,
                        const wchar_t *cls, const wchar_t *caption)
{
    std::vector<WORD> &w = t->words;
    w.clear();
    put_dword(w, style | DS_SETFONT);
    put_dword(w, 0);
    t->count_index = w.size();
    w.push_back(0);
    w.push_back(static_cast<WORD>(x));
    w.push_back(static_cast<WORD>(y));
    w.push_back(static_cast<WORD>(cx));
    w.push_back(static_cast<WORD>(cy));
    w.push_back(0);  // no menu
    put_wstr(w, cls);
    put_wstr(w, caption);
    w.push_back(8);
    put_wstr(w, L"MS Shell Dlg");
}

void dlg_template_item(DlgTemplate *t, DWORD style, DWORD exstyle, short x, short y, short cx,
                       short cy, WORD id, WORD cls, const wchar_t *text)
{
    std::vector<WORD> &w = t->words;
    if (w.size() % 2)
        w.push_back(0);  // items start on a DWORD boundary
    put_dword(w, style | WS_CHILD | WS_VISIBLE);
    put_dword(w, exstyle);
    w.push_back(static_cast<WORD>(x));
    w.push_back(static_cast<WORD>(y));
    w.push_back(static_cast<WORD>(cx));
    w.push_back(static_cast<WORD>(cy));
    w.push_back(id);
    w.push_back(0xFFFF);
    w.push_back(cls);
    put_wstr(w, text);
    w.push_back(0);  // no creation data
    w[t->count_index]++;
}
