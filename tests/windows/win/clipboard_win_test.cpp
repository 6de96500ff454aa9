// The Windows clipboard through a window of our own: copies in every form, the loss guard,
// and the paste thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/terminal.h"
#include "utils/memory.h"
#include "windows/win_clipboard.h"

namespace {

// Checks copies and threaded pastes against the real system clipboard, through a hidden window
// that turns the messages it receives into plain data. The window procedure appends guard and loss
// messages to a list and keeps pasted text, and the tests compare these with what they expect.
// Copies are also read back directly from the clipboard, without going through the paste code. The
// clipboard is shared by the whole desktop, so the tests put their own text there before they look
// at anything.
struct ClipWindow {
    HWND hwnd = nullptr;
    std::vector<std::string> events;
    std::u16string pasted;
    bool got_paste = false;

    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
    {
        // Messages sent during CreateWindowW arrive before the pointer is stored, so self is still
        // null and they take the default path.
        auto *self = reinterpret_cast<ClipWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self) {
            switch (msg) {
            case WM_APP_CLIPBOARD_GUARD:
                self->events.push_back(wp ? "guard on" : "guard off");
                return 0;
            case WM_DESTROYCLIPBOARD:
                self->events.push_back("lost");
                return 0;
            case WM_APP_PASTE_TEXT: {
                size_t len = 0;
                // A null result leaves pasted empty but still sets got_paste, so paste() returns
                // at once instead of waiting out its limit. A returned buffer is ours to free.
                char16_t *t = clip_take_paste(wp, lp, &len);
                if (t) {
                    self->pasted.assign(t, len);
                    mem_free(t);
                }
                self->got_paste = true;
                return 0;
            }
            default:
                break;
            }
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    ClipWindow()
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VtClipTest";
        // The class outlives the window. In a later test this call fails because the name is
        // taken, and CreateWindowW uses the first registration.
        RegisterClassW(&wc);
        hwnd = CreateWindowW(L"VtClipTest", L"clip", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                             wc.hInstance, nullptr);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~ClipWindow() { DestroyWindow(hwnd); }
    std::u16string paste()
    {
        got_paste = false;
        pasted.clear();
        clip_request_paste_thread(hwnd);
        DWORD start = GetTickCount();
        // The unsigned difference survives the tick counter's wrap: from 0xFFFFFF00 to 0x100 gives
        // 0x200, or 512 ms.
        while (!got_paste && GetTickCount() - start < 5000) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
            // The queue is drained first because this wait wakes for new input, not for messages
            // already seen. The 50 ms limit gets the deadline checked when nothing arrives.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        }
        return pasted;
    }
};

std::string clipboard_bytes(UINT format)
{
    std::string out = "(absent)";
    if (!OpenClipboard(nullptr))
        return "(cannot open)";
    if (HANDLE h = GetClipboardData(format)) {
        const char *p = static_cast<const char *>(GlobalLock(h));
        // GlobalSize may exceed what was written, so callers cut at the terminator or compare a
        // prefix. The handle stays the clipboard's: copy before closing, and never free it.
        out.assign(p, GlobalSize(h));
        GlobalUnlock(h);
    }
    CloseClipboard();
    return out;
}

std::u16string clipboard_wide()
{
    std::string b = clipboard_bytes(CF_UNICODETEXT);
    std::u16string s(reinterpret_cast<const char16_t *>(b.data()), b.size() / 2);
    return s.substr(0, s.find(u'\0'));
}

TEST(WinClipboard, CopyAsTextAndRichText)
{
    ClipWindow w;
    std::u16string text = u"one {two}\r\nthree";
    // The terminator is part of the copy and counts in the length: 16 characters are passed as 17.
    text.push_back(0);
    TermRgb palette[TERM_PALETTE] = {};
    RtfCopySettings rtf = {"Liberation Mono", 10, 0, palette, 1, false};
    clip_write_system(w.hwnd, text.data(), nullptr, nullptr, static_cast<int>(text.size()), true, &rtf);
    EXPECT_EQ(clipboard_wide(), u"one {two}\r\nthree");
    std::string ansi = clipboard_bytes(CF_TEXT);
    EXPECT_EQ(ansi.substr(0, ansi.find('\0')), "one {two}\r\nthree");
    std::string r = clipboard_bytes(RegisterClipboardFormatW(L"Rich Text Format"));
    RtfCopySettings s = rtf;
    s.ansi_codepage = static_cast<int>(GetACP());
    StrbufPtr want(rtf_build(&s, text.data(), nullptr, nullptr, static_cast<int>(text.size())));
    ASSERT_GE(r.size(), want->len);
    EXPECT_EQ(r.substr(0, want->len), std::string(want->s, want->len));
    EXPECT_NE(r.find("one \\{two\\}\\par\r\nthree}"), std::string::npos);

    // Without the rich-text form only the two text forms are put.
    clip_write_system(w.hwnd, text.data(), nullptr, nullptr, static_cast<int>(text.size()), true, nullptr);
    EXPECT_EQ(clipboard_bytes(RegisterClipboardFormatW(L"Rich Text Format")), "(absent)");
    EXPECT_EQ(clipboard_wide(), u"one {two}\r\nthree");
}

TEST(WinClipboard, LossGuardAroundOurOwnCopy)
{
    ClipWindow w;
    std::u16string text = u"x";
    text.push_back(0);
    clip_write_system(w.hwnd, text.data(), nullptr, nullptr, 2, true, nullptr);
    w.events.clear();
    // Replacing our own copy without deselecting: the loss comes between the guards.
    clip_write_system(w.hwnd, text.data(), nullptr, nullptr, 2, false, nullptr);
    // No message loop runs here, so the list holds just what reached the window procedure during
    // the call; a posted guard message would be missing.
    EXPECT_EQ(w.events, (std::vector<std::string>{"guard on", "lost", "guard off"}));
    w.events.clear();
    // With must-deselect there is no guard: the loss is reported.
    clip_write_system(w.hwnd, text.data(), nullptr, nullptr, 2, true, nullptr);
    EXPECT_EQ(w.events, (std::vector<std::string>{"lost"}));
}

TEST(WinClipboard, PasteThreadHandsTheTextOver)
{
    ClipWindow w;
    std::u16string text = u"paste \x00E9 me";
    text.push_back(0);
    clip_write_system(w.hwnd, text.data(), nullptr, nullptr, static_cast<int>(text.size()), true, nullptr);
    EXPECT_EQ(w.paste(), u"paste \x00E9 me");

    // The event log's ANSI-only copy; clipboards other than the system's are ignored.
    clipboard_write_text(w.hwnd, 2, "log line", 8);
    // This comes second on purpose: if it wrote anything, the paste below would return "ignored".
    clipboard_write_text(w.hwnd, 1, "ignored", 7);
    EXPECT_EQ(w.paste(), u"log line");
}

}  // namespace
