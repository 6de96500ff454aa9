// The Terminal, Terminal/Keyboard, Terminal/Bell and Terminal/Features panels.
#include <cstring>

#include "dialog/config_internal.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Adds the terminal-emulation settings to a control box and supplies handlers for the two controls
// that do not map simply to one config key. config_terminal_panels attaches each handler to its
// control, and the dialog calls it later with an event. On EVENT_REFRESH a handler copies from the
// Conf passed as data into the control; on EVENT_VALCHANGE it copies the user's choice back.
// PRINTER_DISABLED serves both directions: it is the row shown in the printer list and the text
// compared when the choice is read.
const char PRINTER_DISABLED[] = "None (printing disabled)";

}  // namespace

// A refresh rebuilds the list from the platform's printers and then shows the configured name, so
// a printer that is no longer listed still appears in the edit field.
void printerbox_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = static_cast<Conf *>(data);
    if (event == EVENT_REFRESH) {
        // Only a combo box has a list to fill; for a plain edit box the refresh goes straight to
        // setting the text.
        if (ctrl->editbox.has_list) {
            const ConfigPlatform *pl = config_platform();
            dlg_update_start(ctrl, dp);
            dlg_listbox_clear(ctrl, dp);
            dlg_listbox_add(ctrl, dp, PRINTER_DISABLED);
            // A platform may leave printer_start_enum null, and the list then holds just the
            // disabled row. One that sets it must supply the name and finish functions too, since
            // they are called without a check.
            if (pl->printer_start_enum) {
                int n = 0;
                void *e = pl->printer_start_enum(&n);
                // A null e stops the loop before its first pass whatever n holds, but
                // printer_finish_enum still receives that null.
                for (int i = 0; e && i < n; i++) {
                    const char *name = pl->printer_enum_get_name(e, i);
                    if (name)
                        dlg_listbox_add(ctrl, dp, name);
                }
                pl->printer_finish_enum(e);
            }
            dlg_update_done(ctrl, dp);
        }
        dlg_editbox_set(ctrl, dp, conf_get_str(conf, CONF_Printer));
    } else if (event == EVENT_VALCHANGE) {
        char *s = dlg_editbox_get(ctrl, dp);
        // strcmp returns zero for the disabled row, so picking it stores an empty name. Other text
        // is stored as typed, including names that are not in the list.
        conf_set_str(conf, CONF_Printer, std::strcmp(s, PRINTER_DISABLED) ? s : "");
        mem_free(s);
    }
}

// Shows two booleans as one three-way choice. The handler works with button positions, so it
// depends on the order Normal, Application, NetHack given in config_terminal_panels; moving a
// button means changing the numbers here as well.
void numeric_keypad_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = static_cast<Conf *>(data);
    if (event == EVENT_REFRESH) {
        // The NetHack flag is tested first and wins: with both flags on, button 2 is selected.
        int button = conf_get_bool(conf, CONF_NetHackKeypad)      ? 2
                     : conf_get_bool(conf, CONF_ApplicationKeypad) ? 1
                                                                   : 0;
        dlg_radiobutton_set(ctrl, dp, button);
    } else if (event == EVENT_VALCHANGE) {
        int button = dlg_radiobutton_get(ctrl, dp);
        // With three buttons the position must be 0, 1 or 2. A result of -1 would stop here
        // instead of being stored as Normal.
        VT_ASSERT(button >= 0 && button < ctrl->radio.nbuttons);
        if (button == 2) {
            conf_set_bool(conf, CONF_ApplicationKeypad, false);
            conf_set_bool(conf, CONF_NetHackKeypad, true);
        } else {
            // Button 1 turns the application flag on and button 0 turns it off. Both clear the
            // NetHack flag, which would otherwise win at the next refresh.
            conf_set_bool(conf, CONF_ApplicationKeypad, button == 1);
            conf_set_bool(conf, CONF_NetHackKeypad, false);
        }
    }
}

// Controls are appended to the set that s points to, in call order, so a control must be added
// before s moves on to the next set.
void config_terminal_panels(controlbox *b)
{
    config_title(b, "Terminal", "Options controlling the terminal emulation");
    controlset *s = ctrl_getset(b, "Terminal", "general", "Set various terminal options");
    // No shortcut letter is used twice across this panel's three sets, though other panels use
    // some of the same letters again.
    conf_checkbox(s, "Auto wrap mode initially on", 'w', "config-autowrap", CONF_AutoWrapMode);
    conf_checkbox(s, "DEC Origin Mode initially on", 'd', "config-decom", CONF_DECOriginMode);
    conf_checkbox(s, "Implicit CR in every LF", 'r', "config-crlf", CONF_LFImpliesCR);
    conf_checkbox(s, "Implicit LF in every CR", 'f', "config-lfcr", CONF_CRImpliesLF);
    conf_checkbox(s, "Use background colour to erase screen", 'e', "config-erase", CONF_BCE);
    conf_checkbox(s, "Enable blinking text", 'n', "config-blink", CONF_BlinkText);
    conf_editbox(s, "Answerback to ^E:", 's', 100, "config-answerback", CONF_Answerback,
                 &EDITFORMAT_TEXT);

    s = ctrl_getset(b, "Terminal", "ldisc", "Line discipline options");
    // The number in each rb is the value the button carries, not its position: Auto comes first
    // but carries 2. Renumbering by position would change what an existing config value means.
    conf_radio(s, "Local echo:", 'l', 3, "config-localecho", CONF_LocalEcho,
               {rb("Auto", 2), rb("Force on", 0), rb("Force off", 1)});
    conf_radio(s, "Local line editing:", 't', 3, "config-localedit", CONF_LocalEdit,
               {rb("Auto", 2), rb("Force on", 0), rb("Force off", 1)});

    s = ctrl_getset(b, "Terminal", "printing", "Remote-controlled printing");
    // This control has its own handler because its rows come from the platform at run time.
    ctrl_combobox(s, "Printer to send ANSI printer output to:", 'p', 100, "config-printing",
                  printerbox_handler, ctrl_ctx_int(CONF_Printer), ctrl_ctx_int(0));

    // Terminal/Keyboard.
    config_title(b, "Terminal/Keyboard", "Options controlling the effects of keys");
    s = ctrl_getset(b, "Terminal/Keyboard", "mappings", "Change the sequences sent by:");
    conf_radio(s, "The Backspace key", 'b', 2, "config-backspace", CONF_BackspaceIsDelete,
               {rb("Control-H", 0), rb("Control-? (127)", 1)}, true);
    conf_radio(s, "The Home and End keys", 'e', 2, "config-homeend", CONF_RXVTHomeEnd,
               {rb("Standard", 0), rb("rxvt", 1)}, true);
    conf_radio(s, "The Function keys and keypad", 'f', 4, "config-funkeys", CONF_LinuxFunctionKeys,
               {rb("ESC[n~", 0), rb("Linux", 1), rb("Xterm R6", 2), rb("VT400", 3),
                rb("VT100+", 4), rb("SCO", 5), rb("Xterm 216+", 6)});
    conf_radio(s, "Shift/Ctrl/Alt with the arrow keys", 'w', 2, "config-sharrow",
               CONF_ShiftedArrowKeys, {rb("Ctrl toggles app mode", 0), rb("xterm-style bitmap", 1)});

    s = ctrl_getset(b, "Terminal/Keyboard", "appkeypad", "Application keypad settings:");
    conf_radio(s, "Initial state of cursor keys:", 'r', 3, "config-appcursor",
               CONF_ApplicationCursorKeys, {rb("Normal", 0), rb("Application", 1)}, true);
    // One radio group writes two config keys, so it uses numeric_keypad_handler instead of
    // conf_radio.
    ctrl_radiobuttons(s, "Initial state of numeric keypad:", 'n', 3, "config-appkeypad",
                      numeric_keypad_handler, ctrl_ctx_int(0),
                      {rb("Normal", 0), rb("Application", 1), rb("NetHack", 2)});

    // Terminal/Bell.
    config_title(b, "Terminal/Bell", "Options controlling the terminal bell");
    s = ctrl_getset(b, "Terminal/Bell", "style", "Set the style of bell");
    conf_radio(s, "Action to happen when a bell occurs:", 'b', 1, "config-bellstyle", CONF_Beep,
               {rb("None (bell disabled)", 0), rb("Make default system alert sound", 1),
                rb("Visual bell (flash window)", 2)});

    s = ctrl_getset(b, "Terminal/Bell", "overload", "Control the bell overload behaviour");
    conf_checkbox(s, "Bell is temporarily disabled when over-used", 'd', "config-bellovl",
                  CONF_BellOverload);
    // The count is edited as a plain integer, while the two durations below use
    // EDITFORMAT_SCALED_MS, with labels that speak of seconds.
    conf_editbox(s, "Over-use means this many bells...", 'm', 20, "config-bellovl",
                 CONF_BellOverloadN, &EDITFORMAT_INT);
    conf_editbox(s, "... in this many seconds", 't', 20, "config-bellovl", CONF_BellOverloadT,
                 &EDITFORMAT_SCALED_MS);
    // Controls keep the order in which they are added, so this sentence stands between the
    // over-use limits and the silence period it introduces.
    ctrl_text(s, "The bell is re-enabled after a few seconds of silence.", "config-bellovl");
    conf_editbox(s, "Seconds of silence required", 's', 20, "config-bellovl", CONF_BellOverloadS,
                 &EDITFORMAT_SCALED_MS);

    // Terminal/Features.
    config_title(b, "Terminal/Features", "Enabling and disabling advanced terminal features");
    s = ctrl_getset(b, "Terminal/Features", "main", nullptr);
    // The checkboxes in this set are worded as Disable and their keys are negative too, so a tick
    // means the feature is off.
    conf_checkbox(s, "Disable application cursor keys mode", 'u', "config-features-application",
                  CONF_NoApplicationCursors);
    conf_checkbox(s, "Disable application keypad mode", 'k', "config-features-application",
                  CONF_NoApplicationKeys);
    conf_checkbox(s, "Disable xterm-style mouse reporting", 'x', "config-features-mouse",
                  CONF_NoMouseReporting);
    conf_checkbox(s, "Disable remote-controlled terminal resizing", 's', "config-features-resize",
                  CONF_NoRemoteResize);
    conf_checkbox(s, "Disable switching to alternate terminal screen", 'w',
                  "config-features-altscreen", CONF_NoAltScreen);
    conf_checkbox(s, "Disable remote-controlled window title changing", 't',
                  "config-features-retitle", CONF_NoRemoteWinTitle);
    conf_radio(s, "Response to remote title query (SECURITY):", 'q', 3, "config-features-qtitle",
               CONF_RemoteQTitleAction, {rb("None", 0), rb("Empty string", 1), rb("Window title", 2)});
    conf_checkbox(s, "Disable remote-controlled clearing of scrollback", 'e',
                  "config-features-clearscroll", CONF_NoRemoteClearScroll);
    conf_checkbox(s, "Disable destructive backspace on server sending ^?", 'b',
                  "config-features-dbackspace", CONF_NoDBackspace);
    conf_checkbox(s, "Disable remote-controlled character set configuration", 'r',
                  "config-features-charset", CONF_NoRemoteCharset);
    conf_checkbox(s, "Disable Arabic text shaping", 'l', "config-features-shaping",
                  CONF_DisableArabicShaping);
    conf_checkbox(s, "Disable bidirectional text display", 'd', "config-features-bidi",
                  CONF_DisableBidi);
    conf_checkbox(s, "Disable bracketed paste mode", 'p', "config-features-bracketed-paste",
                  CONF_DisableBracketedPaste);
}
