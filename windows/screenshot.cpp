// A screenshot of a window as a 32-bit bottom-up BMP file.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "utils/memory.h"
#include "utils/str.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

namespace {

using DwmGetWindowAttributeFn = HRESULT(WINAPI *)(HWND, DWORD, PVOID, DWORD);

// Looked up once and remembered, also when it fails; a null result makes screenshot_save_bmp take
// its fallback path.
DwmGetWindowAttributeFn dwm_attribute()
{
    static bool tried;
    static DwmGetWindowAttributeFn fn;
    if (!tried) {
        tried = true;
        if (HMODULE dwm = load_system_dll("dwmapi.dll"))
            fn = reinterpret_cast<DwmGetWindowAttributeFn>(
                reinterpret_cast<void *>(GetProcAddress(dwm, "DwmGetWindowAttribute")));
    }
    return fn;
}

// Must be called straight after the failing call, before any cleanup that could change the
// thread's last error. fmt needs exactly one %s.
char *error_with(const char *fmt)
{
    return str_printf(fmt, windows_error_text(GetLastError()));
}

// Writes the low n bytes of v, lowest first: 70 in 4 bytes becomes 46 00 00 00 in hex.
void put_le(unsigned char *p, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// Copies the rectangle into a memory bitmap, reads its pixels back and writes them after a 54-byte
// header. Returns null on success, otherwise an error text that the caller frees. Every exit
// passes the out label, where the pointers and handles still null mark what was never made.
char *screenshot_save_dc_bmp(HDC dcWindow, int x, int y, int w, int h, const char *file)
{
    char *err = nullptr;
    HDC dcMem = CreateCompatibleDC(dcWindow);
    HBITMAP bmp = nullptr;
    HGDIOBJ old = nullptr;
    unsigned char *pixels = nullptr;
    // Four bytes per pixel, so each row is already a multiple of 4 as BMP requires and needs no
    // padding. A 3 by 2 image takes 24 bytes.
    size_t npix = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    if (!dcMem) {
        err = error_with("CreateCompatibleDC(desktop window dc): %s");
        goto out;
    }
    bmp = CreateCompatibleBitmap(dcWindow, w, h);
    if (!bmp) {
        err = error_with("CreateCompatibleBitmap: %s");
        goto out;
    }
    old = SelectObject(dcMem, bmp);
    if (!old) {
        err = error_with("SelectObject: %s");
        goto out;
    }
    if (!BitBlt(dcMem, 0, 0, w, h, dcWindow, x, y, SRCCOPY)) {
        err = error_with("BitBlt: %s");
        goto out;
    }
    {
        // These variables live in a block of their own, because C++ forbids a goto that jumps
        // forward past an initialisation into its scope.
        BITMAPINFO bmi;
        std::memset(&bmi, 0, sizeof(bmi));
        bmi.bmiHeader.biSize = 40;
        bmi.bmiHeader.biWidth = w;
        // A positive height asks for rows from the bottom up, the order in which they are then
        // written to the file.
        bmi.bmiHeader.biHeight = h;
        bmi.bmiHeader.biPlanes = 1;
        bmi.bmiHeader.biBitCount = 32;
        bmi.bmiHeader.biCompression = BI_RGB;
        pixels = mem_new_array<unsigned char>(npix);
        // GetDIBits requires that the bitmap is not selected into a device context, so the old one
        // goes back first. Clearing old keeps the cleanup from doing it again.
        SelectObject(dcMem, old);
        old = nullptr;
        if (!GetDIBits(dcMem, bmp, 0, static_cast<UINT>(h), pixels, &bmi, DIB_RGB_COLORS)) {
            err = error_with("GetDIBits (get data): %s");
            goto out;
        }
        FILE *fp = std::fopen(file, "wb");
        if (!fp) {
            err = str_printf("'%s': unable to open file", file);
            goto out;
        }
        unsigned char hdr[54];
        std::memset(hdr, 0, sizeof(hdr));
        hdr[0] = 'B';
        hdr[1] = 'M';
        // The header is 14 bytes of file header plus the 40 of bmiHeader. For the 3 by 2 image the
        // file size is 54 + 24 = 78, and the pixels start at offset 54.
        put_le(hdr + 2, static_cast<uint32_t>(54 + npix), 4);
        put_le(hdr + 10, 54, 4);
        std::memcpy(hdr + 14, &bmi.bmiHeader, 40);
        std::fwrite(hdr, 1, sizeof(hdr), fp);
        std::fwrite(pixels, 1, npix, fp);
        std::fclose(fp);
    }
out:
    mem_free(pixels);
    // A bitmap cannot be deleted while it is selected, so it is deselected before DeleteObject,
    // and the context goes last.
    if (old)
        SelectObject(dcMem, old);
    if (bmp)
        DeleteObject(bmp);
    if (dcMem)
        DeleteDC(dcMem);
    return err;
}

// Copies from the screen's context, not the window's, so whatever covers the window is in the
// picture too.
char *screenshot_save_bmp(HWND hwnd, const char *file)
{
    HDC dcWindow = GetDC(nullptr);
    if (!dcWindow)
        return error_with("GetDC(window): %s");
    int x = 0, y = 0, w, h;
    RECT r;
    const DWORD DWMWA_EXTENDED_FRAME_BOUNDS_ = 9;
    DwmGetWindowAttributeFn dwm = dwm_attribute();
    // The bounds are in screen coordinates, which fit the screen context used as the source.
    if (dwm && SUCCEEDED(dwm(hwnd, DWMWA_EXTENDED_FRAME_BOUNDS_, &r, sizeof(r)))) {
        x = r.left;
        y = r.top;
        w = r.right - r.left;
        h = r.bottom - r.top;
    } else {
        // Without the bounds the whole screen is taken from 0,0, sized by the context's bitmap or,
        // failing that, by the system metrics.
        BITMAP bm;
        HGDIOBJ screenbm = GetCurrentObject(dcWindow, OBJ_BITMAP);
        if (screenbm && GetObjectW(screenbm, sizeof(bm), &bm)) {
            w = bm.bmWidth;
            h = bm.bmHeight;
        } else {
            w = GetSystemMetrics(SM_CXSCREEN);
            h = GetSystemMetrics(SM_CYSCREEN);
        }
    }
    char *err = screenshot_save_dc_bmp(dcWindow, x, y, w, h, file);
    ReleaseDC(nullptr, dcWindow);
    return err;
}
