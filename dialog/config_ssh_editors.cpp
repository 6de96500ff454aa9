// The list editors of the SSH panels: manual host keys, terminal modes and port forwardings.
// Their edit boxes are scratch fields; only Add, Remove and Set change the settings.
#include <cstring>

#include "dialog/config_internal.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/hostkey_text.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

Conf *conf_of(void *data)
{
    return static_cast<Conf *>(data);
}

// The subkey of the list's selected row, or null.
const char *selected_subkey(control *list, dlgparam *dp, Conf *conf, int key)
{
    int i = dlg_listbox_index(list, dp);
    // The row index doubles as the position of the subkey. That holds while the list has one row
    // per subkey in the settings' own order, which is how the refresh branches build it. Sorting
    // or filtering the rows, or changing the subkeys without a refresh, would make a row stand for
    // another entry.
    return i < 0 ? nullptr : conf_get_str_nth_subkey(conf, key, i);
}

}  // namespace

// Serves the list, the key box and both buttons, which share one ManualHostKeyState through their
// context; comparing ctrl with its members tells them apart. A key is stored as a subkey with an
// empty value, so the setting behaves as a set of keys.
void manual_hostkey_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    ManualHostKeyState *mh = static_cast<ManualHostKeyState *>(ctrl->context.p);
    if (event == EVENT_REFRESH) {
        // A refresh of the other controls ends here, so text being typed in the key box is left
        // alone.
        if (ctrl != mh->listbox)
            return;
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        const char *key = nullptr;
        // The walk starts from a null key, and each call returns the next subkey through key. The
        // stored values are empty strings, so the end must be recognised by a null pointer and not
        // by empty content.
        for (const char *v = conf_get_str_next_subkey(conf, CONF_SSHManualHostKeys, nullptr, &key);
             v; v = conf_get_str_next_subkey(conf, CONF_SSHManualHostKeys, key, &key))
            dlg_listbox_add(ctrl, dp, key);
        dlg_update_done(ctrl, dp);
    } else if (event == EVENT_ACTION && ctrl == mh->addbutton) {
        char *text = dlg_editbox_get(mh->keybox, dp);
        if (!*text) {
            dlg_error_msg(dp, "You need to specify a host key or fingerprint");
            mem_free(text);
            return;
        }
        // The order matters: the text is normalised first, so that the duplicate check and the
        // store both work on the normal form. Checked the other way round, two spellings of one
        // key could both be listed.
        if (!hostkey_text_normalise(text))
            dlg_error_msg(dp, "Host key is not in a valid format");
        else if (conf_get_str_str_opt(conf, CONF_SSHManualHostKeys, text))
            dlg_error_msg(dp, "Specified host key is already listed");
        else
            conf_set_str_str(conf, CONF_SSHManualHostKeys, text, "");
        mem_free(text);
        dlg_refresh(mh->listbox, dp);
    } else if (event == EVENT_ACTION && ctrl == mh->rembutton) {
        const char *key = selected_subkey(mh->listbox, dp, conf, CONF_SSHManualHostKeys);
        if (!key) {
            dlg_beep(dp);
        } else {
            // The copy is needed because the entry that key came from is deleted below. The
            // removed key goes back into the key box, where it can be corrected and added again.
            char *k = str_dup(key);
            dlg_editbox_set(mh->keybox, dp, k);
            conf_del_str_str(conf, CONF_SSHManualHostKeys, k);
            mem_free(k);
        }
        dlg_refresh(mh->listbox, dp);
    }
}

// Edits the values of the terminal modes; modes themselves are neither added nor removed here. A
// value begins with a kind letter: A for automatic, N for not sending, V for sending the text that
// follows. Selecting a row loads its value into the radio buttons and the box, and Set writes them
// back to the selected mode.
void ttymodes_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    TtyModesState *td = static_cast<TtyModesState *>(ctrl->context.p);
    if (event == EVENT_REFRESH) {
        if (ctrl == td->listbox) {
            dlg_update_start(ctrl, dp);
            dlg_listbox_clear(ctrl, dp);
            const char *key = nullptr;
            for (const char *v = conf_get_str_next_subkey(conf, CONF_TerminalModes, nullptr, &key);
                 v; v = conf_get_str_next_subkey(conf, CONF_TerminalModes, key, &key)) {
                // The kind letter is not shown: V8 appears as 8, and A as (auto). An empty value
                // is shown as it is, because v + 1 would point beyond its terminator.
                const char *shown = v[0] == 'A' ? "(auto)" : v[0] == 'N' ? "(don't send)"
                                                : v[0] ? v + 1 : v;
                char *row = str_printf("%s\t%s", key, shown);
                dlg_listbox_add(ctrl, dp, row);
                mem_free(row);
            }
            dlg_update_done(ctrl, dp);
        } else if (ctrl == td->valradio) {
            // Falls back to the first button, Auto, until a row is selected and loads its own
            // kind.
            dlg_radiobutton_set(ctrl, dp, 0);
        }
    } else if (event == EVENT_SELCHANGE && ctrl == td->listbox) {
        const char *key = selected_subkey(ctrl, dp, conf, CONF_TerminalModes);
        if (!key)
            return;
        const char *val = conf_get_str_str_opt(conf, CONF_TerminalModes, key);
        // The key was read from this same map just before, so a value must exist for it. The next
        // line reads its first character and depends on that.
        VT_ASSERT(val != NULL);
        char kind = val[0];
        char *text = str_dup(kind ? val + 1 : val);
        dlg_editbox_set(td->valbox, dp, text);
        mem_free(text);
        // Set after the text box on purpose: if filling the box raises a value change, the branch
        // below picks button 2, and this line then restores the right one. Kinds other than A and
        // N count as 2, in line with how the list shows them.
        dlg_radiobutton_set(td->valradio, dp, kind == 'A' ? 0 : kind == 'N' ? 1 : 2);
    } else if (event == EVENT_VALCHANGE && ctrl == td->valbox) {
        // Typing a value switches the choice to This:, because Set reads the box for that choice
        // alone and would otherwise drop the typed text.
        dlg_radiobutton_set(td->valradio, dp, 2);
    } else if (event == EVENT_ACTION && ctrl == td->setbutton) {
        // Kept because the refresh at the end rebuilds the list; selecting the same row again lets
        // the user go on with that mode.
        int row = dlg_listbox_index(td->listbox, dp);
        const char *key = selected_subkey(td->listbox, dp, conf, CONF_TerminalModes);
        if (!key) {
            dlg_beep(dp);
            return;
        }
        int button = dlg_radiobutton_get(td->valradio, dp);
        VT_ASSERT(button >= 0 && button < 3);
        // The button number is the index into the letters: 0 gives A, 1 gives N, 2 gives V. The
        // radio buttons must keep that order.
        char kind = "ANV"[button];
        // Only V takes text from the box. Button 2 with 8 typed stores V8, while button 1 stores N
        // alone whatever the box holds.
        char *text = kind == 'V' ? dlg_editbox_get(td->valbox, dp) : str_dup("");
        char *value = str_printf("%c%s", kind, text);
        char *k = str_dup(key);
        conf_set_str_str(conf, CONF_TerminalModes, k, value);
        mem_free(k);
        mem_free(value);
        mem_free(text);
        dlg_refresh(td->listbox, dp);
        dlg_listbox_select(td->listbox, dp, row);
    }
}

// Edits the port forwardings. A subkey is an optional family digit, then L or R, then the source;
// its value is the destination, or D for a dynamic forwarding. IPv6, Remote and source 8080 give
// 6R8080. Comments sit in a second map under the same subkey, so adding and removing have to treat
// both maps together.
void portfwd_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    PortFwdState *pf = static_cast<PortFwdState *>(ctrl->context.p);
    if (event == EVENT_REFRESH) {
        if (ctrl == pf->listbox) {
            dlg_update_start(ctrl, dp);
            dlg_listbox_clear(ctrl, dp);
            const char *key = nullptr;
            for (const char *v = conf_get_str_next_subkey(conf, CONF_PortForwardings, nullptr, &key);
                 v; v = conf_get_str_next_subkey(conf, CONF_PortForwardings, key, &key)) {
                strbuf *row = strbuf_new();
                // A dynamic forwarding is stored with L in its subkey and D as its value. For
                // display the first L becomes D, so L1080 is listed as D1080 with no destination.
                // The replacement is made in a copy, leaving the subkey itself unchanged.
                if (!std::strcmp(v, "D")) {
                    char *k = str_dup(key);
                    if (char *l = std::strchr(k, 'L'))
                        *l = 'D';
                    put_fmt(row, "%s\t", k);
                    mem_free(k);
                } else {
                    put_fmt(row, "%s\t%s", key, v);
                }
                // The tab is written even without a comment. In a dynamic row it directly follows
                // the first tab, which leaves the destination column empty and keeps the comment
                // in the third.
                const char *comment = conf_get_str_str_opt(conf, CONF_PortForwardingComments, key);
                put_fmt(row, "\t%s", comment ? comment : "");
                dlg_listbox_add(ctrl, dp, row->s);
                strbuf_free(row);
            }
            dlg_update_done(ctrl, dp);
        } else if (ctrl == pf->direction || ctrl == pf->addressfamily) {
            // Both groups start at their first button, Local and Auto.
            dlg_radiobutton_set(ctrl, dp, 0);
        }
    } else if (event == EVENT_ACTION && ctrl == pf->addbutton) {
        // Indexed by the address family button. Auto adds no prefix, so its subkeys begin directly
        // with the direction letter.
        static const char *const families[] = {"", "4", "6"};
        int family = dlg_radiobutton_get(pf->addressfamily, dp);
        int dir = dlg_radiobutton_get(pf->direction, dp);
        VT_ASSERT(family >= 0 && family < 3 && dir >= 0 && dir < 3);
        char *src = dlg_editbox_get(pf->sourcebox, dp);
        if (!*src) {
            dlg_error_msg(dp, "You need to specify a source port number");
            mem_free(src);
            return;
        }
        char *value;
        // A dynamic forwarding has no fixed destination, so the content of the destination box is
        // ignored and the marker D is stored in its place.
        if (dir == 2) {
            value = str_dup("D");
        } else {
            value = dlg_editbox_get(pf->destbox, dp);
            if (!*value || !hostname_find_char(value, ':')) {
                dlg_error_msg(dp, "You need to specify a destination address\n"
                                  "in the form \"host.name:port\"");
                // Two strings are held by now, so this exit frees both, while the one for a
                // missing source has just src to free.
                mem_free(value);
                mem_free(src);
                return;
            }
        }
        // Dynamic forwardings use L just as local ones do, so the two share subkeys. If a local
        // forwarding from 1080 is listed, adding a dynamic one from 1080 with the same family also
        // builds L1080 and is refused as a duplicate.
        char *key = str_printf("%s%c%s", families[family], dir == 1 ? 'R' : 'L', src);
        if (conf_get_str_str_opt(conf, CONF_PortForwardings, key)) {
            dlg_error_msg(dp, "Specified forwarding already exists");
        } else {
            conf_set_str_str(conf, CONF_PortForwardings, key, value);
            // An empty box deletes the comment instead of storing an empty one, so an older
            // comment left under this subkey cannot attach itself to the new forwarding.
            char *comment = dlg_editbox_get(pf->commentbox, dp);
            if (*comment)
                conf_set_str_str(conf, CONF_PortForwardingComments, key, comment);
            else
                conf_del_str_str(conf, CONF_PortForwardingComments, key);
            mem_free(comment);
        }
        mem_free(key);
        mem_free(value);
        mem_free(src);
        dlg_refresh(pf->listbox, dp);
    } else if (event == EVENT_ACTION && ctrl == pf->rembutton) {
        const char *sel = selected_subkey(pf->listbox, dp, conf, CONF_PortForwardings);
        if (!sel) {
            dlg_beep(dp);
            return;
        }
        // Both deletions below need the key, while sel belongs to the map being changed, hence the
        // copy. Before deleting, the branch spreads the entry over the add controls, so that
        // Remove followed by Add serves as editing.
        char *key = str_dup(sel);
        const char *p = key;
        // strchr also matches the terminating zero, so an empty key has to be excluded first or it
        // would yield position 3. The position is the button number: 4 gives 1, 6 gives 2, and no
        // prefix gives 0.
        const char *fam = *p ? std::strchr("A46", *p) : nullptr;
        dlg_radiobutton_set(pf->addressfamily, dp, fam ? static_cast<int>(fam - "A46") : 0);
        if (fam)
            p++;
        const char *val = conf_get_str_str(conf, CONF_PortForwardings, key);
        // The value decides, because the subkey of a dynamic forwarding says L. For 6R8080 the
        // family is button 2, R at position 1 of LRD selects Remote, and 8080 remains for the
        // source box.
        bool dynamic = !std::strcmp(val, "D");
        const char *dirpos = *p ? std::strchr("LRD", *p) : nullptr;
        int dir = dynamic ? 2 : dirpos ? static_cast<int>(dirpos - "LRD") : 0;
        dlg_radiobutton_set(pf->direction, dp, dir);
        if (*p)
            p++;
        dlg_editbox_set(pf->sourcebox, dp, p);
        dlg_editbox_set(pf->destbox, dp, dynamic ? "" : val);
        const char *comment = conf_get_str_str_opt(conf, CONF_PortForwardingComments, key);
        dlg_editbox_set(pf->commentbox, dp, comment ? comment : "");
        // Deleting comes last because val and comment were obtained from these maps and are still
        // read when the boxes are filled.
        conf_del_str_str(conf, CONF_PortForwardingComments, key);
        conf_del_str_str(conf, CONF_PortForwardings, key);
        mem_free(key);
        dlg_refresh(pf->listbox, dp);
    }
}

// Builds the manual host key controls. The shared state is allocated from b and not on the stack,
// because the handler uses it long after this function returns. Its members are what the handler
// compares ctrl with, so a new button needs a member that is set here.
void config_ssh_hostkeys_set(controlbox *b)
{
    const char *help = "config-ssh-kex-manual-hostkeys";
    controlset *s = ctrl_getset(b, "Connection/SSH/Host keys", "hostkeys",
                                "Manually configure host keys for this connection");
    ManualHostKeyState *mh =
        static_cast<ManualHostKeyState *>(ctrl_box_alloc(b, sizeof(ManualHostKeyState)));
    ctrl_columns(s, 2, 75, 25);
    ctrl_text(s, "Host keys or fingerprints to accept:", help)->column = 0;
    mh->rembutton = ctrl_pushbutton(s, "Remove", 'r', help, manual_hostkey_handler,
                                    ctrl_ctx_ptr(mh));
    mh->rembutton->column = 1;
    // Remove is created before the list so that it sits beside the caption, but its place in the
    // tab order waits for ctrl_tabdelay after the list. Tab then reaches the list before the
    // button that acts on it.
    mh->rembutton->delay_taborder = true;
    mh->listbox = ctrl_listbox(s, nullptr, 0, help, manual_hostkey_handler, ctrl_ctx_ptr(mh));
    mh->listbox->listbox.height = 2;
    ctrl_tabdelay(s, mh->rembutton);
    mh->keybox = ctrl_editbox(s, "Key", 'k', 80, help, manual_hostkey_handler, ctrl_ctx_ptr(mh),
                              ctrl_ctx_int(0));
    mh->keybox->column = 0;
    mh->addbutton = ctrl_pushbutton(s, "Add key", 'y', help, manual_hostkey_handler,
                                    ctrl_ctx_ptr(mh));
    mh->addbutton->column = 1;
    ctrl_columns(s, 1, 100);
}

// Builds the mode list and the controls that edit the selected mode, tied together by a
// TtyModesState from b. The tab order follows the way they are used: list, kind, value, then Set,
// which is created early but delayed.
void config_ssh_ttymodes_set(controlbox *b)
{
    const char *help = "config-ttymodes";
    controlset *s = ctrl_getset(b, "Connection/SSH/TTY", "ttymodes", "Terminal modes");
    TtyModesState *td = static_cast<TtyModesState *>(ctrl_box_alloc(b, sizeof(TtyModesState)));
    ctrl_text(s, "Terminal modes to send:", help);
    td->listbox = ctrl_listbox(s, nullptr, 0, help, ttymodes_handler, ctrl_ctx_ptr(td));
    td->listbox->listbox.height = 8;
    config_set_tabs(td->listbox, {40, 60});
    ctrl_columns(s, 2, 75, 25);
    ctrl_text(s, "For selected mode, send:", help)->column = 0;
    td->setbutton = ctrl_pushbutton(s, "Set", 's', help, ttymodes_handler, ctrl_ctx_ptr(td));
    td->setbutton->column = 1;
    td->setbutton->delay_taborder = true;
    // Going to one column and back to two closes the row of the caption and Set, so the radio
    // buttons and the value box start a new row together.
    ctrl_columns(s, 1, 100);
    ctrl_columns(s, 2, 75, 25);
    // The button order is tied to ttymodes_handler, which turns positions 0, 1 and 2 into the
    // letters A, N and V.
    td->valradio = ctrl_radiobuttons(s, nullptr, 0, 3, help, ttymodes_handler, ctrl_ctx_ptr(td),
                                     {rb("Auto", 0), rb("Nothing", 1), rb("This:", 2)});
    td->valradio->column = 0;
    td->valbox = ctrl_editbox(s, nullptr, 0, 100, help, ttymodes_handler, ctrl_ctx_ptr(td),
                              ctrl_ctx_int(0));
    td->valbox->column = 1;
    td->valbox->align_next_to = td->valradio;
    ctrl_tabdelay(s, td->setbutton);
}

// Builds the Tunnels controls. The two boxes at the top edit settings directly through
// conf_checkbox; the remaining inputs and buttons go through portfwd_handler and share a
// PortFwdState from b.
void config_ssh_portfwd_set(controlbox *b)
{
    const char *help = "config-ssh-portfwd";
    controlset *s = ctrl_getset(b, "Connection/SSH/Tunnels", "portfwd", "Port forwarding");
    PortFwdState *pf = static_cast<PortFwdState *>(ctrl_box_alloc(b, sizeof(PortFwdState)));
    conf_checkbox(s, "Local ports accept connections from other hosts", 't',
                  "config-ssh-portfwd-localhost", CONF_LocalPortAcceptAll);
    conf_checkbox(s, "Remote ports do the same (SSH-2 only)", 'p', "config-ssh-portfwd-localhost",
                  CONF_RemotePortAcceptAll);
    ctrl_columns(s, 3, 55, 20, 25);
    // The caption covers the first two of three columns, which leaves column 2 of the same row for
    // Remove.
    ctrl_text(s, "Forwarded ports:", help)->column = COLUMN_FIELD(0, 2);
    pf->rembutton = ctrl_pushbutton(s, "Remove", 'r', help, portfwd_handler, ctrl_ctx_ptr(pf));
    pf->rembutton->column = 2;
    pf->rembutton->delay_taborder = true;
    pf->listbox = ctrl_listbox(s, nullptr, 0, help, portfwd_handler, ctrl_ctx_ptr(pf));
    pf->listbox->column = COLUMN_FIELD(0, 3);
    pf->listbox->listbox.height = 6;
    // Fits the three tab-separated parts of a row as the refresh writes them: source with its
    // prefix, destination, comment.
    config_set_tabs(pf->listbox, {18, 44, 38});
    ctrl_tabdelay(s, pf->rembutton);
    ctrl_text(s, "Add new forwarded port:", help)->column = COLUMN_FIELD(0, 3);
    // Shares a row with the source box, which takes column 0. Its tab position is delayed until
    // after the address family buttons, so the user passes through the inputs before reaching Add.
    pf->addbutton = ctrl_pushbutton(s, "Add", 'd', help, portfwd_handler, ctrl_ctx_ptr(pf));
    pf->addbutton->column = 2;
    pf->addbutton->delay_taborder = true;
    pf->sourcebox = ctrl_editbox(s, "Source port", 's', 40, help, portfwd_handler,
                                 ctrl_ctx_ptr(pf), ctrl_ctx_int(0));
    pf->sourcebox->column = 0;
    pf->destbox = ctrl_editbox(s, "Destination", 'i', 67, help, portfwd_handler, ctrl_ctx_ptr(pf),
                               ctrl_ctx_int(0));
    pf->destbox->column = COLUMN_FIELD(0, 3);
    pf->commentbox = ctrl_editbox(s, "Comment", 'e', 67, help, portfwd_handler, ctrl_ctx_ptr(pf),
                                  ctrl_ctx_int(0));
    pf->commentbox->column = COLUMN_FIELD(0, 3);
    // portfwd_handler relies on these positions: 1 is written as R, 2 means dynamic, and LRD is
    // searched in the same order when an entry is removed.
    pf->direction = ctrl_radiobuttons(s, nullptr, 0, 3, help, portfwd_handler, ctrl_ctx_ptr(pf),
                                      {rb("Local", 0, 'l'), rb("Remote", 1, 'm'),
                                       rb("Dynamic", 2, 'y')});
    pf->direction->column = COLUMN_FIELD(0, 3);
    // The order must match both the families table used by Add and the A46 lookup used by Remove.
    pf->addressfamily = ctrl_radiobuttons(s, nullptr, 0, 3, "config-ssh-portfwd-address-family",
                                          portfwd_handler, ctrl_ctx_ptr(pf),
                                          {rb("Auto", 0, 'u'), rb("IPv4", 1, '4'),
                                           rb("IPv6", 2, '6')});
    pf->addressfamily->column = COLUMN_FIELD(0, 3);
    ctrl_tabdelay(s, pf->addbutton);
    ctrl_columns(s, 1, 100);
}
