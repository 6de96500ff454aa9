// The configuration box's settings panels: the setting-bound handlers, the edit formats and
// the order in which the panels are built.
#include "dialog/config.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dialog/config_internal.h"
#include "utils/appname.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

// The divisor is read only for EDIT_SCALED; the 1.0 in the text and integer formats has no effect.
const EditFormat EDITFORMAT_TEXT = {EDIT_TEXT, 1.0};
const EditFormat EDITFORMAT_INT = {EDIT_INT, 1.0};
const EditFormat EDITFORMAT_SCALED_MS = {EDIT_SCALED, 1000.0};
const EditFormat EDITFORMAT_SCALED_HALFBITS = {EDIT_SCALED, 2.0};

namespace {

// Stands in when no platform is set, so the platform pointer is never null and callers need to
// test only the single service they want.
const ConfigPlatform no_platform = {nullptr, nullptr, nullptr, nullptr};
const ConfigPlatform *platform = &no_platform;

Conf *conf_of(void *data)
{
    return static_cast<Conf *>(data);
}

// Strips the flag that conf_checkbox may have packed in with the key: 0x40000005 gives key 5.
// Setting keys must therefore stay clear of that bit.
int key_of(control *ctrl)
{
    return static_cast<int>(ctrl->context.i & ~CHECKBOX_INVERT);
}

// Limits the value before the cast, because converting a double outside the range of int is
// undefined behaviour.
int clamp_to_int(double v)
{
    // NaN fails both range comparisons below and would reach the cast; strtod does accept the text
    // "nan".
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(v);  // toward zero
}

// The index of the button whose value equals val, or -1.
int radio_find(control *ctrl, intptr_t val)
{
    // If two buttons carry the same value, the first one is found.
    for (int i = 0; i < ctrl->radio.nbuttons; i++)
        if (ctrl->radio.buttondata[i].i == val)
            return i;
    return -1;
}

// For change events only, when a button must be selected. The callers index buttondata with the
// result, so -1 must not get through.
int radio_selected(control *ctrl, dlgparam *dp)
{
    int button = dlg_radiobutton_get(ctrl, dp);
    VT_ASSERT(button >= 0 && button < ctrl->radio.nbuttons);
    return button;
}

}  // namespace

// Reads the number at the start of the text and ignores the rest: "12abc" gives 12, while empty or
// non-numeric text gives 0. Numbers too large for an int end at its limits, also where long is
// wider than int.
int config_leading_int(const char *text)
{
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Inverse of the scaled display in conf_editbox_handler. Fractions of the stored unit are cut off:
// "1.7" with divisor 2 is 3.4 and becomes 3, which shows as 1.5 at the next refresh. Text without
// a number gives 0.
int config_scaled_value(const char *text, double divisor)
{
    return clamp_to_int(std::strtod(text, nullptr) * divisor);
}

// Keeps the pointer, not a copy, so the record must outlive its use by the panels. Null goes back
// to the empty set of services.
void config_set_platform(const ConfigPlatform *p)
{
    platform = p ? p : &no_platform;
}

const ConfigPlatform *config_platform()
{
    return platform;
}

void conf_checkbox_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    int key = key_of(ctrl);
    bool invert = (ctrl->context.i & CHECKBOX_INVERT) != 0;
    // Comparing with invert flips the value only for negated settings, and does so in both
    // directions: a stored true shows as unticked, and an unticked box stores true.
    if (event == EVENT_REFRESH)
        dlg_checkbox_set(ctrl, dp, conf_get_bool(conf, key) != invert);
    else if (event == EVENT_VALCHANGE)
        conf_set_bool(conf, key, dlg_checkbox_get(ctrl, dp) != invert);
}

// A stored value that matches no button (X11AuthType 0 from a profile, a bell or line-drawing
// mode whose buttons only the Windows additions provide) shows no button selected and stays
// as it is until the user picks one.
void conf_radiobutton_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    int key = key_of(ctrl);
    if (event == EVENT_REFRESH) {
        dlg_radiobutton_set(ctrl, dp, radio_find(ctrl, conf_get_int(conf, key)));
    } else if (event == EVENT_VALCHANGE) {
        int button = radio_selected(ctrl, dp);
        conf_set_int(conf, key, static_cast<int>(ctrl->radio.buttondata[button].i));
    }
}

void conf_radiobutton_bool_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    int key = key_of(ctrl);
    if (event == EVENT_REFRESH) {
        // Refresh looks for exactly 1 or 0, while a change treats any nonzero button value as
        // true. The button for true must therefore carry 1, or it would not show as selected after
        // a refresh.
        dlg_radiobutton_set(ctrl, dp, radio_find(ctrl, conf_get_bool(conf, key) ? 1 : 0));
    } else if (event == EVENT_VALCHANGE) {
        int button = radio_selected(ctrl, dp);
        conf_set_bool(conf, key, ctrl->radio.buttondata[button].i != 0);
    }
}

void conf_editbox_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    int key = key_of(ctrl);
    // The format picks both the accessor type and the conversion, so it must match the type of the
    // setting: string for EDIT_TEXT, int for the other two.
    const EditFormat *fmt = static_cast<const EditFormat *>(ctrl->context2.p);
    VT_ASSERT(fmt);
    if (event == EVENT_REFRESH) {
        if (fmt->kind == EDIT_TEXT) {
            bool utf8 = false;
            // The setting reports which encoding its string is in, and the matching setter is used
            // so that the text is not misread.
            const char *s = conf_get_str_ambi(conf, key, &utf8);
            if (utf8)
                dlg_editbox_set_utf8(ctrl, dp, s);
            else
                dlg_editbox_set(ctrl, dp, s);
        } else {
            int v = conf_get_int(conf, key);
            // %g leaves out trailing zeros, so 2000 with divisor 1000 shows as 2 and 1500 as 1.5.
            char *s = fmt->kind == EDIT_INT ? str_printf("%d", v)
                                            : str_printf("%g", v / fmt->divisor);
            dlg_editbox_set(ctrl, dp, s);
            mem_free(s);
        }
    } else if (event == EVENT_VALCHANGE) {
        if (fmt->kind == EDIT_TEXT) {
            char *s = dlg_editbox_get_utf8(ctrl, dp);
            // UTF-8 is tried first. If the setting refuses it, the text is fetched again through
            // the plain getter and stored that way. The first copy has to be wiped and freed
            // before s is reused.
            if (!conf_try_set_utf8(conf, key, s)) {
                str_wipe_free(s);
                s = dlg_editbox_get(ctrl, dp);
                conf_set_str(conf, key, s);
            }
            str_wipe_free(s);  // password fields among them
        } else {
            char *s = dlg_editbox_get(ctrl, dp);
            // Every input is stored as some number, without an error to the user; an emptied box
            // stores 0.
            conf_set_int(conf, key, fmt->kind == EDIT_INT ? config_leading_int(s)
                                                          : config_scaled_value(s, fmt->divisor));
            mem_free(s);
        }
    }
}

void conf_filesel_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    int key = key_of(ctrl);
    if (event == EVENT_REFRESH) {
        dlg_filesel_set(ctrl, dp, conf_get_filename(conf, key));
    } else if (event == EVENT_VALCHANGE) {
        // The object fetched from the control belongs to this handler, which frees it once it is
        // stored; the font handler below does the same.
        Filename *fn = dlg_filesel_get(ctrl, dp);
        conf_set_filename(conf, key, fn);
        filename_free(fn);
    }
}

void conf_fontsel_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    int key = key_of(ctrl);
    if (event == EVENT_REFRESH) {
        dlg_fontsel_set(ctrl, dp, conf_get_font(conf, key));
    } else if (event == EVENT_VALCHANGE) {
        FontSetting *fs = dlg_fontsel_get(ctrl, dp);
        conf_set_font(conf, key, fs);
        font_free(fs);
    }
}

// Packs the key and the negation flag into the one integer context, from which
// conf_checkbox_handler separates them again.
control *conf_checkbox(controlset *s, const char *label, char shortcut, const char *help, int key,
                       bool invert)
{
    return ctrl_checkbox(s, label, shortcut, help, conf_checkbox_handler,
                         ctrl_ctx_int(key | (invert ? CHECKBOX_INVERT : 0)));
}

// The format is passed on as a pointer, so it must live as long as the control, as the EDITFORMAT
// constants do. It may not be null, which the handler asserts. The cast only suits the non-const
// context slot; the handler reads it as const again.
control *conf_editbox(controlset *s, const char *label, char shortcut, int percent,
                      const char *help, int key, const EditFormat *fmt)
{
    return ctrl_editbox(s, label, shortcut, percent, help, conf_editbox_handler, ctrl_ctx_int(key),
                        ctrl_ctx_ptr(const_cast<EditFormat *>(fmt)));
}

// Set boolean for a key that is stored as a bool; the choice of handler decides which typed
// accessors are used on the setting.
control *conf_radio(controlset *s, const char *label, char shortcut, int ncolumns,
                    const char *help, int key, std::initializer_list<CtrlRadioButton> buttons,
                    bool boolean)
{
    return ctrl_radiobuttons(s, label, shortcut, ncolumns, help,
                             boolean ? conf_radiobutton_bool_handler : conf_radiobutton_handler,
                             ctrl_ctx_int(key), buttons);
}

// The title is a printf format that receives the application name, so a literal percent sign in it
// must be doubled.
void config_title(controlbox *b, const char *path, const char *title)
{
    char *t = str_printf(title, appname);
    ctrl_add_title(b, path, t);
    mem_free(t);
}

// Keeps ncols equal to the length of the new array: {30, 70} gives two columns with 30 and 70.
void config_set_tabs(control *list, std::initializer_list<int> percentages)
{
    list->listbox.ncols = static_cast<int>(percentages.size());
    list->listbox.percentages = mem_new_array<int>(percentages.size());
    int i = 0;
    for (int p : percentages)
        list->listbox.percentages[i++] = p;
}

// Only the SSH panels receive protcfginfo, and the terminal panels get no session details, so they
// cannot differ between a new and a running session.
void config_box_build(controlbox *b, bool midsession, int protocol, int protcfginfo)
{
    config_session_panels(b, midsession, protocol);
    config_terminal_panels(b);
    config_window_panels(b, midsession, protocol);
    config_connection_panels(b, midsession);
    config_ssh_panels(b, midsession, protocol, protcfginfo);
    config_protocol_panels(b, midsession, protocol);
}
