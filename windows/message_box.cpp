/*
 * Shows message boxes from narrow text, converted to wide, with an optional Help button that leads
 * to a named help topic. The answerer and the help handler are process-wide hooks: an answerer
 * replaces the system box entirely, and without a help handler the Help button is not added.
 * fatal_message_box shows its text the same way and then ends the process.
 */
#include "windows/winsys.h"

#include <cstdio>
#include <cstdlib>

#include "utils/memory.h"
#include "windows/wide_text.h"

namespace {

MessageBoxAnswerFn answerer;
MessageBoxHelpFn help_fn;

void CALLBACK box_help(HELPINFO *hi)
{
    if (help_fn)
        if (const char *topic = message_box_help_topic(static_cast<int>(hi->dwContextId)))
            help_fn(topic);
}

}  // namespace

void message_box_set_answerer(MessageBoxAnswerFn fn)
{
    answerer = fn;
}

void message_box_set_help(MessageBoxHelpFn fn)
{
    help_fn = fn;
}

const char *message_box_help_topic(int helpctx)
{
    static const char *const topics[] = {nullptr, "errors-hostkey-absent", "errors-hostkey-wrong",
                                         "errors-cant-load-key", "using-cleanup", "pgpkeys",
                                         "errors-cert-mismatch"};
    // Context 4 gives "using-cleanup"; 0, 7 and negative numbers give null.
    return helpctx >= 1 && helpctx <= 6 ? topics[helpctx] : nullptr;
}

int message_box(HWND owner, const char *text, const char *caption, unsigned style, bool utf8,
                int helpctx)
{
    wchar_t *wtext = wide_from_text(text, text_form(utf8)),
            *wcaption = wide_from_text(caption, text_form(utf8));
    MSGBOXPARAMSW mbox = {};
    mbox.cbSize = sizeof mbox;
    mbox.hInstance = GetModuleHandleW(nullptr);
    mbox.hwndOwner = owner;
    mbox.lpszText = wtext;
    mbox.lpszCaption = wcaption;
    mbox.dwLanguageId = LANG_NEUTRAL;
    if (helpctx && help_fn) {
        style |= MB_HELP;
        mbox.dwContextHelpId = static_cast<DWORD_PTR>(helpctx);
        mbox.lpfnMsgBoxCallback = box_help;
    }
    mbox.dwStyle = style;
    // The answerer sees the final style, MB_HELP included, and its return value stands in for the
    // button pressed.
    int ret = answerer ? answerer(wtext, wcaption, style) : MessageBoxIndirectW(&mbox);
    mem_free(wtext);
    mem_free(wcaption);
    return ret;
}

void fatal_message_box(const char *text)
{
    message_box(nullptr, text, "Vantu Larimon Fatal Error", MB_SYSTEMMODAL | MB_ICONERROR | MB_OK,
                false, 0);
    std::exit(1);
}
