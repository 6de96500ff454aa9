// The size tip's font, with SystemParametersInfoW replaced in this program's import table: once
// by a stand-in that answers as Windows does (only for the wide structure's full size), once by
// one that always fails.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>

#include "windows/wingui_view.h"

using SpiFn = BOOL(WINAPI *)(UINT, UINT, PVOID, UINT);
// The import slot through which this program's calls to SystemParametersInfoW go. Writing the
// pointer redirects those calls, while calls made inside system DLLs still reach the real
// function.
extern "C" SpiFn __imp_SystemParametersInfoW;

namespace {

LOGFONTW stand_in_status_font()
{
    LOGFONTW lf{};
    lf.lfHeight = -40;  // far from any default, so the measured size tells the fonts apart
    lf.lfWeight = FW_NORMAL;
    std::wcscpy(lf.lfFaceName, L"Liberation Mono");
    return lf;
}

UINT asked_param, asked_cb;

BOOL WINAPI spi_as_windows(UINT action, UINT param, PVOID out, UINT)
{
    if (action != SPI_GETNONCLIENTMETRICS)
        return FALSE;
    auto *ncm = static_cast<NONCLIENTMETRICSW *>(out);
    asked_param = param;
    asked_cb = ncm->cbSize;
    // The ANSI structure is smaller: its five LOGFONTA face names take 32 bytes each where the
    // wide ones take 64, 160 bytes less in total, so a caller passing that size is refused here.
    if (param != sizeof(NONCLIENTMETRICSW) || ncm->cbSize != sizeof(NONCLIENTMETRICSW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ncm = NONCLIENTMETRICSW{};
    ncm->cbSize = sizeof(NONCLIENTMETRICSW);
    ncm->lfStatusFont = stand_in_status_font();
    return TRUE;
}

BOOL WINAPI spi_failing(UINT, UINT, PVOID, UINT)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// gtest allows ASSERT_TRUE in a void function but not in a constructor, so ImportSwap calls this
// helper. The page holding the slot is made writable for the store and then gets its old
// protection back.
void set_import(SpiFn fn)
{
    DWORD old;
    ASSERT_TRUE(VirtualProtect(&__imp_SystemParametersInfoW, sizeof fn, PAGE_READWRITE, &old));
    __imp_SystemParametersInfoW = fn;
    VirtualProtect(&__imp_SystemParametersInfoW, sizeof fn, old, &old);
}

// Members are initialised before the constructor body runs, so saved holds the pointer from before
// the swap and the destructor can put it back.
struct ImportSwap {
    SpiFn saved = __imp_SystemParametersInfoW;
    explicit ImportSwap(SpiFn fn) { set_import(fn); }
    ~ImportSwap() { set_import(saved); }
};

SIZE text_size(HFONT font, const wchar_t *text)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE sz{};
    GetTextExtentPoint32W(dc, text, static_cast<int>(std::wcslen(text)), &sz);
    SelectObject(dc, old);
    DeleteDC(dc);
    return sz;
}

// The tip's size once its text is set again, which measures the text in the tip's font.
SIZE tip_size_after_update()
{
    HWND owner = CreateWindowW(L"STATIC", L"owner", WS_OVERLAPPEDWINDOW, 100, 100, 300, 200,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    sizetip_enable(true);
    sizetip_update(owner, 80, 24);
    sizetip_update(owner, 81, 24);
    SIZE got{};
    if (HWND tip = FindWindowW(L"SizeTipClass", nullptr)) {
        RECT r;
        GetWindowRect(tip, &r);
        got = {r.right - r.left, r.bottom - r.top};
    }
    sizetip_enable(false);
    DestroyWindow(owner);
    return got;
}

TEST(SizeTip, TakesTheStatusFontFromTheWideMetricsOrFallsBackToTheGuiFont)
{
    LOGFONTW lf = stand_in_status_font();
    HFONT status = CreateFontIndirectW(&lf);
    SIZE want_status = text_size(status, L"81x24");
    DeleteObject(status);
    SIZE want_gui = text_size(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)), L"81x24");
    // With equal heights the two cases below could not tell which font the tip had used.
    ASSERT_NE(want_status.cy, want_gui.cy);

    struct Case {
        const char *name;
        SpiFn spi;
        SIZE text;
    } cases[] = {
        {"metrics read", spi_as_windows, want_status},
        {"metrics refused", spi_failing, want_gui},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SIZE got;
        {
            // The inner block ends the swap before the checks and before the next case.
            ImportSwap swap(c.spi);
            got = tip_size_after_update();
        }
        // The tip is the text plus 6 pixels each way: a text of 100 by 15 needs a tip of 106 by
        // 21.
        EXPECT_EQ(got.cx, c.text.cx + 6);
        EXPECT_EQ(got.cy, c.text.cy + 6);
    }
    // These values are from the first case, as spi_failing does not touch them.
    EXPECT_EQ(asked_param, sizeof(NONCLIENTMETRICSW));
    EXPECT_EQ(asked_cb, sizeof(NONCLIENTMETRICSW));
}

}  // namespace
