/*
 * Puts text on the Windows clipboard and fetches it back for pasting. A copy is first built in
 * movable global memory, and the clipboard is opened only when the blocks are complete; a block
 * that SetClipboardData accepts belongs to the system from then on. A paste runs in two halves: a
 * short-lived thread opens the clipboard and sends the data handle to the window, and
 * clip_take_paste turns that handle into text while the thread still holds the clipboard open.
 */
#include "windows/win_clipboard.h"

#include <cstring>

#include "utils/memory.h"

namespace {

UINT rtf_format()
{
    static UINT format = RegisterClipboardFormatW(L"Rich Text Format");
    return format;
}

DWORD WINAPI clipboard_paste_thread(void *param)
{
    HWND hwnd = static_cast<HWND>(param);
    if (!OpenClipboard(nullptr))
        return 0;
    // The handle belongs to the clipboard and is good only until CloseClipboard, so it is sent and
    // not posted: SendMessageW returns after the window has handled it. The 1 or 0 in wParam marks
    // Unicode or ANSI text.
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT))
        SendMessageW(hwnd, WM_APP_PASTE_TEXT, 1, reinterpret_cast<LPARAM>(h));
    else if (HANDLE a = GetClipboardData(CF_TEXT))
        SendMessageW(hwnd, WM_APP_PASTE_TEXT, 0, reinterpret_cast<LPARAM>(a));
    CloseClipboard();
    return 0;
}

}  // namespace

void clip_write_system(HWND hwnd, const char16_t *text, const int *attrs, const CellTrueColour *tcs,
                       int len, bool must_deselect, const RtfCopySettings *rtf)
{
    const wchar_t *wtext = reinterpret_cast<const wchar_t *>(text);
    int ansi_len = WideCharToMultiByte(CP_ACP, 0, wtext, len, nullptr, 0, nullptr, nullptr);
    // len already counts the closing NUL, so no extra unit is added: "ab" arrives as 3 units and
    // takes 6 bytes.
    HGLOBAL wide_block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, static_cast<SIZE_T>(len) * 2);
    HGLOBAL ansi_block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, ansi_len > 0 ? ansi_len : 1);
    void *wide = wide_block ? GlobalLock(wide_block) : nullptr;
    void *ansi = ansi_block ? GlobalLock(ansi_block) : nullptr;
    if (!wide || !ansi) {
        if (wide)
            GlobalUnlock(wide_block);
        if (ansi)
            GlobalUnlock(ansi_block);
        if (wide_block)
            GlobalFree(wide_block);
        if (ansi_block)
            GlobalFree(ansi_block);
        return;
    }
    std::memcpy(wide, text, static_cast<size_t>(len) * 2);
    WideCharToMultiByte(CP_ACP, 0, wtext, len, static_cast<char *>(ansi), ansi_len, nullptr, nullptr);

    HGLOBAL rtf_block = nullptr;
    if (rtf) {
        RtfCopySettings s = *rtf;
        s.ansi_codepage = static_cast<int>(GetACP());
        StrbufPtr built(rtf_build(&s, text, attrs, tcs, len));
        rtf_block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, built->len);
        if (void *p = rtf_block ? GlobalLock(rtf_block) : nullptr) {
            std::memcpy(p, built->u, built->len);
            GlobalUnlock(rtf_block);
        } else if (rtf_block) {
            // Rich text is an extra, so without memory for it the copy goes on with the two plain
            // forms.
            GlobalFree(rtf_block);
            rtf_block = nullptr;
        }
    }
    GlobalUnlock(wide_block);
    GlobalUnlock(ansi_block);

    // EmptyClipboard sends WM_DESTROYCLIPBOARD to the previous owner, which may be hwnd itself, so
    // the guard has to be raised before it and lowered after it.
    if (!must_deselect)
        SendMessageW(hwnd, WM_APP_CLIPBOARD_GUARD, 1, 0);
    if (OpenClipboard(hwnd)) {
        EmptyClipboard();
        SetClipboardData(CF_UNICODETEXT, wide_block);
        SetClipboardData(CF_TEXT, ansi_block);
        if (rtf_block)
            SetClipboardData(rtf_format(), rtf_block);
        CloseClipboard();
    } else {
        // The system has not taken these blocks, so they are still ours to free.
        GlobalFree(wide_block);
        GlobalFree(ansi_block);
        if (rtf_block)
            GlobalFree(rtf_block);
    }
    if (!must_deselect)
        SendMessageW(hwnd, WM_APP_CLIPBOARD_GUARD, 0, 0);
}

void clipboard_write_text(HWND owner, int clipboard, const char *bytes, size_t len)
{
    if (clipboard != 2)
        return;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, len + 1);
    char *p = block ? static_cast<char *>(GlobalLock(block)) : nullptr;
    if (!p) {
        if (block)
            GlobalFree(block);
        return;
    }
    std::memcpy(p, bytes, len);
    p[len] = 0;
    GlobalUnlock(block);
    if (OpenClipboard(owner)) {
        EmptyClipboard();
        SetClipboardData(CF_TEXT, block);
        CloseClipboard();
    } else {
        GlobalFree(block);
    }
}

void clip_request_paste_thread(HWND hwnd)
{
    DWORD id;
    HANDLE thread = CreateThread(nullptr, 0, clipboard_paste_thread, hwnd, 0, &id);
    // This gives up the handle only; the thread runs on to its end.
    if (thread)
        CloseHandle(thread);
}

char16_t *clip_take_paste(WPARAM wParam, LPARAM lParam, size_t *len)
{
    HGLOBAL h = reinterpret_cast<HGLOBAL>(lParam);
    void *p = GlobalLock(h);
    if (!p)
        return nullptr;
    // This is the size of the block in bytes, which can be larger than the text in it.
    size_t size = GlobalSize(h);
    char16_t *text = clip_paste_text(wParam != 0, p, size, static_cast<int>(GetACP()), len);
    GlobalUnlock(h);
    return text;
}
