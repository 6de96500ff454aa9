// The Connection, Connection/Data and Connection/Proxy panels, with the environment-variable
// list and the proxy-type list.
#include <iterator>

#include "dialog/config_internal.h"
#include "settings/storage_platform.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

Conf *conf_of(void *data)
{
    return static_cast<Conf *>(data);
}

struct ProxyRow {
    const char *label;
    int id;
};
// The ids, not the row positions, are what CONF_ProxyMethod holds: "SOCKS 5" is shown in row 1 but
// carries 2, and "SOCKS 4" is in row 2 with 1. The rows can be reordered freely as long as each
// label keeps its id. Ids 4 and 5 are added by proxy_type_handler after these rows.
const ProxyRow proxy_rows_before_local[] = {
    {"None", 0},
    {"SOCKS 5", 2},
    {"SOCKS 4", 1},
    {"HTTP CONNECT", 3},
    {"SSH to proxy and use port forwarding", 6},
    {"SSH to proxy and execute a command", 7},
    {"SSH to proxy and invoke a subsystem", 8},
};

}  // namespace

// Serves the five controls of the environment editor, which share one EnvironmentState as context
// and are told apart by comparing ctrl with its fields. The conf is the only store of the
// variables: Add and Remove change it and then refresh the list box, which redraws itself from it.
// The two edit boxes are scratch input, so their own events match no branch here.
void environ_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    EnvironmentState *es = static_cast<EnvironmentState *>(ctrl->context.p);
    if (event == EVENT_REFRESH) {
        if (ctrl != es->listbox)
            return;
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        const char *key = nullptr;
        // A null key starts the walk, and each returned key is handed back to find its successor
        // until a null value ends it. Rows therefore stand in the conf's own key order, which
        // Remove relies on.
        for (const char *val = conf_get_str_next_subkey(conf, CONF_Environment, nullptr, &key);
             val; val = conf_get_str_next_subkey(conf, CONF_Environment, key, &key)) {
            // The tab splits the row into the columns that config_set_tabs gives this list box.
            char *row = str_printf("%s\t%s", key, val);
            dlg_listbox_add(ctrl, dp, row);
            mem_free(row);
        }
        dlg_update_done(ctrl, dp);
    } else if (event == EVENT_ACTION && ctrl == es->addbutton) {
        char *var = dlg_editbox_get(es->varbox, dp);
        char *val = dlg_editbox_get(es->valbox, dp);
        // Both parts are required. On a beep the boxes keep their text, so the user can complete
        // the entry.
        if (!*var || !*val) {
            dlg_beep(dp);
        } else {
            conf_set_str_str(conf, CONF_Environment, var, val);
            dlg_editbox_set(es->varbox, dp, "");
            dlg_editbox_set(es->valbox, dp, "");
            dlg_refresh(es->listbox, dp);
        }
        mem_free(var);
        mem_free(val);
    } else if (event == EVENT_ACTION && ctrl == es->rembutton) {
        // The row number doubles as the position of the key in the conf. This holds because the
        // list is refilled after each Add and Remove; a negative index means no usable selection.
        int i = dlg_listbox_index(es->listbox, dp);
        const char *key = i < 0 ? nullptr : conf_get_str_nth_subkey(conf, CONF_Environment, i);
        if (!key) {
            dlg_beep(dp);
            return;
        }
        // The key is borrowed from the conf, so a copy is taken that stays usable once the entry
        // it names has been deleted.
        char *var = str_dup(key);
        dlg_editbox_set(es->varbox, dp, var);
        // The value has to be read before the deletion below. Putting the pair back into the edit
        // boxes lets the user change it and press Add again.
        dlg_editbox_set(es->valbox, dp, conf_get_str_str(conf, CONF_Environment, var));
        conf_del_str_str(conf, CONF_Environment, var);
        mem_free(var);
        dlg_refresh(es->listbox, dp);
    }
}

void proxy_type_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    if (event == EVENT_REFRESH) {
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        for (const ProxyRow &r : proxy_rows_before_local)
            dlg_listbox_addwithid(ctrl, dp, r.label, r.id);
        // Bit 0 of the context integer decides whether the local-command row is offered. The panel
        // builder below passes 0, which leaves it out.
        if (ctrl->context.i & 1)
            dlg_listbox_addwithid(ctrl, dp, "Local (run a subprogram to connect)", 5);
        dlg_listbox_addwithid(ctrl, dp, "'Telnet' (send an ad-hoc command)", 4);
        int method = conf_get_int(conf, CONF_ProxyMethod);
        // This count must agree with the rows added above: 7 from the table plus the Telnet row
        // makes 8, or 9 with the local row.
        int rows = static_cast<int>(std::size(proxy_rows_before_local)) + 1 +
                   ((ctrl->context.i & 1) ? 1 : 0);
        // A method without a row falls back to row 0, "None", as happens with 5 when the local row
        // is absent. Method 4 without the local row is found in row 7. The stored setting is not
        // written in this branch.
        int select = 0;
        for (int i = 0; i < rows; i++)
            if (dlg_listbox_getid(ctrl, dp, i) == method)
                select = i;
        dlg_listbox_select(ctrl, dp, select);
        dlg_update_done(ctrl, dp);
    } else if (event == EVENT_SELCHANGE) {
        // With no row selected the stored method stays as it was.
        int row = dlg_listbox_index(ctrl, dp);
        if (row >= 0)
            conf_set_int(conf, CONF_ProxyMethod, dlg_listbox_getid(ctrl, dp, row));
    }
}

// Builds the three panels in display order; controls are laid out in the order they are created,
// under the column split set last.
void config_connection_panels(controlbox *b, bool midsession)
{
    config_title(b, "Connection", "Options controlling the connection");
    controlset *s = ctrl_getset(b, "Connection", "keepalive",
                                "Sending of null packets to keep session active");
    conf_editbox(s, "Seconds between keepalives (0 to turn off)", 'k', 20, "config-keepalive",
                 CONF_PingInterval, &EDITFORMAT_INT);
    // During a running session only the keepalive interval is offered. The rest of this panel and
    // the Data and Proxy panels are left out.
    if (midsession)
        return;

    s = ctrl_getset(b, "Connection", "tcp", "Low-level TCP connection options");
    conf_checkbox(s, "Disable Nagle's algorithm (TCP_NODELAY option)", 'n', "config-nodelay",
                  CONF_TCPNoDelay);
    conf_checkbox(s, "Enable TCP keepalives (SO_KEEPALIVE option)", 'p', "config-tcp-keepalives",
                  CONF_TCPKeepalives);
    s = ctrl_getset(b, "Connection", "ipversion", "Internet protocol version");
    conf_radio(s, nullptr, 0, 3, "config-address-family", CONF_AddressFamily,
               {rb("Auto", 0, 'u'), rb("IPv4", 1, '4'), rb("IPv6", 2, '6')});
    s = ctrl_getset(b, "Connection", "identity", "Logical name of remote host");
    // Just the label depends on whether an SSH backend is present; both forms edit CONF_LogHost.
    conf_editbox(s,
                 backend_vt_from_proto(PROT_SSH)
                     ? "Logical name of remote host (e.g. for SSH key lookup):"
                     : "Logical name of remote host:",
                 'm', 100, "config-loghost", CONF_LogHost, &EDITFORMAT_TEXT);
    s = ctrl_getset(b, "Connection", "hooks", "Command to run at connection event");
    conf_editbox(s, "Command to run before connection", 'b', 100, "config-preconn-hook",
                 CONF_PreConnectCommand, &EDITFORMAT_TEXT);

    // Connection/Data.
    config_title(b, "Connection/Data", "Data to send to the server");
    s = ctrl_getset(b, "Connection/Data", "login", "Login details");
    conf_editbox(s, "Auto-login username", 'u', 50, "config-username", CONF_UserName,
                 &EDITFORMAT_TEXT);
    char *user = storage_user_name();
    // The label is built at run time, with an empty name in the brackets when the lookup gives
    // null. It is freed right after the group is created, so conf_radio must not hold on to the
    // pointer.
    char *sysuser = str_printf("Use system username (%s)", user ? user : "");
    mem_free(user);
    conf_radio(s, "When username is not specified:", 'n', 4, "config-username-from-env",
               CONF_UserNameFromEnvironment, {rb("Prompt", 0), rb(sysuser, 1)}, true);
    mem_free(sysuser);
    s = ctrl_getset(b, "Connection/Data", "term", "Terminal details");
    conf_editbox(s, "Terminal-type string", 't', 50, "config-termtype", CONF_TerminalType,
                 &EDITFORMAT_TEXT);
    conf_editbox(s, "Terminal speeds", 's', 50, "config-termspeed", CONF_TerminalSpeed,
                 &EDITFORMAT_TEXT);

    s = ctrl_getset(b, "Connection/Data", "env", "Environment variables");
    // The state is allocated from the controlbox, so nothing here frees it. Its control fields are
    // filled in as the controls are made below, and environ_handler depends on them to recognise
    // its caller.
    EnvironmentState *es =
        static_cast<EnvironmentState *>(ctrl_box_alloc(b, sizeof(EnvironmentState)));
    // Edit boxes take the 80 percent column and the buttons the 20 percent one. The later return
    // to one column lets the list box span the full width.
    ctrl_columns(s, 2, 80, 20);
    es->varbox = ctrl_editbox(s, "Variable", 'v', 60, "config-environ", environ_handler,
                              ctrl_ctx_ptr(es), ctrl_ctx_int(0));
    es->varbox->column = 0;
    es->valbox = ctrl_editbox(s, "Value", 'l', 60, "config-environ", environ_handler,
                              ctrl_ctx_ptr(es), ctrl_ctx_int(0));
    es->valbox->column = 0;
    es->addbutton = ctrl_pushbutton(s, "Add", 'd', "config-environ", environ_handler,
                                    ctrl_ctx_ptr(es));
    es->addbutton->column = 1;
    es->rembutton = ctrl_pushbutton(s, "Remove", 'r', "config-environ", environ_handler,
                                    ctrl_ctx_ptr(es));
    es->rembutton->column = 1;
    ctrl_columns(s, 1, 100);
    es->listbox = ctrl_listbox(s, nullptr, 0, "config-environ", environ_handler, ctrl_ctx_ptr(es));
    es->listbox->listbox.height = 3;
    config_set_tabs(es->listbox, {30, 70});

    // Connection/Proxy.
    config_title(b, "Connection/Proxy", "Options controlling proxy usage");
    s = ctrl_getset(b, "Connection/Proxy", "basics", nullptr);
    ctrl_droplist(s, "Proxy type:", 't', 70, "config-proxy-type", proxy_type_handler,
                  ctrl_ctx_int(0));
    ctrl_columns(s, 2, 80, 20);
    conf_editbox(s, "Proxy hostname", 'y', 100, "config-proxy", CONF_ProxyHost, &EDITFORMAT_TEXT)
        ->column = 0;
    conf_editbox(s, "Port", 'p', 100, "config-proxy", CONF_ProxyPort, &EDITFORMAT_INT)->column = 1;
    ctrl_columns(s, 1, 100);
    conf_editbox(s, "Exclude Hosts/IPs", 'e', 100, "config-proxy-exclude", CONF_ProxyExcludeList,
                 &EDITFORMAT_TEXT);
    conf_checkbox(s, "Consider proxying local host connections", 'x', "config-proxy-exclude",
                  CONF_ProxyLocalhost);
    // The values are the stored codes and do not follow the button order: "No" is 1 and "Yes" is
    // 0. The logging group at the end of this panel uses the same pattern.
    conf_radio(s, "Do DNS name lookup at proxy end:", 'd', 3, "config-proxy-dns", CONF_ProxyDNS,
               {rb("No", 1), rb("Auto", 2), rb("Yes", 0)});
    conf_editbox(s, "Username", 'u', 60, "config-proxy-auth", CONF_ProxyUsername,
                 &EDITFORMAT_TEXT);
    conf_editbox(s, "Password", 'w', 60, "config-proxy-auth", CONF_ProxyPassword,
                 &EDITFORMAT_TEXT)
        ->editbox.password = true;
    conf_editbox(s, "Command to send to proxy (for some types)", 'm', 100, "config-proxy-command",
                 CONF_ProxyTelnetCommand, &EDITFORMAT_TEXT);
    conf_radio(s, "Print proxy diagnostics in the terminal window", 'r', 5, "config-proxy-logging",
               CONF_ProxyLogToTerm, {rb("No", 1), rb("Yes", 0), rb("Only until session starts", 2)});
}
