// The settings panels of the configuration box as a portable dialog description: every panel,
// the handlers that bind controls to setting keys, and the rules for which panels exist for a
// new session and in mid-session reconfiguration.
#pragma once

#include <cstdint>

#include "dialog/dialog.h"
#include "dialog/dialog_engine.h"

struct Conf;

// Fills the box with every settings panel. For a new session (false, 0, 0); mid-session with
// the running Protocol and the back end's configuration information (0 unsettled, 1 SSH-1,
// 2 SSH-2, -1 bare ssh-connection).
void config_box_build(controlbox *b, bool midsession, int protocol, int protcfginfo);

// A checkbox context: the setting key, optionally with this bit for the negated setting.
inline constexpr intptr_t CHECKBOX_INVERT = 0x40000000;

// The second context of an edit box bound by conf_editbox_handler.
enum : int { EDIT_TEXT = 0, EDIT_INT = 1, EDIT_SCALED = 2 };
struct EditFormat {
    int kind;
    double divisor;
};
extern const EditFormat EDITFORMAT_TEXT, EDITFORMAT_INT;
extern const EditFormat EDITFORMAT_SCALED_MS;        // milliseconds shown as seconds
extern const EditFormat EDITFORMAT_SCALED_HALFBITS;  // half-bits shown as bits

// Setting-bound handlers; the context is the setting key.
void conf_checkbox_handler(control *ctrl, dlgparam *dp, void *data, int event);
void conf_radiobutton_handler(control *ctrl, dlgparam *dp, void *data, int event);
void conf_radiobutton_bool_handler(control *ctrl, dlgparam *dp, void *data, int event);
void conf_editbox_handler(control *ctrl, dlgparam *dp, void *data, int event);
void conf_filesel_handler(control *ctrl, dlgparam *dp, void *data, int event);
void conf_fontsel_handler(control *ctrl, dlgparam *dp, void *data, int event);

// Constructors of setting-bound controls (what every panel table row is made of).
control *conf_checkbox(controlset *s, const char *label, char shortcut, const char *help,
                       int key, bool invert = false);
control *conf_editbox(controlset *s, const char *label, char shortcut, int percent,
                      const char *help, int key, const EditFormat *fmt);

// The services of the platform the panels use; any may be null.
struct ConfigPlatform {
    // The printer enumeration: a handle (null: none) and the number of printers.
    void *(*printer_start_enum)(int *count);
    const char *(*printer_enum_get_name)(void *e, int index);
    void (*printer_finish_enum)(void *e);
    // Runs the trusted-CA box modally over the dialog.
    void (*run_host_ca_box)(dlgparam *dp);
};
void config_set_platform(const ConfigPlatform *platform);
const ConfigPlatform *config_platform();

// Panel builders (called by config_box_build in this order).
void config_session_panels(controlbox *b, bool midsession, int protocol);
void config_terminal_panels(controlbox *b);
void config_window_panels(controlbox *b, bool midsession, int protocol);
void config_connection_panels(controlbox *b, bool midsession);
void config_ssh_panels(controlbox *b, bool midsession, int protocol, int protcfginfo);
void config_protocol_panels(controlbox *b, bool midsession, int protocol);

// Special handlers.
void host_handler(control *ctrl, dlgparam *dp, void *data, int event);
void port_handler(control *ctrl, dlgparam *dp, void *data, int event);
void protocols_handler(control *ctrl, dlgparam *dp, void *data, int event);
void loggingbuttons_handler(control *ctrl, dlgparam *dp, void *data, int event);
void printerbox_handler(control *ctrl, dlgparam *dp, void *data, int event);
void numeric_keypad_handler(control *ctrl, dlgparam *dp, void *data, int event);
void codepage_handler(control *ctrl, dlgparam *dp, void *data, int event);
void clipboard_selector_handler(control *ctrl, dlgparam *dp, void *data, int event);
void charclass_handler(control *ctrl, dlgparam *dp, void *data, int event);
void colour_handler(control *ctrl, dlgparam *dp, void *data, int event);
void environ_handler(control *ctrl, dlgparam *dp, void *data, int event);
void proxy_type_handler(control *ctrl, dlgparam *dp, void *data, int event);
void serial_parity_handler(control *ctrl, dlgparam *dp, void *data, int event);
void serial_flow_handler(control *ctrl, dlgparam *dp, void *data, int event);
void kexlist_handler(control *ctrl, dlgparam *dp, void *data, int event);
void hklist_handler(control *ctrl, dlgparam *dp, void *data, int event);
void cipherlist_handler(control *ctrl, dlgparam *dp, void *data, int event);
void gsslist_handler(control *ctrl, dlgparam *dp, void *data, int event);
void privkey_handler(control *ctrl, dlgparam *dp, void *data, int event);
void manual_hostkey_handler(control *ctrl, dlgparam *dp, void *data, int event);
void host_ca_button_handler(control *ctrl, dlgparam *dp, void *data, int event);
void ttymodes_handler(control *ctrl, dlgparam *dp, void *data, int event);
void portfwd_handler(control *ctrl, dlgparam *dp, void *data, int event);
void sshbug_handler(control *ctrl, dlgparam *dp, void *data, int event);
void sshbug_handler_manual_only(control *ctrl, dlgparam *dp, void *data, int event);

// Per-dialog records of the handlers that span several controls (allocated in the box).
struct HostPortState {
    control *host, *port, *protradio, *protlist;
    bool updating;
};
struct CharClassState {
    control *listbox, *editbox, *button;
};
struct ColourState {
    control *listbox, *redit, *gedit, *bedit, *button;
};
struct EnvironmentState {
    control *varbox, *valbox, *addbutton, *rembutton, *listbox;
};
struct ManualHostKeyState {
    control *addbutton, *rembutton, *listbox, *keybox;
};
struct TtyModesState {
    control *valradio, *valbox, *setbutton, *listbox;
};
struct PortFwdState {
    control *addbutton, *rembutton, *listbox, *sourcebox, *destbox, *commentbox, *direction,
        *addressfamily;
};

// The number of GSSAPI libraries offered.
extern const int ngsslibs;

// The colour names of the palette, index 0 to 21.
extern const char *const colour_names[22];

// The trusted host-CA box's one panel "Main" and its button bar.
struct CAConfigState;
void ca_config_box_build(controlbox *b);
