// The SSH panels: Connection/SSH and its Kex, Host keys, Cipher, Auth, Credentials, GSSAPI,
// TTY, X11, Tunnels, Bugs and More bugs panels, with the algorithm preference lists, the
// private-key selector, the trusted-CA button and the server-bug lists.
#include "dialog/config_internal.h"
#include "settings/settings_conf.h"
#include "utils/conf.h"
#include "utils/fatal.h"

// Builds the SSH part of the configuration box and supplies the handlers that move values between
// its controls and the Conf passed as data. config_ssh_panels decides from the protocol and the
// session state which panels exist, and binds the controls to handlers with a context that is
// usually a settings key. When a handler is called later, a refresh event fills the control from
// the Conf and a change event writes the control back. The preference lists go through
// preference_list and the bug lists through bug_list, so their thin wrappers differ just in key,
// name table, row count or the presence of an Auto row.
const int ngsslibs = 3;

namespace {

// The handlers share one signature with an untyped data pointer. Where it is used here it must
// point to a Conf, since the cast checks nothing.
Conf *conf_of(void *data)
{
    return static_cast<Conf *>(data);
}

// Display names by algorithm id.
const char *const kex_names[] = {
    "-- warn below here --",
    "Diffie-Hellman group 1 (1024-bit)",
    "Diffie-Hellman group 14 (2048-bit)",
    "Diffie-Hellman group 15 (3072-bit)",
    "Diffie-Hellman group 16 (4096-bit)",
    "Diffie-Hellman group 17 (6144-bit)",
    "Diffie-Hellman group 18 (8192-bit)",
    "Diffie-Hellman group exchange",
    "RSA-based key exchange",
    "ECDH key exchange",
    "NTRU Prime / Curve25519 hybrid kex",
    "ML-KEM / Curve25519 hybrid kex",
    "ML-KEM / NIST ECDH hybrid kex",
};
// The position in the table is the id, so id 3 shows as ECDSA. Inserting or moving a name would
// relabel ids that are already stored; a new name belongs at the position of its new id.
const char *const hostkey_names[] = {
    "-- warn below here --", "RSA", "DSA", "ECDSA", "Ed25519", "Ed448",
};
// Id 0, the warning marker, is a row like the ciphers, so the user drags it to move the boundary
// between the ciphers above and below it.
const char *const cipher_names[] = {
    "-- warn below here --", "3DES", "Blowfish", "AES (SSH-2 only)", "DES",
    "Arcfour (SSH-2 only)", "ChaCha20 (SSH-2 only)", "AES-GCM (SSH-2 only)",
};
// There is no warning marker here, so id 0 is a real library. The number of names has to agree
// with ngsslibs, which gsslist_handler uses both as row count and as the upper bound for ids.
const char *const gsslib_names[] = {
    "MIT Kerberos GSSAPI64.DLL",
    "Microsoft SSPI SECUR32.DLL",
    "User-specified GSSAPI DLL",
};

// One row per position: the name of the id stored there; a reorder stores the new order.
template <size_t N>
void preference_list(control *ctrl, dlgparam *dp, Conf *conf, int event, int key, int rows,
                     const char *const (&names)[N])
{
    // Refresh reads the ids at positions 0 to rows - 1 and attaches the id to its row, so reading
    // back later needs no lookup by text. With host key ids 4, 3, 1 stored first, the top rows
    // read Ed25519, ECDSA, RSA.
    if (event == EVENT_REFRESH) {
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        for (int i = 0; i < rows; i++) {
            int id = conf_get_int_int(conf, key, i);
            // N is deduced from the table passed in, so the bound follows that table's size. The
            // check must come before the id is used as an array index on the next line.
            VT_ASSERT(id >= 0 && id < static_cast<int>(N));
            dlg_listbox_addwithid(ctrl, dp, names[id], id);
        }
        dlg_update_done(ctrl, dp);
    } else if (event == EVENT_VALCHANGE) {
        // Moving one row shifts others, so the whole order is stored again from what the list now
        // shows. If ids 4, 3, 1 stand first and the user drags 1 to the top, positions 0, 1, 2
        // receive 1, 4, 3. The list must still hold as many rows as refresh put there.
        for (int i = 0; i < rows; i++)
            conf_set_int_int(conf, key, i, dlg_listbox_getid(ctrl, dp, i));
    }
}

// Fills or reads the drop-down list of one server bug. The settings key comes from the control's
// context, where bug_row put it, so one function serves all the bug rows.
void bug_list(control *ctrl, dlgparam *dp, Conf *conf, int event, bool tristate)
{
    int key = static_cast<int>(ctrl->context.i);
    if (event == EVENT_REFRESH) {
        int v = conf_get_int(conf, key);
        dlg_update_start(ctrl, dp);
        dlg_listbox_clear(ctrl, dp);
        int row = 0;
        // The row ids are the values kept in the settings: 2 for Auto, 1 for Off, 0 for On. They
        // run opposite to the row order, so a row index must not be stored in place of an id.
        if (tristate)
            dlg_listbox_addwithid(ctrl, dp, "Auto", 2);
        dlg_listbox_addwithid(ctrl, dp, "Off", 1);
        dlg_listbox_addwithid(ctrl, dp, "On", 0);
        // Looks for the row whose id equals the stored value. With three rows the ids are 2, 1, 0,
        // so a stored 0 selects row 2, On. A value that no row carries leaves row at 0; a stored 2
        // in a two-row list is therefore shown as Off.
        for (int i = 0; i < (tristate ? 3 : 2); i++)
            if (dlg_listbox_getid(ctrl, dp, i) == v)
                row = i;
        dlg_listbox_select(ctrl, dp, row);
        dlg_update_done(ctrl, dp);
    } else if (event == EVENT_SELCHANGE) {
        // A negative index means that no row is selected. The setting then gets the value of the
        // list's first row: 2 for Auto when that row exists, otherwise 1 for Off.
        int row = dlg_listbox_index(ctrl, dp);
        conf_set_int(conf, key, row < 0 ? (tristate ? 2 : 1) : dlg_listbox_getid(ctrl, dp, row));
    }
}

// The handler signature has no place for tristate, so the choice is expressed by which of two
// handlers is bound. The key travels in the context, from which bug_list reads it.
control *bug_row(controlset *s, const char *label, char shortcut, const char *help, int key,
                 bool tristate = true)
{
    return ctrl_droplist(s, label, shortcut, 20, help,
                         tristate ? sshbug_handler : sshbug_handler_manual_only,
                         ctrl_ctx_int(key));
}

}  // namespace

// The row count comes from kex_pref_map but the names from kex_names, so an algorithm added to the
// map also needs a name at its id, or showing it would hit the assertion in preference_list.
void kexlist_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    preference_list(ctrl, dp, conf_of(data), event, CONF_KEX, kex_pref_map.count, kex_names);
}

// The key is named here and not read from the control's context, so changing the context where the
// list is created would not change which setting this edits. The kex, cipher and GSSAPI list
// handlers work the same way.
void hklist_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    preference_list(ctrl, dp, conf_of(data), event, CONF_HostKey, hostkey_pref_map.count,
                    hostkey_names);
}

void cipherlist_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    preference_list(ctrl, dp, conf_of(data), event, CONF_Cipher, cipher_pref_map.count,
                    cipher_names);
}

void gsslist_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    if (event == EVENT_REFRESH) {
        // The ids are all checked before preference_list begins to clear and refill the list, so a
        // bad one is caught before the control is touched. Other events skip this loop.
        for (int i = 0; i < ngsslibs; i++) {
            int id = conf_get_int_int(conf, CONF_GSSLibs, i);
            VT_ASSERT(id >= 0 && id < ngsslibs);
        }
    }
    preference_list(ctrl, dp, conf, event, CONF_GSSLibs, ngsslibs, gsslib_names);
}

// Adds one duty to the general file selector handler: choosing a different key file also empties
// CONF_PrivateKey, which would otherwise keep its content after the change of file. Events other
// than a value change, refresh among them, go to conf_filesel_handler unaltered.
void privkey_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = conf_of(data);
    if (event != EVENT_VALCHANGE) {
        conf_filesel_handler(ctrl, dp, data, event);
        return;
    }
    // Copied before the setting is overwritten, because the comparison below needs the former
    // name.
    Filename *old = filename_copy(conf_get_filename(conf, CONF_PublicKeyFile));
    Filename *fn = dlg_filesel_get(ctrl, dp);
    conf_set_filename(conf, CONF_PublicKeyFile, fn);
    // A change event can deliver the name that was already set, for instance when the same file is
    // picked again. CONF_PrivateKey then keeps its content; only a different name empties it.
    if (!filename_equal(old, fn))
        conf_set_str(conf, CONF_PrivateKey, "");
    filename_free(fn);
    filename_free(old);
}

// run_host_ca_box is an optional platform hook, and where it is null a press does nothing. The
// control and the data pointer stay unnamed because the action needs neither.
void host_ca_button_handler(control *, dlgparam *dp, void *, int event)
{
    if (event == EVENT_ACTION && config_platform()->run_host_ca_box)
        config_platform()->run_host_ca_box(dp);
}

void sshbug_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    bug_list(ctrl, dp, conf_of(data), event, true);
}

// Bound by bug_row when tristate is false. The list then offers Off and On alone, and a missing
// selection counts as Off.
void sshbug_handler_manual_only(control *ctrl, dlgparam *dp, void *data, int event)
{
    bug_list(ctrl, dp, conf_of(data), event, false);
}

// Creates the panels in b. During a session the Auth, Credentials, GSSAPI, TTY, X11 and both bug
// panels are left out, while Host keys and Tunnels are built whenever the protocol check passes.
// protocol and protcfginfo matter only when midsession is true.
void config_ssh_panels(controlbox *b, bool midsession, int protocol, int protcfginfo)
{
    // Before a session it is enough that a backend for the protocol exists; during one, the
    // running protocol must match as well. A session of some other protocol makes both flags
    // false, and no SSH panel is added.
    bool ssh = backend_vt_from_proto(PROT_SSH) && (!midsession || protocol == PROT_SSH);
    bool bare = backend_vt_from_proto(PROT_SSHCONN) && (!midsession || protocol == PROT_SSHCONN);
    if (!ssh && !bare)
        return;
    // During a session the values 1 and -1 both remove the compression, Kex, Cipher and host key
    // preference controls. Before a session this is false whatever protcfginfo holds, so the full
    // set is built.
    bool no_transport = midsession && (protcfginfo == 1 || protcfginfo == -1);

    config_title(b, "Connection/SSH", "Options controlling SSH connections");
    controlset *s;
    // The top panel takes one of three forms: an explanatory text alone, the compression box
    // alone, or the full set of options.
    if (no_transport) {
        s = ctrl_getset(b, "Connection/SSH", "disclaimer", nullptr);
        ctrl_text(s,
                  "Nothing on this panel may be reconfigured in mid-session; it is only here so "
                  "that sub-panels of it can exist without looking strange.",
                  nullptr);
    } else if (midsession) {
        s = ctrl_getset(b, "Connection/SSH", "protocol", "Protocol options");
        conf_checkbox(s, "Enable compression", 'e', "config-ssh-comp", CONF_Compression);
    } else {
        s = ctrl_getset(b, "Connection/SSH", "data", "Data to send to the server");
        conf_editbox(s, "Remote command:", 'r', 100, "config-command", CONF_RemoteCommand,
                     &EDITFORMAT_TEXT);
        s = ctrl_getset(b, "Connection/SSH", "protocol", "Protocol options");
        conf_checkbox(s, "Don't start a shell or command at all", 'n', "config-ssh-noshell",
                      CONF_SshNoShell);
        conf_checkbox(s, "Enable compression", 'e', "config-ssh-comp", CONF_Compression);
        s = ctrl_getset(b, "Connection/SSH", "sharing",
                        "Sharing an SSH connection between Vantu tools");
        conf_checkbox(s, "Share SSH connections if possible", 's', "config-ssh-sharing",
                      CONF_ConnectionSharing);
        ctrl_text(s, "Permitted roles in a shared connection:", "config-ssh-sharing");
        conf_checkbox(s, "Upstream (connecting to the real server)", 'u', "config-ssh-sharing",
                      CONF_ConnectionSharingUpstream);
        conf_checkbox(s, "Downstream (connecting to the upstream Vantu)", 'd',
                      "config-ssh-sharing", CONF_ConnectionSharingDownstream);
        // Names the same path and set as the protocol options above, so the version buttons belong
        // with those and not with the sharing options.
        s = ctrl_getset(b, "Connection/SSH", "protocol", "Protocol options");
        // Label and value differ: the button labelled 2 carries the value 3, and the one labelled
        // 1 carries 0.
        conf_radio(s, "SSH protocol version:", 0, 2, "config-ssh-prot", CONF_SshProt,
                   {rb("2", 3, '2'), rb("1 (INSECURE)", 0, '1')});
    }

    if (!no_transport) {
        config_title(b, "Connection/SSH/Kex", "Options controlling SSH key exchange");
        s = ctrl_getset(b, "Connection/SSH/Kex", "main", "Key exchange algorithm options");
        // The height set here is separate from the number of entries, which kexlist_handler takes
        // from kex_pref_map.
        ctrl_draglist(s, "Algorithm selection policy:", 's', "config-ssh-kex-order",
                      kexlist_handler, ctrl_ctx_int(CONF_KEX))
            ->listbox.height = 10;
        // Edits the same setting as the key exchange box on the GSSAPI panel. That panel is
        // missing during a session, which leaves this box as the one place to change it.
        conf_checkbox(s, "Attempt GSSAPI key exchange", 'k', "config-ssh-auth-gssapi",
                      CONF_AuthGSSAPIKEX);
        s = ctrl_getset(b, "Connection/SSH/Kex", "repeat", "Options controlling key re-exchange");
        conf_editbox(s, "Max minutes before rekey (0 for no limit)", 't', 20, "config-ssh-kex-rekey",
                     CONF_RekeyTime, &EDITFORMAT_INT);
        conf_editbox(s, "Minutes between GSS checks (0 for never)", 0, 20, "config-ssh-kex-rekey",
                     CONF_GssapiRekey, &EDITFORMAT_INT);
        // A text format, unlike the two limits above, because the value may end in a unit letter
        // such as the M in 1M, which an integer field could not express.
        conf_editbox(s, "Max data before rekey (0 for no limit)", 'x', 20, "config-ssh-kex-rekey",
                     CONF_RekeyBytes, &EDITFORMAT_TEXT);
        ctrl_text(s, "(Use 1M for 1 megabyte, 1G for 1 gigabyte etc)", "config-ssh-kex-rekey");
    }

    // The title stands outside the no_transport test because the CA button below is built in all
    // cases, so this panel is not left empty.
    config_title(b, "Connection/SSH/Host keys", "Options controlling SSH host keys");
    if (!no_transport) {
        s = ctrl_getset(b, "Connection/SSH/Host keys", "main", "Host key algorithm preference");
        ctrl_draglist(s, "Algorithm selection policy:", 's', "config-ssh-hostkey-order",
                      hklist_handler, ctrl_ctx_int(CONF_HostKey))
            ->listbox.height = 5;
        conf_checkbox(s, "Prefer algorithms for which a host key is known", 'p',
                      "config-ssh-prefer-known-hostkeys", CONF_PreferKnownHostKeys);
    }
    if (!midsession)
        config_ssh_hostkeys_set(b);
    // Neither condition above applies here: the button's handler does not touch the Conf, so it
    // has nothing that depends on the session. For the same reason its context is just 0.
    s = ctrl_getset(b, "Connection/SSH/Host keys", "ca",
                    "Configure trusted certification authorities");
    ctrl_pushbutton(s, "Configure host CAs", 0, "config-ssh-kex-cert", host_ca_button_handler,
                    ctrl_ctx_int(0));

    if (!no_transport) {
        config_title(b, "Connection/SSH/Cipher", "Options controlling SSH encryption");
        s = ctrl_getset(b, "Connection/SSH/Cipher", "encryption", "Encryption options");
        ctrl_draglist(s, "Encryption cipher selection policy:", 's', "config-ssh-encryption",
                      cipherlist_handler, ctrl_ctx_int(CONF_Cipher))
            ->listbox.height = 6;
        conf_checkbox(s, "Enable legacy use of single-DES in SSH-2", 'i', "config-ssh-encryption",
                      CONF_SSH2DES);
    }

    if (!midsession) {
        config_title(b, "Connection/SSH/Auth", "Options controlling SSH authentication");
        s = ctrl_getset(b, "Connection/SSH/Auth", "main", nullptr);
        conf_checkbox(s, "Display pre-authentication banner (SSH-2 only)", 'd',
                      "config-ssh-banner", CONF_SshBanner);
        conf_checkbox(s, "Bypass authentication entirely (SSH-2 only)", 'b', "config-ssh-noauth",
                      CONF_SshNoAuth);
        conf_checkbox(s, "Disconnect if authentication succeeds trivially", 'n',
                      "config-ssh-notrivialauth", CONF_SshNoTrivialAuth);
        s = ctrl_getset(b, "Connection/SSH/Auth", "methods", "Authentication methods");
        conf_checkbox(s, "Attempt authentication using Mavrent", 'p', "config-ssh-tryagent",
                      CONF_TryAgent);
        conf_checkbox(s, "Attempt TIS or CryptoCard auth (SSH-1)", 'm', "config-ssh-tis",
                      CONF_AuthTIS);
        conf_checkbox(s, "Attempt \"keyboard-interactive\" auth (SSH-2)", 'i', "config-ssh-ki",
                      CONF_AuthKI);
        s = ctrl_getset(b, "Connection/SSH/Auth", "aux", "Other authentication-related options");
        conf_checkbox(s, "Allow agent forwarding", 'f', "config-ssh-agentfwd", CONF_AgentFwd);
        conf_checkbox(s, "Allow attempted changes of username in SSH-2", 0,
                      "config-ssh-changeuser", CONF_ChangeUsername);

        config_title(b, "Connection/SSH/Auth/Credentials", "Credentials to authenticate with");
        s = ctrl_getset(b, "Connection/SSH/Auth/Credentials", "publickey",
                        "Public-key authentication");
        // The context carries the key although privkey_handler names CONF_PublicKeyFile itself,
        // because refresh is passed on to conf_filesel_handler, which can learn the key only
        // through the control.
        ctrl_filesel(s, "Private key file for authentication:", 'k', FILTER_KEY_FILES, false,
                     "Select private key file", "config-ssh-privkey", privkey_handler,
                     ctrl_ctx_int(CONF_PublicKeyFile));
        conf_checkbox(s, "Embed the private key in the profile file", 'm', "config-ssh-privkey",
                      CONF_EmbedPrivateKey);
        ctrl_filesel(s, "Certificate to use with the private key (optional):", 'e',
                     FILTER_ALL_FILES, false, "Select certificate file", "config-ssh-cert",
                     conf_filesel_handler, ctrl_ctx_int(CONF_DetachedCertificate));
        s = ctrl_getset(b, "Connection/SSH/Auth/Credentials", "plugin",
                        "Plugin to provide authentication responses");
        conf_editbox(s, "Plugin command to run", 0, 100, "config-ssh-authplugin", CONF_AuthPlugin,
                     &EDITFORMAT_TEXT);

        config_title(b, "Connection/SSH/Auth/GSSAPI", "Options controlling GSSAPI authentication");
        s = ctrl_getset(b, "Connection/SSH/Auth/GSSAPI", "gssapi", nullptr);
        conf_checkbox(s, "Attempt GSSAPI authentication (SSH-2 only)", 't',
                      "config-ssh-auth-gssapi", CONF_AuthGSSAPI);
        conf_checkbox(s, "Attempt GSSAPI key exchange (SSH-2 only)", 'k', "config-ssh-auth-gssapi",
                      CONF_AuthGSSAPIKEX);
        conf_checkbox(s, "Allow GSSAPI credential delegation", 'l',
                      "config-ssh-auth-gssapi-delegation", CONF_GssapiFwd);
        // A preference order needs at least two libraries. The list gets one line of height per
        // library, and the path selector after it goes with the user-specified entry.
        if (ngsslibs > 1) {
            ctrl_draglist(s, "Preference order for GSSAPI libraries:", 'p',
                          "config-ssh-auth-gssapi-libraries", gsslist_handler,
                          ctrl_ctx_int(CONF_GSSLibs))
                ->listbox.height = ngsslibs;
            ctrl_filesel(s, "User-supplied GSSAPI library path:", 's', FILTER_DYNLIB_FILES, false,
                         "Select library file", "config-ssh-auth-gssapi-libraries",
                         conf_filesel_handler, ctrl_ctx_int(CONF_GSSCustom));
        }

        config_title(b, "Connection/SSH/TTY", "Remote terminal settings");
        s = ctrl_getset(b, "Connection/SSH/TTY", "sshtty", nullptr);
        conf_checkbox(s, "Don't allocate a pseudo-terminal", 'p', "config-ssh-pty", CONF_NoPTY);
        config_ssh_ttymodes_set(b);

        config_title(b, "Connection/SSH/X11", "Options controlling SSH X11 forwarding");
        s = ctrl_getset(b, "Connection/SSH/X11", "x11", "X11 forwarding");
        conf_checkbox(s, "Enable X11 forwarding", 'e', "config-ssh-x11", CONF_X11Forward);
        conf_editbox(s, "X display location", 'x', 50, "config-ssh-x11", CONF_X11Display,
                     &EDITFORMAT_TEXT);
        // The values start at 1, not 0, so a button's position is not its value: the first button
        // carries 1 and the second 2.
        conf_radio(s, "Remote X11 authentication protocol", 'u', 2, "config-ssh-x11auth",
                   CONF_X11AuthType, {rb("MIT-Magic-Cookie-1", 1), rb("XDM-Authorization-1", 2)});
    }

    // Built during a session too, even with no_transport set, so forwardings stay editable while
    // connected. This is one of the sub-panels for which the top panel then shows its explanatory
    // text.
    config_title(b, "Connection/SSH/Tunnels", "Options controlling SSH port forwarding");
    config_ssh_portfwd_set(b);

    if (!midsession) {
        config_title(b, "Connection/SSH/Bugs", "Workarounds for SSH server bugs");
        // The rows in this set use the default tristate, so they include Auto.
        s = ctrl_getset(b, "Connection/SSH/Bugs", "main", "Detection of known bugs in SSH servers");
        bug_row(s, "Chokes on SSH-2 ignore messages", '2', "config-ssh-bug-ignore2", CONF_BugIgnore2);
        bug_row(s, "Handles SSH-2 key re-exchange badly", 'k', "config-ssh-bug-rekey", CONF_BugRekey2);
        bug_row(s, "Chokes on Vantu's SSH-2 'winadj' requests", 'j', "config-ssh-bug-winadj",
                CONF_BugWinadj);
        bug_row(s, "Replies to requests on closed channels", 'q', "config-ssh-bug-chanreq",
                CONF_BugChanReq);
        bug_row(s, "Ignores SSH-2 maximum packet size", 'x', "config-ssh-bug-maxpkt2",
                CONF_BugMaxPkt2);
        // Passing false drops the Auto row, so these workarounds are either on or off by the
        // user's own choice.
        s = ctrl_getset(b, "Connection/SSH/Bugs", "manual", "Manually enabled workarounds");
        bug_row(s, "Discards data sent before its greeting", 'd', "config-ssh-bug-dropstart",
                CONF_BugDropStart, false);
        bug_row(s, "Chokes on Vantu's full KEXINIT", 'p', "config-ssh-bug-filter-kexinit",
                CONF_BugFilterKexinit, false);

        // Shortcut letters are distinct within this panel and within the Bugs panel, though p and
        // d occur on both. Moving a row from one panel to the other can therefore create a clash.
        config_title(b, "Connection/SSH/More bugs", "Further workarounds for SSH server bugs");
        s = ctrl_getset(b, "Connection/SSH/More bugs", "main",
                        "Detection of known bugs in SSH servers");
        bug_row(s, "Old RSA/SHA2 cert algorithm naming", 'l',
                "config-ssh-bug-rsa-sha2-cert-userauth", CONF_BugRSASHA2CertUserauth);
        bug_row(s, "Requires padding on SSH-2 RSA signatures", 'p', "config-ssh-bug-sig",
                CONF_BugRSAPad2);
        bug_row(s, "Only supports pre-RFC4419 SSH-2 DH GEX", 'd', "config-ssh-bug-oldgex2",
                CONF_BugOldGex2);
        bug_row(s, "Miscomputes SSH-2 HMAC keys", 'm', "config-ssh-bug-hmac2", CONF_BugHMAC2);
        bug_row(s, "Misuses the session ID in SSH-2 PK auth", 'n', "config-ssh-bug-pksessid2",
                CONF_BugPKSessID2);
        bug_row(s, "Miscomputes SSH-2 encryption keys", 'e', "config-ssh-bug-derivekey2",
                CONF_BugDeriveKey2);
        bug_row(s, "Chokes on SSH-1 ignore messages", 'i', "config-ssh-bug-ignore1",
                CONF_BugIgnore1);
        bug_row(s, "Refuses all SSH-1 password camouflage", 's', "config-ssh-bug-plainpw1",
                CONF_BugPlainPW1);
        bug_row(s, "Chokes on SSH-1 RSA authentication", 'r', "config-ssh-bug-rsa1", CONF_BugRSA1);
    }
}
