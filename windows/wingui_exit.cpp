// The window list, the program's exits and its error boxes.
#include "windows/wingui.h"

#include <objbase.h>

#include <cstdarg>
#include <cstdlib>

#include "crypto/random.h"
#include "proxy/backend.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/net_lib.h"
#include "windows/wingui_dialogs.h"
#include "windows/wingui_view.h"
#include "windows/winsys.h"

namespace {

// Keeps the circular list of terminal windows and ends the program. wgs_list_append adds at the
// tail, so first_term_hwnd gives the oldest window, which owns the error boxes. cleanup_and_exit
// empties the list before shutting down the shared services, and fatal_error_box ends through it.
WinGuiSeat wgs_list_head;  // the sentinel; linked to itself on first use

WinGuiSeat *list_head()
{
    // A null next means the head was never linked. Going through this function lets the list work
    // before any explicit set-up.
    if (!wgs_list_head.next)
        wgs_list_head.next = wgs_list_head.prev = &wgs_list_head;
    return &wgs_list_head;
}

// Releases the window's drawing objects and titles, then unlinks and frees it. The seat must be on
// the list, since both neighbours are written to.
void wgs_free(WinGuiSeat *wgs)
{
    fonts_delete(wgs);
    palette_free(wgs);
    for (int i = 0; i < wgs->n_menu_bar_bitmaps; i++)
        DeleteObject(wgs->menu_bar_bitmaps[i]);
    if (wgs->caret_bitmap)
        DeleteObject(wgs->caret_bitmap);
    mem_free(wgs->window_title);
    mem_free(wgs->icon_title);
    wgs->prev->next = wgs->next;
    wgs->next->prev = wgs->prev;
    mem_free(wgs);
}

char *vformat(const char *fmt, va_list ap)
{
    return str_vprintf(fmt, ap);
}

}  // namespace

void wgs_list_append(WinGuiSeat *wgs)
{
    WinGuiSeat *head = list_head();
    wgs->prev = head->prev;
    wgs->next = head;
    wgs->prev->next = wgs;
    head->prev = wgs;
}

HWND first_term_hwnd()
{
    WinGuiSeat *head = list_head();
    return head->next != head ? head->next->term_hwnd : nullptr;
}

void cleanup_and_exit(int status)
{
    WinGuiSeat *head = list_head();
    // wgs_free unlinks its seat, so head->next moves on each time and the loop ends.
    while (head->next != head)
        wgs_free(head->next);
    if (sk_initialised())
        sk_cleanup();
    random_save_seed();
    help_shutdown();
    CoUninitialize();
    std::exit(status);
}

void fatal_error_box(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = vformat(fmt, ap);
    va_end(ap);
    show_mouse_pointer(nullptr, true);
    char *caption = str_printf("%s Fatal Error", appname);
    // With no terminal window yet the owner is null and the box stands alone.
    message_box(first_term_hwnd(), text, caption, MB_SYSTEMMODAL | MB_ICONERROR | MB_OK, false,
                0);
    mem_free(caption);
    mem_free(text);
    cleanup_and_exit(1);
}

void nonfatal_error_box(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = vformat(fmt, ap);
    va_end(ap);
    show_mouse_pointer(nullptr, true);
    char *caption = str_printf("%s Error", appname);
    message_box(first_term_hwnd(), text, caption, MB_ICONERROR | MB_OK, false, 0);
    mem_free(caption);
    mem_free(text);
}

void cmdline_error_box(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = vformat(fmt, ap);
    va_end(ap);
    char *caption = str_printf("%s Command Line Error", appname);
    message_box(first_term_hwnd(), text, caption, MB_ICONERROR | MB_OK, false, 0);
    mem_free(caption);
    mem_free(text);
    // Leaves at once, without the steps of cleanup_and_exit.
    std::exit(1);
}
