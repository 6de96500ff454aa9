// The Window panels: size and scrollback, appearance, behaviour, translation, selection,
// character classes and colours.
#include <cstring>

#include "dialog/config_internal.h"
#include "utils/appname.h"
#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

// Adds the window settings to a control box and handles the controls that need more than a direct
// tie to one config key. config_window_panels creates the controls; the dialog later calls their
// handlers, which move values between the Conf passed as data and the control. The character-class
// and colour panels each consist of several controls that share one handler and one state struct,
// reached through the control's context, so the handler must check which control the event is for.
// The order of colour_names is also the order of the colour entries in the config.
const char *const colour_names[22] = {
    "Default Foreground", "Default Bold Foreground", "Default Background",
    "Default Bold Background", "Cursor Text", "Cursor Colour", "ANSI Black", "ANSI Black Bold",
    "ANSI Red", "ANSI Red Bold", "ANSI Green", "ANSI Green Bold", "ANSI Yellow",
    "ANSI Yellow Bold", "ANSI Blue", "ANSI Blue Bold", "ANSI Magenta", "ANSI Magenta Bold",
    "ANSI Cyan", "ANSI Cyan Bold", "ANSI White", "ANSI White Bold",
};

namespace {

Conf *conf_of(void *data)
{
    return static_cast<Conf *>(data);
}

// The canonical name of a code-page name: unknown names become empty. New.
char *canonical_codepage(const char *name)
{
    // The name is looked up and turned back into a name, so different spellings of one code page
    // end up stored alike. The caller must free the result.
    return str_dup(codepage_name(codepage_from_name(name)));
}

// Edit boxes take text, so the number is formatted into a temporary string that is freed once the
// box has been set.
void set_number(control *ctrl, dlgparam *dp, int v)
{
    char *s = str_printf("%d", v);
    dlg_editbox_set(ctrl, dp, s);
    mem_free(s);
}

}  // namespace

// Both events store the canonical name. A refresh therefore also writes to the config: an unknown
// name found there is replaced by an empty one as soon as the control is shown.
void codepage_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    if (event == EVENT_REFRESH) {
        char *cp = canonical_codepage(conf_get_str(conf, CONF_LineCodePage));
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        // The table has no separate length; the first null name ends the loop.
        for (int i = 0; const char *name = codepage_table_name(i); i++)
            dlg_listbox_add(ctrl, dp, name);
        // The text is set after the list has been cleared and refilled, so that rebuilding the
        // rows cannot disturb it.
        dlg_editbox_set(ctrl, dp, cp);
        dlg_update_done(ctrl, dp);
        conf_set_str(conf, CONF_LineCodePage, cp);
        mem_free(cp);
    } else if (event == EVENT_VALCHANGE) {
        // Only the config receives the canonical form here. The edit box is left as typed, so the
        // text does not change under the user halfway through a name.
        char *s = dlg_editbox_get(ctrl, dp);
        char *cp = canonical_codepage(s);
        conf_set_str(conf, CONF_LineCodePage, cp);
        mem_free(cp);
        mem_free(s);
    }
}

// Serves several drop-down lists; the config key that a list controls travels in its context.
// Mouse paste, Ctrl or Shift with Ins, and Ctrl+Shift with C or V each pass their own key.
void clipboard_selector_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    int key = static_cast<int>(ctrl->context.i);
    if (event == EVENT_REFRESH) {
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        // The ids are the values stored in the config. They also equal the row positions, which
        // the selection code below relies on, so a new row must keep the two in step.
        dlg_listbox_addwithid(ctrl, dp, "No action", 0);
        dlg_listbox_addwithid(ctrl, dp, "Last selected text", 1);
        dlg_listbox_addwithid(ctrl, dp, "System clipboard", 2);
        // Row 0 is the fallback. A stored value other than 1 or 2, say 7, leaves No action
        // selected, and the config keeps the 7 until the user picks a row.
        dlg_listbox_select(ctrl, dp, 0);
        int v = conf_get_int(conf, key);
        if (v == 1 || v == 2)
            dlg_listbox_select(ctrl, dp, v);
        dlg_update_done(ctrl, dp);
    } else if (event == EVENT_SELCHANGE) {
        int row = dlg_listbox_index(ctrl, dp);
        // A negative row means nothing is selected, and the setting is left alone.
        if (row >= 0)
            conf_set_int(conf, key, dlg_listbox_getid(ctrl, dp, row));
    }
}

// Handles the list, the edit box and the Set button of one panel. Typing in the edit box matches
// neither branch, so a class is applied only when the button is pressed.
void charclass_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    CharClassState *cc = static_cast<CharClassState *>(ctrl->context.p);
    // The edit box and the button share this handler, so the check on ctrl keeps their refresh
    // events from rebuilding the list.
    if (event == EVENT_REFRESH && ctrl == cc->listbox) {
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        for (int i = 0; i < 128; i++) {
            // Tabs split a row into four columns: code 65 gives 65, (0x41), A and its class. Codes
            // 0 to 32 and 127 show a space instead, because a raw tab or line feed would break the
            // layout.
            char *row = str_printf("%d\t(0x%02X)\t%c\t%d", i, i, (i <= 32 || i == 127) ? ' ' : i,
                                   conf_get_int_int(conf, CONF_Wordness, i));
            dlg_listbox_add(ctrl, dp, row);
            mem_free(row);
        }
        dlg_update_done(ctrl, dp);
    } else if (event == EVENT_ACTION && ctrl == cc->button) {
        // The event comes from the button, so the number has to be read from cc->editbox and not
        // from ctrl.
        char *s = dlg_editbox_get(cc->editbox, dp);
        int n = config_leading_int(s);
        mem_free(s);
        // Rows are added in code order, so row i stands for character i. The list allows several
        // selected rows, and each of them gets the same class.
        for (int i = 0; i < 128; i++)
            if (dlg_listbox_issel(cc->listbox, dp, i))
                conf_set_int_int(conf, CONF_Wordness, i, n);
        // The rows hold the class as text, so the list must be refreshed to show the new numbers.
        dlg_refresh(cc->listbox, dp);
    }
}

// Links the colour list, the three edit boxes and the Modify button. Colour i occupies three
// consecutive config entries from i * 3, for red, green and blue: ANSI Red is row 8 and uses
// entries 24, 25 and 26.
void colour_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    ColourState *cs = static_cast<ColourState *>(ctrl->context.p);
    control *edits[3] = {cs->redit, cs->gedit, cs->bedit};
    if (event == EVENT_REFRESH) {
        if (ctrl == cs->listbox) {
            dlg_update_start(ctrl, dp);
            dlg_listbox_clear(ctrl, dp);
            // Row numbers become config positions, so the names must be added in array order and
            // the list must not be sorted.
            for (const char *name : colour_names)
                dlg_listbox_add(ctrl, dp, name);
            dlg_update_done(ctrl, dp);
            // The refilled list has no chosen colour yet, so the boxes are emptied instead of
            // keeping the numbers of an earlier one.
            for (control *e : edits)
                dlg_editbox_set(e, dp, "");
        }
        // A refresh ends here for all the panel's controls, before the selection is read.
        return;
    }
    // The selection is read anew for each event; a negative i means no colour is chosen, and each
    // branch below has to allow for that.
    int i = dlg_listbox_index(cs->listbox, dp);
    if (event == EVENT_SELCHANGE && ctrl == cs->listbox) {
        for (int c = 0; c < 3; c++) {
            if (i >= 0)
                set_number(edits[c], dp, conf_get_int_int(conf, CONF_Colour, i * 3 + c));
            else
                dlg_editbox_set(edits[c], dp, "");
        }
    } else if (event == EVENT_VALCHANGE) {
        for (int c = 0; c < 3; c++) {
            // Only the box that changed is read. Its place in edits gives the component, so an
            // edit to the green box writes entry i * 3 + 1 alone.
            if (ctrl != edits[c] || i < 0)
                continue;
            char *s = dlg_editbox_get(ctrl, dp);
            int v = config_leading_int(s);
            mem_free(s);
            // Values are held to 0 to 255, so 300 is stored as 255. The box itself is not
            // rewritten and goes on showing what was typed.
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            conf_set_int_int(conf, CONF_Colour, i * 3 + c, v);
        }
    } else if (event == EVENT_ACTION && ctrl == cs->button) {
        // With no colour selected there is nothing to modify, so the user gets a beep and no
        // colour selector opens.
        if (i < 0) {
            dlg_beep(dp);
            return;
        }
        // This only starts the selector, with the current colour as its initial value. The chosen
        // colour is collected later, when EVENT_CALLBACK arrives for the same button.
        dlg_coloursel_start(ctrl, dp, conf_get_int_int(conf, CONF_Colour, i * 3),
                            conf_get_int_int(conf, CONF_Colour, i * 3 + 1),
                            conf_get_int_int(conf, CONF_Colour, i * 3 + 2));
    } else if (event == EVENT_CALLBACK && ctrl == cs->button) {
        int rgb[3];
        // A false result means there is no colour to take, and both the config and the boxes stay
        // as they were.
        if (i < 0 || !dlg_coloursel_results(ctrl, dp, &rgb[0], &rgb[1], &rgb[2]))
            return;
        for (int c = 0; c < 3; c++) {
            // The config and the boxes are updated together, so the numbers shown match the new
            // colour without a refresh.
            conf_set_int_int(conf, CONF_Colour, i * 3 + c, rgb[c]);
            set_number(edits[c], dp, rgb[c]);
        }
    }
}

// midsession and protocol affect only the size set; the remaining panels are built the same way
// for each call.
void config_window_panels(controlbox *b, bool midsession, int protocol)
{
    config_title(b, "Window", "Options controlling %s's window");
    const BackendInfo *be = backend_vt_from_proto(protocol);
    // The size set is left out only when a session is running and its backend declares a fixed
    // terminal size. An unknown protocol gives a null be, which counts as not fixed.
    bool fixed_size = midsession && be && (be->flags & BACKEND_FIXED_TERMINAL_SIZE);
    controlset *s;
    if (!fixed_size) {
        s = ctrl_getset(b, "Window", "size", "Set the size of the window");
        // Columns and Rows sit side by side in halves, each placed by setting column on the
        // returned control. The set must go back to one column afterwards, because ctrl_columns
        // asserts against going from one split to another.
        ctrl_columns(s, 2, 50, 50);
        conf_editbox(s, "Columns", 'm', 100, "config-winsize", CONF_TermWidth, &EDITFORMAT_INT)
            ->column = 0;
        conf_editbox(s, "Rows", 'r', 100, "config-winsize", CONF_TermHeight, &EDITFORMAT_INT)
            ->column = 1;
        ctrl_columns(s, 1, 100);
    }
    s = ctrl_getset(b, "Window", "scrollback", "Control the scrollback in the window");
    conf_editbox(s, "Lines of scrollback", 's', 50, "config-scrollback", CONF_ScrollbackLines,
                 &EDITFORMAT_INT);
    conf_checkbox(s, "Display scrollbar", 'd', "config-scrollback", CONF_ScrollBar);
    conf_checkbox(s, "Reset scrollback on keypress", 'k', "config-scrollback", CONF_ScrollOnKey);
    conf_checkbox(s, "Reset scrollback on display activity", 'p', "config-scrollback",
                  CONF_ScrollOnDisp);
    conf_checkbox(s, "Push erased text into scrollback", 'e', "config-erasetoscrollback",
                  CONF_EraseToScrollback);

    // Window/Appearance.
    config_title(b, "Window/Appearance", "Configure the appearance of %s's window");
    s = ctrl_getset(b, "Window/Appearance", "cursor", "Adjust the use of the cursor");
    // The group shortcut is 0, so each button brings its own letter.
    conf_radio(s, "Cursor appearance:", 0, 3, "config-cursor", CONF_CurType,
               {rb("Block", 0, 'l'), rb("Underline", 1, 'u'), rb("Vertical line", 2, 'v')});
    conf_checkbox(s, "Cursor blinks", 'b', "config-cursor", CONF_BlinkCur);
    s = ctrl_getset(b, "Window/Appearance", "font", "Font settings");
    ctrl_fontsel(s, "Font used in the terminal window", 'n', "config-font", conf_fontsel_handler,
                 ctrl_ctx_int(CONF_Font));
    s = ctrl_getset(b, "Window/Appearance", "mouse", "Adjust the use of the mouse pointer");
    conf_checkbox(s, "Hide mouse pointer when typing in window", 'p', "config-mouseptr",
                  CONF_HideMousePtr);
    s = ctrl_getset(b, "Window/Appearance", "border", "Adjust the window border");
    conf_editbox(s, "Gap between text and window edge:", 'e', 20, "config-winborder",
                 CONF_WindowBorder, &EDITFORMAT_INT);

    // Window/Behaviour.
    config_title(b, "Window/Behaviour", "Configure the behaviour of %s's window");
    s = ctrl_getset(b, "Window/Behaviour", "title", "Adjust the behaviour of the window title");
    conf_editbox(s, "Window title:", 't', 100, "config-title", CONF_WinTitle, &EDITFORMAT_TEXT);
    conf_checkbox(s, "Separate window and icon titles", 'i', "config-title", CONF_WinNameAlways,
                  true);
    s = ctrl_getset(b, "Window/Behaviour", "main", nullptr);
    conf_checkbox(s, "Warn before closing window", 'w', "config-warnonclose", CONF_WarnOnClose);

    // Window/Translation.
    config_title(b, "Window/Translation", "Options controlling character set translation");
    s = ctrl_getset(b, "Window/Translation", "trans", "Character set translation");
    ctrl_combobox(s, "Remote character set:", 'r', 100, "config-charset", codepage_handler,
                  ctrl_ctx_int(CONF_LineCodePage), ctrl_ctx_int(0));
    s = ctrl_getset(b, "Window/Translation", "tweaks", nullptr);
    conf_checkbox(s, "Treat CJK ambiguous characters as wide", 'w', "config-cjk-ambig-wide",
                  CONF_CJKAmbigWide);
    char *t = str_printf("Adjust how %s handles line drawing characters", appname);
    s = ctrl_getset(b, "Window/Translation", "linedraw", t);
    // ctrl_getset copies the title when it makes the set, so t can be freed straight away and used
    // again further down.
    mem_free(t);
    conf_radio(s, "Handling of line drawing characters:", 0, 1, "config-linedraw",
               CONF_FontVTMode,
               {rb("Use Unicode line drawing code points", FONT_VT_UNICODE, 'u'),
                rb("Poor man's line drawing (+, - and |)", FONT_VT_POORMAN, 'p')});
    conf_checkbox(s, "Copy and paste line drawing characters as lqqqk", 'd',
                  "config-linedrawpaste", CONF_RawCNP);
    conf_checkbox(s, "Enable VT100 line drawing even in UTF-8 mode", '8', "config-utf8linedraw",
                  CONF_UTF8linedraw);

    // Window/Selection.
    config_title(b, "Window/Selection", "Options controlling copy and paste");
    s = ctrl_getset(b, "Window/Selection", "mouse", "Control use of mouse");
    conf_checkbox(s, "Shift overrides application's use of mouse", 'p', "config-mouseshift",
                  CONF_MouseOverride);
    conf_radio(s, "Default selection mode (Alt+drag does the other one):", 0, 2,
               "config-rectselect", CONF_RectSelect,
               {rb("Normal", 0, 'n'), rb("Rectangular block", 1, 'r')}, true);
    s = ctrl_getset(b, "Window/Selection", "clipboards", "Assign copy/paste actions to clipboards");
    conf_checkbox(s, "Auto-copy selected text to system clipboard", 0,
                  "config-selection-autocopy", CONF_MouseAutocopy);
    // The three lists differ only in the config key passed as context, which tells
    // clipboard_selector_handler what to read and write.
    ctrl_droplist(s, "Mouse paste action:", 0, 60, "config-selection-clipactions",
                  clipboard_selector_handler, ctrl_ctx_int(CONF_MousePaste));
    ctrl_droplist(s, "{Ctrl,Shift} + Ins:", 0, 60, "config-selection-clipactions",
                  clipboard_selector_handler, ctrl_ctx_int(CONF_CtrlShiftIns));
    ctrl_droplist(s, "Ctrl + Shift + {C,V}:", 0, 60, "config-selection-clipactions",
                  clipboard_selector_handler, ctrl_ctx_int(CONF_CtrlShiftCV));
    s = ctrl_getset(b, "Window/Selection", "paste",
                    "Control pasting of text from clipboard to terminal");
    conf_checkbox(s, "Permit control characters in pasted text", 0, "config-paste-ctrl-char",
                  CONF_PasteControls);

    // Window/Selection/Copy.
    config_title(b, "Window/Selection/Copy", "Options controlling copying from terminal to clipboard");
    s = ctrl_getset(b, "Window/Selection/Copy", "charclass", "Classes of character that group together");
    // The state belongs to the box and is released by ctrl_free_box. The controls receive its
    // address while its fields are still being filled, so no event may be delivered until the
    // panel is complete.
    CharClassState *cc = static_cast<CharClassState *>(ctrl_box_alloc(b, sizeof(CharClassState)));
    cc->listbox = ctrl_listbox(s, "Character classes:", 'e', "config-charclasses",
                               charclass_handler, ctrl_ctx_ptr(cc));
    // Allows several rows to be selected, so that one press of Set can change a group of
    // characters.
    cc->listbox->listbox.multisel = 1;
    cc->listbox->listbox.height = 5;
    // The four widths add up to 100 and match the four tab-separated parts of a row built in
    // charclass_handler.
    config_set_tabs(cc->listbox, {15, 25, 20, 40});
    // The split comes after the list box is made, so it affects only the edit box and button below
    // it.
    ctrl_columns(s, 2, 67, 33);
    cc->editbox = ctrl_editbox(s, "Set to class", 't', 50, "config-charclasses", charclass_handler,
                               ctrl_ctx_ptr(cc), ctrl_ctx_int(0));
    cc->editbox->column = 0;
    cc->button = ctrl_pushbutton(s, "Set", 's', "config-charclasses", charclass_handler,
                                 ctrl_ctx_ptr(cc));
    cc->button->column = 1;
    ctrl_columns(s, 1, 100);

    // Window/Colours.
    config_title(b, "Window/Colours", "Options controlling use of colours");
    s = ctrl_getset(b, "Window/Colours", "general", "General options for colour usage");
    conf_checkbox(s, "Allow terminal to specify ANSI colours", 'i', "config-ansicolour",
                  CONF_ANSIColour);
    conf_checkbox(s, "Allow terminal to use xterm 256-colour mode", '2', "config-xtermcolour",
                  CONF_Xterm256Colour);
    conf_checkbox(s, "Allow terminal to use 24-bit colours", '4', "config-truecolour",
                  CONF_TrueColour);
    // These values start at 1, not 0, so they must not be taken for button positions.
    conf_radio(s, "Indicate bolded text by changing:", 'b', 3, "config-boldcolour",
               CONF_BoldAsColour, {rb("The font", 1), rb("The colour", 2), rb("Both", 3)});

    t = str_printf("Adjust the precise colours %s displays", appname);
    s = ctrl_getset(b, "Window/Colours", "adjust", t);
    mem_free(t);
    ctrl_text(s, "Select a colour from the list, and then click the Modify button to change its "
                 "appearance.",
              "config-colourcfg");
    ctrl_columns(s, 2, 67, 33);
    // As with the character classes, the box owns this state, and the handler finds the other
    // controls through it. All its control pointers must be set before events arrive.
    ColourState *cs = static_cast<ColourState *>(ctrl_box_alloc(b, sizeof(ColourState)));
    cs->listbox = ctrl_listbox(s, "Select a colour to adjust:", 'u', "config-colourcfg",
                               colour_handler, ctrl_ctx_ptr(cs));
    // The list fills the wide left column, while the RGB label, the boxes and the button are each
    // put in column 1 and stack up beside it in the order they are added.
    cs->listbox->column = 0;
    cs->listbox->listbox.height = 7;
    ctrl_text(s, "RGB value:", "config-colourcfg")->column = 1;
    cs->redit = ctrl_editbox(s, "Red", 'r', 50, "config-colourcfg", colour_handler,
                             ctrl_ctx_ptr(cs), ctrl_ctx_int(0));
    cs->redit->column = 1;
    cs->gedit = ctrl_editbox(s, "Green", 'n', 50, "config-colourcfg", colour_handler,
                             ctrl_ctx_ptr(cs), ctrl_ctx_int(0));
    cs->gedit->column = 1;
    cs->bedit = ctrl_editbox(s, "Blue", 'e', 50, "config-colourcfg", colour_handler,
                             ctrl_ctx_ptr(cs), ctrl_ctx_int(0));
    cs->bedit->column = 1;
    cs->button = ctrl_pushbutton(s, "Modify", 'm', "config-colourcfg", colour_handler,
                                 ctrl_ctx_ptr(cs));
    cs->button->column = 1;
    // Returns the set to one column, so that controls added to it later start from the full width.
    ctrl_columns(s, 1, 100);
}
