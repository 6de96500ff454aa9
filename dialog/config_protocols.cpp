// The Connection/Serial, Connection/Telnet, Connection/Rlogin and Connection/SUPDUP panels.
#include "dialog/config_internal.h"
#include "utils/conf.h"

namespace {

// The value does double duty: it is the number stored in the Conf and the bit position tested in
// the back end's mask. Changing one therefore alters both saved settings and which options are
// offered.
struct SerialOption {
    const char *label;
    int value;
};
const SerialOption parity_options[] = {
    {"None", 0}, {"Odd", 1}, {"Even", 2}, {"Mark", 3}, {"Space", 4},
};
const SerialOption flow_options[] = {
    {"None", 0}, {"XON/XOFF", 1}, {"RTS/CTS", 2}, {"DSR/DTR", 3},
};

// The offered options (bit v of the mask offers value v); a stored value that is not offered
// becomes 0.
template <size_t N>
void serial_list_handler(control *ctrl, dlgparam *dp, Conf *conf, int event, int key,
                         const SerialOption (&options)[N])
{
    // The mask travels in the control's context, put there by config_protocol_panels when it
    // creates the drop-down list.
    int mask = static_cast<int>(ctrl->context.i);
    if (event == EVENT_REFRESH) {
        int setting = conf_get_int(conf, key);
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        // row counts only the options that get past the mask, so it equals the position in the
        // list, not in the table. With mask 21 (bits 0, 2 and 4) the parity list holds None, Even
        // and Space; a stored 4 is table entry 4 but gives found = 2.
        int row = 0, found = -1;
        for (const SerialOption &o : options) {
            if (!(mask & (1 << o.value)))
                continue;
            // The value goes in as the row's id, so the selection branch can turn a row back into
            // a value without knowing which options were skipped.
            dlg_listbox_addwithid(ctrl, dp, o.label, o.value);
            if (o.value == setting)
                found = row;
            row++;
        }
        if (found >= 0) {
            dlg_listbox_select(ctrl, dp, found);
        } else {
            // A refresh can write to the Conf here, so that the stored setting agrees with what
            // the list shows. Row 0 stands for value 0 only while bit 0 is set in the mask, so a
            // back end's mask has to include it.
            dlg_listbox_select(ctrl, dp, 0);
            conf_set_int(conf, key, 0);
        }
        dlg_update_done(ctrl, dp);
    } else if (event == EVENT_SELCHANGE) {
        int row = dlg_listbox_index(ctrl, dp);
        // With no row selected there is no id to read, and 0 is stored instead.
        conf_set_int(conf, key, row < 0 ? 0 : dlg_listbox_getid(ctrl, dp, row));
    }
}

}  // namespace

// Ties the shared list code to one setting and its table; the void pointer must be the Conf being
// edited.
void serial_parity_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    serial_list_handler(ctrl, dp, static_cast<Conf *>(data), event, CONF_SerialParity,
                        parity_options);
}

void serial_flow_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    serial_list_handler(ctrl, dp, static_cast<Conf *>(data), event, CONF_SerialFlowControl,
                        flow_options);
}

// A panel is added only when its back end is found. Before a session starts, protocol is ignored
// and panels for all the back ends found appear; mid-session, Serial and Telnet appear only if
// they are the running protocol, and Rlogin and SUPDUP do not appear.
void config_protocol_panels(controlbox *b, bool midsession, int protocol)
{
    const BackendInfo *serial = backend_vt_from_proto(PROT_SERIAL);
    if (serial && (!midsession || protocol == PROT_SERIAL)) {
        config_title(b, "Connection/Serial", "Options controlling local serial lines");
        controlset *s;
        // Mid-session the line itself cannot be picked, while the speed, framing and flow settings
        // below remain editable.
        if (!midsession) {
            s = ctrl_getset(b, "Connection/Serial", "serline", "Select a serial line");
            conf_editbox(s, "Serial line to connect to", 'l', 40, "config-serial-line",
                         CONF_SerialLine, &EDITFORMAT_TEXT);
        }
        s = ctrl_getset(b, "Connection/Serial", "sercfg", "Configure the serial line");
        conf_editbox(s, "Speed (baud)", 's', 40, "config-serial-speed", CONF_SerialSpeed,
                     &EDITFORMAT_INT);
        conf_editbox(s, "Data bits", 'b', 40, "config-serial-databits", CONF_SerialDataBits,
                     &EDITFORMAT_INT);
        conf_editbox(s, "Stop bits", 't', 40, "config-serial-stopbits", CONF_SerialStopHalfbits,
                     &EDITFORMAT_SCALED_HALFBITS);
        // The back end's mask limits the choices to what it supports; serial is known to be
        // non-null inside this block.
        ctrl_droplist(s, "Parity", 'p', 40, "config-serial-parity", serial_parity_handler,
                      ctrl_ctx_int(serial->serial_parity_mask));
        ctrl_droplist(s, "Flow control", 'f', 40, "config-serial-flow", serial_flow_handler,
                      ctrl_ctx_int(serial->serial_flow_mask));
    }

    if (backend_vt_from_proto(PROT_TELNET) && (!midsession || protocol == PROT_TELNET)) {
        config_title(b, "Connection/Telnet", "Options controlling Telnet connections");
        controlset *s = ctrl_getset(b, "Connection/Telnet", "protocol", "Telnet protocol adjustments");
        // These two choices affect how the connection is negotiated, so they are left out
        // mid-session; the two keyboard options after them stay.
        if (!midsession) {
            conf_radio(s, "Handling of OLD_ENVIRON ambiguity:", 0, 2, "config-oldenviron",
                       CONF_RFCEnviron,
                       {rb("BSD (commonplace)", 0, 'b'), rb("RFC 1408 (unusual)", 1, 'f')}, true);
            // The stored values run against the button order: the first button, Passive, stores 1
            // and the second stores 0.
            conf_radio(s, "Telnet negotiation mode:", 't', 2, "config-ptelnet", CONF_PassiveTelnet,
                       {rb("Passive", 1), rb("Active", 0)}, true);
        }
        conf_checkbox(s, "Keyboard sends Telnet special commands", 'k', "config-telnetkey",
                      CONF_TelnetKey);
        conf_checkbox(s, "Return key sends Telnet New Line instead of ^M", 'm', "config-telnetnl",
                      CONF_TelnetRet);
    }

    // Rlogin sends the local user name while the connection is being set up, so changing it later
    // would have no effect.
    if (backend_vt_from_proto(PROT_RLOGIN) && !midsession) {
        config_title(b, "Connection/Rlogin", "Options controlling Rlogin connections");
        controlset *s = ctrl_getset(b, "Connection/Rlogin", "data", "Data to send to the server");
        conf_editbox(s, "Local username:", 'l', 50, "config-rlogin-localuser", CONF_LocalUserName,
                     &EDITFORMAT_TEXT);
    }

    if (backend_vt_from_proto(PROT_SUPDUP) && !midsession) {
        config_title(b, "Connection/SUPDUP", "Options controlling SUPDUP connections");
        controlset *s = ctrl_getset(b, "Connection/SUPDUP", "main", nullptr);
        conf_editbox(s, "Location string", 'l', 70, "supdup-location", CONF_SUPDUPLocation,
                     &EDITFORMAT_TEXT);
        conf_radio(s, "Extended ASCII Character set:", 'e', 4, "supdup-ascii", CONF_SUPDUPCharset,
                   {rb("None", 0), rb("ITS", 1), rb("WAITS", 2)});
        conf_checkbox(s, "**MORE** processing", 'm', "supdup-more", CONF_SUPDUPMoreProcessing);
        conf_checkbox(s, "Terminal scrolling", 's', "supdup-scroll", CONF_SUPDUPScrolling);
    }
}
