// Helpers shared by the panel builders.
#pragma once

#include <initializer_list>

#include "dialog/config.h"
#include "utils/backend_info.h"

// The leading decimal integer of the text (0 without digits), clamped to the int range.
int config_leading_int(const char *text);
// The leading decimal number times the divisor, toward zero, clamped to the int range.
int config_scaled_value(const char *text, double divisor);

// A radio group bound to an int key (or, with boolean, to a bool key).
control *conf_radio(controlset *s, const char *label, char shortcut, int ncolumns,
                    const char *help, int key, std::initializer_list<CtrlRadioButton> buttons,
                    bool boolean = false);
// A panel title; "%s" in it is the application name.
void config_title(controlbox *b, const char *path, const char *title);
// Tab columns of a list box, as percentages.
void config_set_tabs(control *list, std::initializer_list<int> percentages);

// The SSH panels' editors of manual host keys, terminal modes and port forwardings.
void config_ssh_hostkeys_set(controlbox *b);
void config_ssh_ttymodes_set(controlbox *b);
void config_ssh_portfwd_set(controlbox *b);

inline CtrlRadioButton rb(const char *label, intptr_t value, char shortcut = 0)
{
    return {label, shortcut, ctrl_ctx_int(value)};
}
