// The common dialogs: file open and save, font and colour.
#include <winsock2.h>
#include <windows.h>
#include <commdlg.h>

#include <cstring>
#include <cwchar>

#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/wide_text.h"
#include "windows/windlg.h"

namespace {

// Shows the system's modal dialogs for files, fonts and colours and hands the choice back in the
// program's own types. Both file requests go through run_file_dialog, which returns a raw text
// buffer that they turn into Filename objects and then free. The font and colour choosers start
// from the caller's values and write to them after OK, so a cancel leaves them as they were. Null
// or false means nothing was chosen.
struct FilterKind {
    const wchar_t *filter;  // pairs, each NUL-terminated, ending with an empty string
    const wchar_t *defext;
};

const FilterKind filters[] = {
    {L"All Files (*.*)\0*\0\0", nullptr},
    {L"Vantu Private Key Files (*.vkf)\0*.vkf\0All Files (*.*)\0*\0\0", L".vkf"},
    {L"Dynamic Library Files (*.dll)\0*.dll\0All Files (*.*)\0*\0\0", L".dll"},
    {L"Wave Files (*.wav)\0*.WAV\0All Files (*.*)\0*\0\0", L".wav"},
    {L"Vantu Session Profiles (*.vantu)\0*.vantu\0All Files (*.*)\0*\0\0", L"vantu"},
};

struct SavedDir {
    wchar_t wide[260];
    bool ok = false;
};

void save_dir(SavedDir *d)
{
    // The call returns the length without the NUL on success, or the size needed when the path
    // does not fit, so 260 or more means the buffer holds no usable path.
    DWORD n = GetCurrentDirectoryW(260, d->wide);
    d->ok = n > 0 && n < 260;
}

void restore_dir(SavedDir *d)
{
    if (d->ok)
        SetCurrentDirectoryW(d->wide);
}

// Runs the dialog with a buffer of bufsize characters; null when cancelled.
wchar_t *run_file_dialog(HWND owner, const char *title, const Filename *initial, bool save,
                         bool keepdir, int filter, bool multi, size_t bufsize, OPENFILENAMEW *ofn)
{
    // An unknown filter falls back to all files, which keeps the table index in range.
    if (filter < 0 || filter > 4)
        filter = 0;
    wchar_t *buf = mem_new_array<wchar_t>(bufsize);
    std::memset(buf, 0, bufsize * sizeof(wchar_t));
    // The buffer was zeroed and one character is held back, so a long initial path is cut short
    // but stays terminated.
    if (initial && initial->wpath)
        std::wcsncpy(buf, initial->wpath, bufsize - 1);
    wchar_t *wtitle = wide_from_text(title, TextForm::Ansi);
    std::memset(ofn, 0, sizeof(*ofn));
    ofn->lStructSize = sizeof(*ofn);
    ofn->hwndOwner = owner;
    ofn->lpstrFilter = filters[filter].filter;
    ofn->nFilterIndex = 1;
    ofn->lpstrFile = buf;
    ofn->nMaxFile = static_cast<DWORD>(bufsize);
    ofn->lpstrTitle = wtitle;
    ofn->lpstrDefExt = filters[filter].defext;
    if (filter == FILTER_SESSION_FILES)
        ofn->Flags = save ? OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY
                          : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    // The Explorer style is what separates multiple names with NULs, the layout request_file_multi
    // parses.
    if (multi)
        ofn->Flags |= OFN_EXPLORER | OFN_ALLOWMULTISELECT;
    // The dialog can change the process's current directory as the user browses; keepdir puts it
    // back, whether or not a file was picked.
    SavedDir dir;
    if (keepdir)
        save_dir(&dir);
    BOOL ok = save ? GetSaveFileNameW(ofn) : GetOpenFileNameW(ofn);
    if (keepdir)
        restore_dir(&dir);
    mem_free(wtitle);
    if (!ok) {
        mem_free(buf);
        return nullptr;
    }
    buf[bufsize - 1] = 0;
    return buf;
}

}  // namespace

Filename *request_file(HWND owner, const char *title, const Filename *initial, bool save,
                       bool keepdir, int filter)
{
    OPENFILENAMEW ofn;
    wchar_t *buf = run_file_dialog(owner, title, initial, save, keepdir, filter, false, 260, &ofn);
    if (!buf)
        return nullptr;
    Filename *fn = filename_from_wstr(buf);
    mem_free(buf);
    return fn;
}

Filename **request_file_multi(HWND owner, const char *title, const Filename *initial,
                              bool keepdir, int filter, size_t *count)
{
    const size_t size = 8320;
    OPENFILENAMEW ofn;
    *count = 0;
    wchar_t *buf = run_file_dialog(owner, title, initial, false, keepdir, filter, true, size, &ofn);
    if (!buf)
        return nullptr;
    size_t first = std::wcslen(buf);
    Filename **list;
    // For one file the name lies inside the first string: C:\dir\a.txt has length 12 and offset 7,
    // below 13. For several, C:\dir is followed by a NUL, so length 6 and offset 7 fail the test.
    if (ofn.nFileOffset < first + 1) {
        list = mem_new_array<Filename *>(1);
        list[0] = filename_from_wstr(buf);
        *count = 1;
    } else {
        // The directory, then names up to an empty one, all inside the buffer.
        size_t n = 0, cap = 0;
        list = nullptr;
        const wchar_t *dir = buf;
        bool slash = first > 0 && buf[first - 1] == L'\\';
        for (size_t pos = first + 1; pos < size && buf[pos];) {
            size_t len = wcsnlen(buf + pos, size - pos);
            if (pos + len >= size)
                break;  // unterminated at the buffer's end
            wchar_t *path = wstr_concat(dir, slash ? L"" : L"\\", buf + pos, nullptr);
            mem_grow(list, cap, n, 1);
            list[n++] = filename_from_wstr(path);
            mem_free(path);
            pos += len + 1;
        }
        *count = n;
    }
    mem_free(buf);
    // The caller owns the array and its names; filename_list_free releases both.
    return list;
}

void filename_list_free(Filename **list, size_t count)
{
    for (size_t i = 0; i < count; i++)
        filename_free(list[i]);
    mem_free(list);
}

bool font_chooser_run(HWND owner, FontSetting *fs, bool fixed_only)
{
    LOGFONTA lf;
    std::memset(&lf, 0, sizeof(lf));
    HDC dc = GetDC(nullptr);
    // A negative height asks for character height without internal leading. At 96 dots per inch,
    // 10 points give -13.
    lf.lfHeight = -MulDiv(fs->height, GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(nullptr, dc);
    lf.lfWeight = fs->bold ? 700 : 0;
    lf.lfCharSet = static_cast<BYTE>(fs->charset);
    lf.lfPitchAndFamily = FIXED_PITCH;
    std::strncpy(lf.lfFaceName, fs->name ? fs->name : "", 31);
    lf.lfFaceName[31] = 0;
    CHOOSEFONTA cf;
    std::memset(&cf, 0, sizeof(cf));
    cf.lStructSize = sizeof(cf);
    cf.hwndOwner = owner;
    cf.lpLogFont = &lf;
    cf.Flags = CF_SCREENFONTS | CF_INITTOLOGFONTSTRUCT | CF_FORCEFONTEXIST |
               (fixed_only ? CF_FIXEDPITCHONLY : 0);
    if (!ChooseFontA(&cf))
        return false;
    // The old name is freed after OK, once it has been copied into lf; on cancel fs keeps it.
    mem_free(fs->name);
    fs->name = str_dup(lf.lfFaceName);
    fs->bold = lf.lfWeight == 700;
    // The dialog reports tenths of a point, so 105 becomes 10.
    fs->height = cf.iPointSize / 10;
    fs->charset = lf.lfCharSet;
    return true;
}

bool colour_chooser_run(HWND owner, uint8_t *r, uint8_t *g, uint8_t *b)
{
    // Static, so custom colours the user mixes last from one call to the next while the program
    // runs.
    static COLORREF custom[16];
    CHOOSECOLORW cc;
    std::memset(&cc, 0, sizeof(cc));
    cc.lStructSize = sizeof(cc);
    cc.hwndOwner = owner;
    cc.hInstance = reinterpret_cast<HWND>(GetModuleHandleW(nullptr));
    cc.rgbResult = RGB(*r, *g, *b);
    cc.lpCustColors = custom;
    cc.Flags = CC_FULLOPEN | CC_RGBINIT;
    if (!ChooseColorW(&cc))
        return false;
    *r = GetRValue(cc.rgbResult);
    *g = GetGValue(cc.rgbResult);
    *b = GetBValue(cc.rgbResult);
    return true;
}
