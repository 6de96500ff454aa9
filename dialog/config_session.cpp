// The Session and Session/Logging panels: the destination with its connection type, and
// session logging.
#include <cstdlib>

#include "dialog/config_internal.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

Conf *conf_of(void *data)
{
    return static_cast<Conf *>(data);
}

// The first n_ui_backends entries become radio buttons and the entries after them fill the
// drop-down list, so the table's order decides where a protocol appears. A null entry ends the
// table.
const BackendInfo *const *const ui_backends = backend_info_list;
// Sizes the radio button arrays, including the slot for "Other:", and also bounds the table index
// when the list is filled.
constexpr int PROTOCOL_LIMIT = 7;

bool is_serial(Conf *conf)
{
    return conf_get_int(conf, CONF_Protocol) == PROT_SERIAL;
}

// Stores a newly chosen protocol and brings the host and port boxes into line with it. Choosing
// the current protocol again does nothing, which makes repeated calls from the paired radio
// buttons and list harmless.
void switch_protocol(HostPortState *hp, dlgparam *dp, Conf *conf, int newproto)
{
    int oldproto = conf_get_int(conf, CONF_Protocol);
    if (newproto == oldproto)
        return;
    // Must precede the refreshes below, since host_handler and port_handler read the protocol from
    // the Conf to choose their label and setting.
    conf_set_int(conf, CONF_Protocol, newproto);
    const BackendInfo *cvt = backend_vt_from_proto(oldproto);
    const BackendInfo *nvt = backend_vt_from_proto(newproto);
    VT_ASSERT(cvt);
    VT_ASSERT(nvt);
    // The port follows the protocol only if it still holds the old default. With defaults of 22
    // and 23, a stored 22 becomes 23, but a port of 2222 typed by the user is kept.
    if (conf_get_int(conf, CONF_PortNumber) == cvt->default_port)
        conf_set_int(conf, CONF_PortNumber, nvt->default_port);
    dlg_refresh(hp->host, dp);
    dlg_refresh(hp->port, dp);
}

}  // namespace

// One edit box serves two settings: the serial line when the protocol is serial, otherwise the
// host name. Both branches ask the Conf for the protocol each time, so text typed under one
// protocol does not overwrite the other's setting.
void host_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    if (event == EVENT_REFRESH) {
        bool serial = is_serial(conf);
        dlg_label_change(ctrl, dp, serial ? "Serial line" : "Host Name (or IP address)");
        dlg_editbox_set(ctrl, dp, conf_get_str(conf, serial ? CONF_SerialLine : CONF_HostName));
    } else if (event == EVENT_VALCHANGE) {
        char *s = dlg_editbox_get(ctrl, dp);
        conf_set_str(conf, is_serial(conf) ? CONF_SerialLine : CONF_HostName, s);
        mem_free(s);
    }
}

// Works like host_handler, with the box switching between serial speed and port number.
void port_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    if (event == EVENT_REFRESH) {
        char *s;
        if (is_serial(conf)) {
            dlg_label_change(ctrl, dp, "Speed");
            s = str_printf("%d", conf_get_int(conf, CONF_SerialSpeed));
        } else {
            dlg_label_change(ctrl, dp, "Port");
            int port = conf_get_int(conf, CONF_PortNumber);
            // Port 0 appears as an empty box rather than "0". Both outcomes are heap strings, so
            // the single mem_free below fits either.
            s = port ? str_printf("%d", port) : str_dup("");
        }
        dlg_editbox_set(ctrl, dp, s);
        mem_free(s);
    } else if (event == EVENT_VALCHANGE) {
        char *s = dlg_editbox_get(ctrl, dp);
        conf_set_int(conf, is_serial(conf) ? CONF_SerialSpeed : CONF_PortNumber,
                     config_leading_int(s));
        mem_free(s);
    }
}

// Serves both the radio buttons and the drop-down list, told apart by comparing ctrl with the
// pointers in the shared HostPortState. Together they show one setting: a protocol with its own
// button is chosen there, and others through "Other:" plus the list.
void protocols_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    HostPortState *hp = static_cast<HostPortState *>(ctrl->context.p);
    if (event == EVENT_REFRESH) {
        // Filling the controls may itself raise change events. While this flag is set they are
        // dropped further down, so a refresh cannot switch the protocol.
        hp->updating = true;
        int proto = conf_get_int(conf, CONF_Protocol);
        if (ctrl == hp->protradio) {
            int button = 0;
            // The search stops at the last button even without a match, so a protocol that has no
            // button of its own selects "Other:".
            while (button < ctrl->radio.nbuttons - 1 &&
                   ctrl->radio.buttondata[button].i != proto)
                button++;
            dlg_radiobutton_set(ctrl, dp, button);
        } else if (ctrl == hp->protlist) {
            dlg_update_start(ctrl, dp);
            dlg_listbox_clear(ctrl, dp);
            int row = 0, n = 0;
            // i indexes the back end table while n counts list rows. If four back ends have
            // buttons, the entry at index 5 is row 1. A current protocol that is not in the list
            // leaves row 0 selected.
            for (int i = n_ui_backends; ui_backends[i] && i < PROTOCOL_LIMIT; i++, n++) {
                dlg_listbox_addwithid(ctrl, dp, ui_backends[i]->displayname_tc, ui_backends[i]->protocol);
                if (ui_backends[i]->protocol == proto)
                    row = n;
            }
            dlg_listbox_select(ctrl, dp, row);
            dlg_update_done(ctrl, dp);
        }
        hp->updating = false;
        return;
    }
    if (hp->updating)
        return;
    if (event == EVENT_VALCHANGE && ctrl == hp->protradio) {
        int button = dlg_radiobutton_get(ctrl, dp);
        VT_ASSERT(button >= 0 && button < ctrl->radio.nbuttons);
        int proto = static_cast<int>(ctrl->radio.buttondata[button].i);
        // -1 is the value of the "Other:" button, which names no protocol itself; the list's
        // selected row supplies it. Without a selection the protocol stays as it was.
        if (proto == -1) {
            int row = dlg_listbox_index(hp->protlist, dp);
            if (row < 0)
                return;
            proto = dlg_listbox_getid(hp->protlist, dp, row);
        }
        switch_protocol(hp, dp, conf, proto);
    } else if (event == EVENT_SELCHANGE && ctrl == hp->protlist) {
        int row = dlg_listbox_index(ctrl, dp);
        if (row < 0)
            return;
        int proto = dlg_listbox_getid(ctrl, dp, row);
        // Picking from the list also moves the radio selection to "Other:", the last button.
        // Should that raise a change event, the radio branch reads this same row and makes the
        // switch, and the call below then finds nothing to do.
        dlg_radiobutton_set(hp->protradio, dp, hp->protradio->radio.nbuttons - 1);
        switch_protocol(hp, dp, conf, proto);
    }
}

void loggingbuttons_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    if (event == EVENT_REFRESH) {
        int type = conf_get_int(conf, CONF_LogType);
        int button = 0;
        // Unlike the protocol search, this one may run past the last button, which marks a stored
        // type that no button carries. Logging is then reset to 0, "None", in the Conf as well as
        // on screen.
        while (button < ctrl->radio.nbuttons && ctrl->radio.buttondata[button].i != type)
            button++;
        if (button == ctrl->radio.nbuttons) {
            conf_set_int(conf, CONF_LogType, 0);
            button = 0;
        }
        dlg_radiobutton_set(ctrl, dp, button);
    } else if (event == EVENT_VALCHANGE) {
        int button = dlg_radiobutton_get(ctrl, dp);
        VT_ASSERT(button >= 0 && button < ctrl->radio.nbuttons);
        // The button's own data is stored rather than its index, so the saved number does not
        // depend on button order.
        conf_set_int(conf, CONF_LogType, static_cast<int>(ctrl->radio.buttondata[button].i));
    }
}

namespace {

// The connection-type buttons, one per user-visible back end, then "Other:".
void fill_protocol_buttons(control *c)
{
    // The strict upper bound keeps one array slot free for "Other:": at most six back ends plus
    // that button fill the seven slots.
    VT_ASSERT(n_ui_backends > 0 && n_ui_backends < PROTOCOL_LIMIT);
    // The control must come fresh from ctrl_radiobuttons with an empty button list; its arrays are
    // replaced here, and labels of existing buttons would be lost.
    VT_ASSERT(c->radio.nbuttons == 0);
    mem_free(c->radio.buttons);
    mem_free(c->radio.buttondata);
    mem_free(c->radio.shortcuts);
    c->radio.buttons = mem_new_array<char *>(PROTOCOL_LIMIT);
    c->radio.buttondata = mem_new_array<intorptr>(PROTOCOL_LIMIT);
    c->radio.shortcuts = mem_new_array<char>(PROTOCOL_LIMIT);
    for (int i = 0; i < n_ui_backends; i++) {
        VT_ASSERT(ui_backends[i]);
        int b = c->radio.nbuttons++;
        c->radio.buttons[b] = str_dup(ui_backends[i]->displayname_tc);
        c->radio.buttondata[b] = ctrl_ctx_int(ui_backends[i]->protocol);
        int p = ui_backends[i]->protocol;
        // 0 means no shortcut key. The letters have to stay distinct from each other and from the
        // 't' of "Other:".
        c->radio.shortcuts[b] = p == PROT_SSH ? 's' : p == PROT_SERIAL ? 'r' : p == PROT_RAW ? 'w' : 0;
    }
    // nbuttons now equals n_ui_backends, so this checks that at least one back end is left for the
    // list; otherwise "Other:" would lead to nothing.
    VT_ASSERT(ui_backends[c->radio.nbuttons]);
    int b = c->radio.nbuttons++;
    c->radio.buttons[b] = str_dup("Other:");
    c->radio.buttondata[b] = ctrl_ctx_int(-1);
    c->radio.shortcuts[b] = 't';
}

}  // namespace

void config_session_panels(controlbox *b, bool midsession, int protocol)
{
    config_title(b, "Session", "Basic options for your %s session");

    // The destination is fixed once a session runs, so this whole set, and the state its handlers
    // share, exists only before one starts.
    if (!midsession) {
        // The four controls below share this state through their contexts. It comes from the box's
        // allocator, so nothing here frees it.
        HostPortState *hp = static_cast<HostPortState *>(ctrl_box_alloc(b, sizeof(HostPortState)));
        hp->updating = false;
        controlset *s = ctrl_getset(b, "Session", "hostport",
                                    "Specify the destination you want to connect to");
        ctrl_columns(s, 2, 75, 25);
        hp->host = ctrl_editbox(s, "Host Name (or IP address)", 'n', 100, "config-hostname",
                                host_handler, ctrl_ctx_ptr(hp), ctrl_ctx_int(0));
        hp->host->column = 0;
        hp->port = ctrl_editbox(s, "Port", 'p', 100, "config-hostname", port_handler,
                                ctrl_ctx_ptr(hp), ctrl_ctx_int(0));
        hp->port->column = 1;
        ctrl_columns(s, 1, 100);
        ctrl_text(s, "Connection type:", "config-hostname");
        ctrl_columns(s, 2, 62, 38);
        hp->protradio = ctrl_radiobuttons(s, nullptr, 0, 3, "config-hostname", protocols_handler,
                                          ctrl_ctx_ptr(hp), {});
        // Fills in the buttons left empty in the call above, since their number depends on the
        // back end table.
        fill_protocol_buttons(hp->protradio);
        hp->protradio->column = 0;
        hp->protlist = ctrl_droplist(s, nullptr, 0, 100, "config-hostname", protocols_handler,
                                     ctrl_ctx_ptr(hp));
        hp->protlist->column = 1;
        hp->protlist->align_next_to = hp->protradio;
        ctrl_columns(s, 1, 100);
    }

    controlset *s = ctrl_getset(b, "Session", "otheropts", nullptr);
    conf_radio(s, "Close window on exit:", 'x', 4, "config-closeonexit", CONF_CloseOnExit,
               {rb("Always", 0), rb("Never", 1), rb("Only on clean exit", 2)});

    // Session/Logging.
    bool ssh = midsession ? protocol == PROT_SSH : backend_vt_from_proto(PROT_SSH) != nullptr;
    config_title(b, "Session/Logging", "Options controlling session logging");
    s = ctrl_getset(b, "Session/Logging", "main", nullptr);
    ctrl_radiobuttons(s, "Session logging:", 0, 2, "config-logging", loggingbuttons_handler,
                      ctrl_ctx_int(CONF_LogType),
                      {rb("None", 0, 't'), rb("Printable output", 1, 'p'),
                       rb("All session output", 2, 'l'),
                       rb(ssh ? "SSH packets" : nullptr, 3, 's'),
                       rb("SSH packets and raw data", 4, 'r')});
    ctrl_filesel(s, "Log file name:", 'f', FILTER_ALL_FILES, true, "Select session log file name",
                 "config-logfilename", conf_filesel_handler, ctrl_ctx_int(CONF_LogFileName));
    ctrl_text(s,
              "(Log file name can contain &Y, &M, &D for date, &T for time, &H for host name, "
              "and &P for port number)",
              "config-logfilename");
    // The stored values do not follow the button order: 1 overwrites, 0 appends and -1 asks.
    conf_radio(s, "What to do if the log file already exists:", 'e', 1, "config-logfileexists",
               CONF_LogFileClash,
               {rb("Always overwrite it", 1), rb("Always append to the end of it", 0),
                rb("Ask the user every time", -1)});
    conf_checkbox(s, "Flush log file frequently", 'u', "config-logflush", CONF_LogFlush);
    conf_checkbox(s, "Include header", 'i', "config-logheader", CONF_LogHeader);

    // Mid-session, ssh says whether the running session uses SSH; before one starts, it says
    // whether an SSH back end is present, as the user may still choose it.
    if (ssh) {
        s = ctrl_getset(b, "Session/Logging", "ssh", "Options specific to SSH packet logging");
        conf_checkbox(s, "Omit known password fields", 'k', "config-logssh",
                      CONF_SSHLogOmitPasswords);
        conf_checkbox(s, "Omit session data", 'd', "config-logssh", CONF_SSHLogOmitData);
    }
}
