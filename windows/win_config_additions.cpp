// What only the Windows program adds to the configuration box: the About, Help and Associate
// buttons with the build information, Windows-only settings, extra buttons of two radio
// groups, and the moves that put the profile set into the left column.
#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "dialog/config.h"
#include "dialog/config_internal.h"
#include "proxy/backend.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/win_assoc.h"
#include "windows/win_frontend.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

namespace {

constexpr const char PROGRAM_VERSION[] = "1.0";
constexpr const char BASE_VERSION[] = "2026.1";

// Searches the sets already in the box and adds none itself. Several sets can share a path, so the
// search resumes from the last index, beginning with -1, until the boxname matches or
// ctrl_find_set returns a negative number. Sets without a boxname are passed over, and null means
// no match.
controlset *find_set(controlbox *b, const char *path, const char *name)
{
    for (int i = ctrl_find_set(b, path, -1); i >= 0; i = ctrl_find_set(b, path, i)) {
        controlset *s = b->ctrlsets[i];
        if (s->boxname && !std::strcmp(s->boxname, name))
            return s;
    }
    return nullptr;
}

// Compares addresses, not paths or names. An index holds only until the array is rearranged, so
// the moves at the end of win_config_box_additions ask for theirs afresh. -1 means that the set is
// not in the box.
int set_index(controlbox *b, controlset *s)
{
    for (size_t i = 0; i < b->nctrlsets; i++)
        if (b->ctrlsets[i] == s)
            return static_cast<int>(i);
    return -1;
}

// Returns the first match or null. The type is tested along with the number because controls of
// other kinds carry an integer context too, such as the 0 given to the plain buttons below.
control *find_bound(controlset *s, int type, int key)
{
    for (size_t i = 0; i < s->ncontrols; i++) {
        control *c = s->ctrls[i];
        if (c->type == type && c->context.i == key)
            return c;
    }
    return nullptr;
}

// Moves the control at index from to index to within the set.
void move_control(controlset *s, size_t from, size_t to)
{
    // The control is held aside while its neighbours fill the gap, so no pointer is lost or
    // doubled. Moving from 5 to 2 shifts entries 4, 3 and 2 up one place, in that order, and then
    // fills 2; moving from 2 to 5 shifts 3, 4 and 5 down. Both indices must be below ncontrols.
    control *c = s->ctrls[from];
    if (from < to) {
        for (size_t i = from; i < to; i++)
            s->ctrls[i] = s->ctrls[i + 1];
    } else {
        for (size_t i = from; i > to; i--)
            s->ctrls[i] = s->ctrls[i - 1];
    }
    s->ctrls[to] = c;
}

// Callers use the result directly as a position in the array, so a control that is not found ends
// in consistency_stop instead of a special value they would have to test.
size_t index_of(controlset *s, control *c)
{
    for (size_t i = 0; i < s->ncontrols; i++)
        if (s->ctrls[i] == c)
            return i;
    consistency_stop("control not in its set");
}

// Appends buttons to a radio group bound by conf_radiobutton_handler.
void radio_append(control *c, std::initializer_list<CtrlRadioButton> more)
{
    // The meaning of a button's data depends on the handler of its group, so values are added only
    // to groups that conf_radiobutton_handler runs.
    if (c->handler != conf_radiobutton_handler)
        consistency_stop("c->handler == conf_radiobutton_handler");
    // Labels, data and shortcuts are parallel arrays indexed by button and must grow together. A
    // group of 3 buttons that gains 2 gets arrays of 5: entries 0 to 2 are carried over, 3 and 4
    // are new.
    int old = c->radio.nbuttons, n = old + static_cast<int>(more.size());
    char **buttons = mem_new_array<char *>(static_cast<size_t>(n));
    intorptr *data = mem_new_array<intorptr>(static_cast<size_t>(n));
    char *shortcuts = mem_new_array<char>(static_cast<size_t>(n));
    for (int i = 0; i < old; i++) {
        // Only the pointer is copied, so the old label passes to the new array.
        buttons[i] = c->radio.buttons[i];
        data[i] = c->radio.buttondata[i];
        // A group without shortcuts has a null array. Its old buttons get 0, so that the added
        // ones can still bring a shortcut.
        shortcuts[i] = c->radio.shortcuts ? c->radio.shortcuts[i] : 0;
    }
    int i = old;
    for (const CtrlRadioButton &b : more) {
        buttons[i] = str_dup(b.label);
        data[i] = b.value;
        shortcuts[i] = b.shortcut;
        i++;
    }
    // The arrays themselves go, but not the old labels, which the new array now refers to.
    mem_free(c->radio.buttons);
    mem_free(c->radio.buttondata);
    mem_free(c->radio.shortcuts);
    c->radio.buttons = buttons;
    c->radio.buttondata = data;
    c->radio.shortcuts = shortcuts;
    c->radio.nbuttons = n;
}

HWND box_window(dlgparam *dp)
{
    return windlg_hwnd(dp);
}

}  // namespace

void about_button_handler(control *, dlgparam *dp, void *, int event)
{
    if (event == EVENT_ACTION)
        about_box_from_config(box_window(dp));
}

// A refresh greys the button when there is no help. The click asks again instead of relying on
// what the last refresh found.
void help_button_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    if (event == EVENT_REFRESH)
        dlg_control_enable(ctrl, dp, frontend_help_available());
    else if (event == EVENT_ACTION && frontend_help_available())
        help_contents(box_window(dp));
}

void associate_button_handler(control *, dlgparam *dp, void *, int event)
{
    if (event != EVENT_ACTION)
        return;
    bool tunnel, key;
    char *err = register_file_associations(&tunnel, &key);
    // An error can come back although some of the types were registered. The flags are then left
    // unused, and the user sees the error text alone, which has to be freed here.
    if (err) {
        dlg_error_msg(dp, err);
        mem_free(err);
        return;
    }
    char *text = file_association_info_text(tunnel, key);
    char *caption = str_printf("%s file association", appname);
    message_box(box_window(dp), text, caption, MB_OK | MB_ICONINFORMATION, false, 0);
    mem_free(caption);
    mem_free(text);
}

// The checkbox states the opposite of the stored flag, hence the negation in both directions: a
// fixed-pitch flag of true shows an empty box, and ticking the box stores false. The flag is kept
// with the dialog and not in a CONF_ setting.
void variable_pitch_handler(control *ctrl, dlgparam *dp, void *, int event)
{
    if (event == EVENT_REFRESH)
        dlg_checkbox_set(ctrl, dp, !dlg_get_fixed_pitch_flag(dp));
    else if (event == EVENT_VALCHANGE)
        dlg_set_fixed_pitch_flag(dp, !dlg_checkbox_get(ctrl, dp));
}

// Expects a box that already holds the general settings, since several steps extend or move
// controls found there and do nothing when the search fails. With midsession set, the buttons, the
// proxy and X authority steps and the profile column are left out. Steps 16 and 17 reorder the
// array of sets and so follow the steps that add to it.
void win_config_box_additions(controlbox *b, dlgparam *, bool, bool midsession, int protocol)
{
    controlset *s;
    control *c;

    // 1. The About, Help and Associate buttons with the build information.
    if (!midsession) {
        s = ctrl_getset(b, "", "", "");
        c = ctrl_pushbutton(s, "About", 'a', nullptr, about_button_handler, ctrl_ctx_int(0));
        c->column = 0;
        s = ctrl_getset(b, "Session", "buildinfo", appname);
        // The precision in %.7s limits the commit to its first seven characters; a shorter text is
        // shown whole.
        char *text = str_printf("Version %s, based on Vantu %s.  Sessions are stored in %s "
                                "profile files, all other settings in vantulr.ini next to the "
                                "program.  Source commit %.7s.",
                                PROGRAM_VERSION, BASE_VERSION, ".vantu", build_source_commit());
        ctrl_text(s, text, nullptr);
        mem_free(text);
        // The three widths are percentages and add up to 100. Help takes column 0 and the
        // association button column 1, while column 2 stays empty. The later call with a single
        // width of 100 ends the split for whatever follows in this set.
        ctrl_columns(s, 3, 33, 34, 33);
        c = ctrl_pushbutton(s, "Help", 'h', nullptr, help_button_handler, ctrl_ctx_int(0));
        c->column = 0;
        c = ctrl_pushbutton(s, "Associate extension", 'i', nullptr, associate_button_handler,
                            ctrl_ctx_int(0));
        c->column = 1;
        ctrl_columns(s, 1, 100);
    }

    // 2. Scrollbar in full screen, right after the scrollbar checkbox.
    s = ctrl_getset(b, "Window", "scrollback", "Control the scrollback in the window");
    c = conf_checkbox(s, "Display scrollbar in full screen mode", 'i', "config-scrollback",
                      CONF_ScrollBarFullScreen);
    // Both indices are worked out before anything moves. With the scrollbar checkbox at 0 and the
    // new one at 4, the call moves 4 to 1, and the controls between them slip down one place.
    // Without the scrollbar checkbox the new one stays where it was added.
    if (control *sb = find_bound(s, CTRL_CHECKBOX, CONF_ScrollBar))
        move_control(s, index_of(s, c), index_of(s, sb) + 1);

    // 3. Extra keyboard features.
    s = ctrl_getset(b, "Terminal/Keyboard", "features", "Enable extra keyboard features:");
    conf_checkbox(s, "AltGr acts as Compose key", 't', "config-compose", CONF_ComposeKey);
    conf_checkbox(s, "Control-Alt is different from AltGr", 'd', "config-ctrlalt",
                  CONF_CtrlAltKeys);

    // 4. Bell sounds and taskbar indication.
    s = ctrl_getset(b, "Terminal/Bell", "style", "Set the style of bell");
    // The second argument of rb is the value kept in CONF_Beep, while the order in the list is the
    // order of the buttons. That is why 4 can stand before 3.
    if ((c = find_bound(s, CTRL_RADIO, CONF_Beep)) != nullptr)
        radio_append(c, {rb("Beep using the PC speaker", 4), rb("Play a custom sound file", 3)});
    ctrl_filesel(s, "Custom sound file to play as a bell:", 0, FILTER_SOUND_FILES, false,
                 "Select bell sound file", "config-bellstyle", conf_filesel_handler,
                 ctrl_ctx_int(CONF_BellWaveFile));
    conf_radio(s, "Taskbar/caption indication on bell:", 'i', 3, "config-belltaskbar",
               CONF_BeepInd, {rb("Disabled", 0), rb("Flashing", 1), rb("Steady", 2)});

    // 5, 6. Border and fonts.
    s = ctrl_getset(b, "Window/Appearance", "border", "Adjust the window border");
    conf_checkbox(s, "Sunken-edge border (slightly thicker)", 's', "config-winborder",
                  CONF_SunkenEdge);
    s = ctrl_getset(b, "Window/Appearance", "font", "Font settings");
    ctrl_checkbox(s, "Allow selection of variable-pitch fonts", 0, "config-font",
                  variable_pitch_handler, ctrl_ctx_int(0));
    conf_radio(s, "Font quality:", 'q', 2, "config-font", CONF_FontQuality,
               {rb("Antialiased", 1), rb("Non-Antialiased", 2), rb("ClearType", 3),
                rb("Default", 0)});

    // 7, 8, 9. Translation.
    s = ctrl_getset(b, "Window/Translation", "tweaks", nullptr);
    conf_checkbox(s, "Caps Lock acts as Cyrillic switch", 's', "config-cyr", CONF_CapsLockCyr);
    s = ctrl_getset(b, "Window/Translation", "trans", "Character set translation");
    ctrl_text(s,
              "(Codepages supported by Windows but not listed here, such as CP866 on many "
              "systems, can be entered manually)",
              "config-charset");
    s = ctrl_getset(b, "Window/Translation", "linedraw", nullptr);
    // These buttons join the existing group instead of forming a second one, so one choice among
    // old and new sets CONF_FontVTMode.
    if ((c = find_bound(s, CTRL_RADIO, CONF_FontVTMode)) != nullptr)
        radio_append(c, {rb("Font has XWindows encoding", 0, 'x'),
                         rb("Use font in both ANSI and OEM modes", 1, 'b'),
                         rb("Use font in OEM mode only", 2, 'e')});

    // 10, 11. Copy format and mouse buttons.
    s = ctrl_getset(b, "Window/Selection/Copy", "format", "Formatting of copied characters");
    conf_checkbox(s, "Copy to clipboard in RTF as well as plain text", 'f', "config-rtfcopy",
                  CONF_PasteRTF);
    s = ctrl_getset(b, "Window/Selection", "mouse", "Control use of mouse");
    c = conf_radio(s, "Action of mouse buttons:", 'm', 1, "config-mouse", CONF_MouseIsXterm,
                   {rb("Windows (Middle extends, Right brings up menu)", 2),
                    rb("Compromise (Middle extends, Right pastes)", 0),
                    rb("xterm (Right extends, Middle pastes)", 1)});
    // Brings the group to the top of its set: from index 3, say, the controls at 0 to 2 each move
    // down one place.
    move_control(s, index_of(s, c), 0);

    // 12. Palettes.
    s = ctrl_getset(b, "Window/Colours", "general", "General options for colour usage");
    conf_checkbox(s, "Attempt to use logical palettes", 'l', "config-logpalette",
                  CONF_TryPalette);
    conf_checkbox(s, "Use system colours", 's', "config-syscolour", CONF_UseSystemColours);

    // 13. Resizing, where the window size can change.
    const BackendInfo *be = backend_vt_from_proto(protocol);
    // The group is left out only when a session is running and its backend is known to have a
    // fixed terminal size. A box for a new session gets it whatever the protocol, and so does a
    // running session whose protocol has no backend here, because be is then null.
    if (!(midsession && be && (be->flags & BACKEND_FIXED_TERMINAL_SIZE))) {
        s = ctrl_getset(b, "Window", "size", "Set the size of the window");
        // The numbers are the values stored in CONF_LockSize and do not follow the order on
        // screen. Buttons may change places freely, but each label must keep its number.
        conf_radio(s, "When window is resized:", 'z', 1, "config-winsizelock", CONF_LockSize,
                   {rb("Change the number of rows and columns", 0),
                    rb("Change the size of the font", 2),
                    rb("Change font size only when maximised", 3),
                    rb("Forbid resizing completely", 1)});
    }

    // 14. Window behaviour.
    s = ctrl_getset(b, "Window/Behaviour", "main", nullptr);
    conf_checkbox(s, "Window closes on ALT-F4", '4', "config-altf4", CONF_AltF4);
    conf_checkbox(s, "System menu appears on ALT-Space", 'y', "config-altspace", CONF_AltSpace);
    conf_checkbox(s, "System menu appears on ALT alone", 'l', "config-altonly", CONF_AltOnly);
    conf_checkbox(s, "Ensure window is always on top", 'e', "config-alwaysontop",
                  CONF_AlwaysOnTop);
    conf_checkbox(s, "Full screen on Alt-Enter", 'f', "config-fullscreen",
                  CONF_FullScreenOnAltEnter);

    // 15. The local proxy command and the X authority file.
    if (!midsession) {
        if ((s = find_set(b, "Connection/Proxy", "basics")) != nullptr) {
            for (size_t i = 0; i < s->ncontrols; i++) {
                // The control is recognised by its handler, since its label or position could
                // change. Setting the lowest bit keeps the others, so 0 becomes 1 and a value that
                // has the bit already is unchanged. Only the first such control is touched.
                if (s->ctrls[i]->handler == proxy_type_handler) {
                    s->ctrls[i]->context.i |= 1;
                    break;
                }
            }
        }
        // Needs both an SSH backend in this program and the X11 set in the box; s is assigned only
        // if the first test passes.
        if (backend_vt_from_proto(PROT_SSH) && (s = find_set(b, "Connection/SSH/X11", "x11")))
            ctrl_filesel(s, "X authority file for local display", 't', FILTER_ALL_FILES, false,
                         "Select X authority file", "config-ssh-xauthority",
                         conf_filesel_handler, ctrl_ctx_int(CONF_X11AuthFile));
    }

    // 16. The profile set becomes the left column of the new-session box.
    if (!midsession) {
        if (controlset *ss = find_set(b, "Session", "savedsessions")) {
            int i = set_index(b, ss);
            // Takes the set out of its place and puts it at the end, leaving the count as it is.
            // With 10 sets and the profiles at 3, sets 4 to 9 move to 3 to 8 and the profiles land
            // at 9. The remaining sets keep their order.
            for (size_t j = static_cast<size_t>(i); j + 1 < b->nctrlsets; j++)
                b->ctrlsets[j] = b->ctrlsets[j + 1];
            b->ctrlsets[b->nctrlsets - 1] = ss;
            // The set owns its path, so the old text is freed before a new copy replaces it. From
            // here on a search under "Session" no longer finds this set.
            mem_free(ss->pathname);
            ss->pathname = str_dup("@Profiles");
        }
    }

    // 17. The build information goes where the other options stood.
    controlset *bi = find_set(b, "Session", "buildinfo");
    controlset *oo = find_set(b, "Session", "otheropts");
    if (bi && oo) {
        int ib = set_index(b, bi), io = set_index(b, oo);
        // The set is only ever moved towards the front. With the build information at 6 and the
        // other options at 3, sets 3 to 5 move to 4 to 6 and the build information takes 3,
        // directly before the other options. If it already stands earlier, nothing changes.
        if (ib > io) {
            for (int i = ib; i > io; i--)
                b->ctrlsets[i] = b->ctrlsets[i - 1];
            b->ctrlsets[io] = bi;
        }
    }
}
