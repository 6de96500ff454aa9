// The bell: the default sound, a sound file or the speaker, and flashing the taskbar button
// while the window is in the background.
#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

#include "proxy/backend.h"
#include "terminal/terminal.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/charset.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/timing.h"
#include "windows/wingui_view_internal.h"
#include "windows/wingui.h"
#include "windows/wingui_view.h"
#include "windows/winsys.h"

namespace {

// Sounds the terminal's bell and flashes the taskbar button of a window without focus. wintw_bell
// picks the sound by bell mode, then calls taskbar_flash, where mode 2 starts flashing, mode 1 is
// a timer tick and mode 0 stops it. With FlashWindowEx the system does the repeating; without it a
// chain of timers toggles the button. The flashing flag in WinGuiSeat covers both ways, so a bell
// during flashing starts nothing new.
const int FLASH_INTERVAL = 450;

void flash_timer_fn(void *ctx, uint32_t expiry)
{
    WinGuiSeat *wgs = static_cast<WinGuiSeat *>(ctx);
    // Stopping does not cancel the pending timer, so it can still fire afterwards. Comparing its
    // expiry with the latest flash_timer keeps it from starting a second chain after a stop and
    // restart.
    if (wgs->flashing && expiry == wgs->flash_timer)
        taskbar_flash(wgs, 1);
}

bool flash_ex(WinGuiSeat *wgs, DWORD flags, UINT count)
{
    if (!wingui_apis.FlashWindowEx)
        return false;
    FLASHWINFO fi;
    fi.cbSize = sizeof(fi);
    fi.hwnd = wgs->term_hwnd;
    fi.dwFlags = flags;
    fi.uCount = count;
    fi.dwTimeout = 0;
    wingui_apis.FlashWindowEx(&fi);
    return true;
}

// A beep within 50 ms of the previous one is dropped.
bool beep_allowed(WinGuiSeat *wgs)
{
    DWORD now = GetTickCount();
    DWORD since = now - wgs->last_beep_time;
    // Zero means no beep yet. The unsigned difference stays right when the tick count wraps. A
    // dropped beep leaves the time alone: of beeps at 1000, 1030 and 1055 ms only the second is
    // dropped, since 1055 - 1000 is 55.
    if (wgs->last_beep_time != 0 && since < 50)
        return false;
    wgs->last_beep_time = now;
    // A tick count of exactly 0 would read as no beep yet, so it is stored as 1.
    if (!wgs->last_beep_time)
        wgs->last_beep_time = 1;
    return true;
}

}  // namespace

void taskbar_flash(WinGuiSeat *wgs, int mode)
{
    int ind = conf_get_int(wgs->conf, CONF_BeepInd);
    if (mode == 0 || ind == 0) {
        if (wgs->flashing) {
            wgs->flashing = false;
            if (!flash_ex(wgs, FLASHW_STOP, 0))
                FlashWindow(wgs->term_hwnd, FALSE);
        }
    } else if (mode == 2) {
        if (!wgs->flashing) {
            wgs->flashing = true;
            // Count 0 repeats until FLASHW_STOP; other settings ask for 2. In the fallback the
            // timer tick acts only for setting 1, so otherwise the first toggle is left standing.
            UINT count = ind == 1 ? 0 : 2;
            if (!flash_ex(wgs, FLASHW_ALL | FLASHW_TIMER, count)) {
                FlashWindow(wgs->term_hwnd, TRUE);
                wgs->flash_timer = schedule_timer(FLASH_INTERVAL, flash_timer_fn, wgs);
            }
        }
    } else if (mode == 1) {
        if (ind == 1 && wgs->flashing && !wingui_apis.FlashWindowEx) {
            FlashWindow(wgs->term_hwnd, TRUE);
            wgs->flash_timer = schedule_timer(FLASH_INTERVAL, flash_timer_fn, wgs);
        }
    }
}

void wintw_bell(TermWin *tw, int mode)
{
    WinGuiSeat *wgs = wgs_from_termwin(tw);
    // Stays true for modes without a branch below, so they still flash the taskbar; only a beep
    // dropped by beep_allowed clears it.
    bool sounded = true;
    if (mode == 1) {
        if (beep_allowed(wgs))
            MessageBeep(MB_OK);
        else
            sounded = false;
    } else if (mode == 3) {
        const Filename *wave = conf_get_filename(wgs->conf, CONF_BellWaveFile);
        bool ok = false;
        if (wingui_apis.PlaySoundW)
            ok = wingui_apis.PlaySoundW(wave->wpath, nullptr, SND_ASYNC | SND_FILENAME);
        else if (wingui_apis.PlaySoundA)
            ok = wingui_apis.PlaySoundA(wave->cpath, nullptr, SND_ASYNC | SND_FILENAME);
        if (!ok) {
            show_mouse_pointer(wgs, true);
            char *name = wave->wpath ? wide_to_utf8(reinterpret_cast<const char16_t *>(wave->wpath))
                                     : str_dup(wave->cpath ? wave->cpath : "");
            char *text =
                str_printf("Unable to play sound file\n%s\nUsing default sound instead", name);
            char *caption = str_printf("%s Sound Error", appname);
            message_box(wgs->term_hwnd, text, caption, MB_OK | MB_ICONEXCLAMATION, true, 0);
            mem_free(caption);
            mem_free(text);
            mem_free(name);
            // The terminal keeps its own copy of the bell mode: change both, so that the
            // message comes once.
            conf_set_int(wgs->conf, CONF_Beep, 1);
            if (wgs->term)
                wgs->term->beep = 1;
        }
    } else if (mode == 4) {
        if (beep_allowed(wgs)) {
            if (os_platform == VER_PLATFORM_WIN32_NT)
                Beep(800, 100);
            else
                MessageBeep(static_cast<UINT>(-1));
        } else {
            sounded = false;
        }
    }
    if (sounded && wgs->term && !wgs->term->has_focus)
        taskbar_flash(wgs, 2);
}
