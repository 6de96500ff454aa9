// Filling a Conf from a settings reader: the table-driven keys, then the custom ones.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/settings_conf.h"
#include "utils/backend_info.h"
#include "utils/conf_entry.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"

namespace {

// Entry i is the default text of the key "Colour" plus i. Each must parse as three integers,
// because load_colours also falls back on it when a stored colour is malformed.
const char *const default_palette[22] = {
    "187,187,187", "255,255,255", "0,0,0",       "85,85,85",   "0,0,0",       "0,255,0",
    "0,0,0",       "85,85,85",    "187,0,0",     "255,85,85",  "0,187,0",     "85,255,85",
    "187,187,0",   "255,255,85",  "0,0,187",     "85,85,255",  "187,0,187",   "255,85,255",
    "0,187,187",   "85,255,255",  "187,187,187", "255,255,255",
};

// Row n holds the classes of the character codes 32n to 32n+31. The last number of row 2, for
// example, belongs to code 95, the underscore, and is 2.
const char *const default_wordness[8] = {
    "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0",
    "0,1,2,1,1,1,1,1,1,1,1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,1,1,1,1,1,1",
    "1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,1,1,1,1,2",
    "1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,1,1,1,1,1",
    "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1",
    "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1",
    "2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,1,2,2,2,2,2,2,2,2",
    "2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,1,2,2,2,2,2,2,2,2",
};

// The names must match those in kex_pref_map exactly, since read_setting_prefs skips unknown ones.
// Methods of that table that are not listed here, such as ntru-curve25519, are placed by their
// table rows.
const char KEX_DEFAULT[] =
    "ecdh,dh-gex-sha1,dh-group18-sha512,dh-group17-sha512,dh-group16-sha512,"
    "dh-group15-sha512,dh-group14-sha1,rsa,WARN,dh-group1-sha1";
const char KEX_DEFAULT_GEX_LAST[] =
    "ecdh,dh-group18-sha512,dh-group17-sha512,dh-group16-sha512,dh-group15-sha512,"
    "dh-group14-sha1,rsa,WARN,dh-group1-sha1,dh-gex-sha1";

// These two apply when a session stores no protocol name that backend_vt_from_name knows.
int default_protocol_value = 0;
int default_port_value = 0;

// The stored string, or the default (a new copy either way).
char *read_str_or(SettingsReader *reader, const char *key, const char *def)
{
    char *s = read_setting_s(reader, key);
    return s ? s : str_dup(def);
}

// Searches the tree itself with a probe that carries just the key and subkey, so that a missing
// entry is an ordinary answer.
bool has_int_int(Conf *conf, int key, int subkey)
{
    ConfEntry probe{};
    probe.key = key;
    probe.subkey_int = subkey;
    return find234(conf->tree, &probe, nullptr) != nullptr;
}

// Handles one row of conf_key_info. Keys that are not stored get their table default, keys marked
// CONF_LOAD_CUSTOM are left to load_open_settings, and the rest are read by value type. A value
// type without a case stops the program instead of leaving the key unset.
void load_table_key(SettingsReader *reader, Conf *conf, int k)
{
    const ConfKeyInfo &info = conf_key_info[k];
    if (info.flags & CONF_NOT_STORED) {
        VT_ASSERT(info.subkey_type == CONF_TYPE_NONE);
        switch (info.value_type) {
        case CONF_TYPE_BOOL:
            conf_set_bool(conf, k, info.default_int != 0);
            break;
        case CONF_TYPE_INT:
            conf_set_int(conf, k, info.default_int);
            break;
        case CONF_TYPE_STR:
        case CONF_TYPE_STR_AMBI:
            conf_set_str(conf, k, info.default_str ? info.default_str : "");
            break;
        default:
            consistency_stop("bad key type in load_open_settings");
        }
        return;
    }
    if (info.flags & CONF_LOAD_CUSTOM)
        return;
    VT_ASSERT(info.subkey_type == CONF_TYPE_NONE);
    const char *kw = info.save_keyword;
    switch (info.value_type) {
    case CONF_TYPE_BOOL:
        conf_set_bool(conf, k, read_setting_i(reader, kw, info.default_int) != 0);
        break;
    case CONF_TYPE_INT:
        if (!info.enum_map) {
            conf_set_int(conf, k, read_setting_i(reader, kw, info.default_int));
        } else {
            // The default is first turned into its stored number, so that read_setting_i gives a
            // stored number whether or not the key exists and one translation back serves both. A
            // stored number that the map lacks falls back to default_int.
            int stored_default;
            if (!conf_enum_to_stored(info.enum_map, info.default_int, &stored_default))
                consistency_stop("load_open_settings: unmapped default");
            int stored = read_setting_i(reader, kw, stored_default);
            int value;
            if (!conf_enum_from_stored(info.enum_map, stored, &value))
                value = info.default_int;
            conf_set_int(conf, k, value);
        }
        break;
    case CONF_TYPE_STR:
    case CONF_TYPE_STR_AMBI: {
        // The sources are tried in order: the stored text, settings_default_str, the default in
        // the table, and last the empty text. So s is never null below.
        char *s = read_setting_s(reader, kw);
        if (!s)
            s = settings_default_str(kw);
        if (!s)
            s = str_dup(info.default_str ? info.default_str : "");
        // The stored form may be protected, so it is turned into plain text before it reaches the
        // Conf. Both texts can hold the password and are wiped when freed.
        if (k == CONF_ProxyPassword) {
            char *plain = settings_unprotect_secret(s);
            str_wipe_free(s);
            s = plain;
        }
        conf_set_str(conf, k, s);
        str_wipe_free(s);
        break;
    }
    case CONF_TYPE_FILENAME: {
        Filename *fn = read_setting_filename(reader, kw);
        if (!fn)
            fn = settings_default_filename(kw);
        conf_set_filename(conf, k, fn);
        filename_free(fn);
        break;
    }
    case CONF_TYPE_FONT: {
        FontSetting *font = read_setting_font(reader, kw);
        if (!font)
            font = settings_default_font(kw);
        conf_set_font(conf, k, font);
        font_free(font);
        break;
    }
    default:
        consistency_stop("bad key type in load_open_settings");
    }
}

// With neither a stored nor a default text, each mode is set to "A". Otherwise modes that the text
// does not mention become "N", except IUTF8, which becomes "A". A text that lists just INTR
// therefore turns the other modes to "N".
void load_terminal_modes(SettingsReader *reader, Conf *conf)
{
    bool stored = read_setting_map(reader, "TerminalModes", conf, CONF_TerminalModes);
    for (const char *name : terminal_mode_names) {
        if (!stored)
            conf_set_str_str(conf, CONF_TerminalModes, name, "A");
        else if (!conf_get_str_str_opt(conf, CONF_TerminalModes, name))
            conf_set_str_str(conf, CONF_TerminalModes, name, std::strcmp(name, "IUTF8") ? "N" : "A");
    }
}

void load_proxy_method(SettingsReader *reader, Conf *conf)
{
    // ProxyMethod wins when its number is in the map; -1 is what an absent key yields. Otherwise
    // ProxyType decides, and a result of 2 becomes 1 when ProxySOCKSVersion is 4. Without that key
    // the version counts as 5, so 2 stays.
    int method;
    if (!conf_enum_from_stored(&proxy_method_map, read_setting_i(reader, "ProxyMethod", -1),
                               &method)) {
        if (!conf_enum_from_stored(&proxy_type_legacy_map, read_setting_i(reader, "ProxyType", 0),
                                   &method))
            method = conf_key_info[CONF_ProxyMethod].default_int;
        else if (method == 2 && read_setting_i(reader, "ProxySOCKSVersion", 5) == 4)
            method = 1;
    }
    conf_set_int(conf, CONF_ProxyMethod, method);
}

void load_kex(SettingsReader *reader, Conf *conf)
{
    // A BugDHGEx2 of 2 selects the default list in which dh-gex-sha1 stands last, behind WARN. It
    // has no effect on a stored list.
    int gex_bug = read_setting_i(reader, "BugDHGEx2", 0);
    const char *def = gex_bug == 2 ? KEX_DEFAULT_GEX_LAST : KEX_DEFAULT;
    char *kex = read_str_or(reader, "KEX", def);
    // These two exact texts are replaced by the longer lists, which keep dh-gex-sha1 at the same
    // end. A list that differs in any character is taken as the stored choice.
    if (!std::strcmp(kex, "dh-group14-sha1,dh-group1-sha1,rsa,WARN,dh-gex-sha1")) {
        mem_free(kex);
        kex = str_dup(KEX_DEFAULT_GEX_LAST);
    } else if (!std::strcmp(kex, "dh-gex-sha1,dh-group14-sha1,dh-group1-sha1,rsa,WARN")) {
        mem_free(kex);
        kex = str_dup(KEX_DEFAULT);
    }
    read_setting_prefs(kex, &kex_pref_map, conf, CONF_KEX);
    mem_free(kex);
}

// An empty default leaves the whole order to the table. For the ciphers that gives aes, chacha20,
// aesgcm, 3des, WARN, des, blowfish, arcfour.
void load_prefs(SettingsReader *reader, Conf *conf, const char *keyword, const char *def,
                const PrefMap *map, int key)
{
    char *s = read_str_or(reader, keyword, def);
    read_setting_prefs(s, map, conf, key);
    mem_free(s);
}

void load_colours(SettingsReader *reader, Conf *conf)
{
    // Colour i fills the subkeys 3i to 3i+2. The default of Colour8, "187,0,0", sets 24 to 187 and
    // both 25 and 26 to 0.
    for (int i = 0; i < 22; i++) {
        char key[16];
        std::snprintf(key, sizeof(key), "Colour%d", i);
        char *s = read_str_or(reader, key, default_palette[i]);
        int c0, c1, c2;
        bool ok = std::sscanf(s, "%d,%d,%d", &c0, &c1, &c2) == 3;
        // A malformed text leaves a colour that the Conf already holds as it is. The check for an
        // existing entry matters because ok is false after a partial parse too, when c0 may be set
        // but c2 is not.
        if (!ok && !has_int_int(conf, CONF_Colour, 3 * i)) {
            // A new store must still get every entry of the palette.
            ok = std::sscanf(default_palette[i], "%d,%d,%d", &c0, &c1, &c2) == 3;
        }
        if (ok) {
            conf_set_int_int(conf, CONF_Colour, 3 * i, c0);
            conf_set_int_int(conf, CONF_Colour, 3 * i + 1, c1);
            conf_set_int_int(conf, CONF_Colour, 3 * i + 2, c2);
        }
        mem_free(s);
    }
}

void load_wordness(SettingsReader *reader, Conf *conf)
{
    for (int b = 0; b < 256; b += 32) {
        char key[16];
        std::snprintf(key, sizeof(key), "Wordness%d", b);
        char *s = read_str_or(reader, key, default_wordness[b / 32]);
        const char *p = s;
        for (int c = b; c < b + 32; c++) {
            // A list that is too short is filled up with 0: "1,2" under Wordness32 sets code 32 to
            // 1, code 33 to 2 and codes 34 to 63 to 0. Numbers beyond the 32nd are ignored.
            int v = 0;
            if (*p) {
                v = std::atoi(p);
                const char *comma = std::strchr(p, ',');
                p = comma ? comma + 1 : p + std::strlen(p);
            }
            conf_set_int_int(conf, CONF_Wordness, c, v);
        }
        mem_free(s);
    }
}

// Turns the stored word into a number: "implicit" is 1, "explicit" 2, "custom:" 3 and other text
// 0, while a missing key gives the caller's absent value. For "custom:abc" the key becomes 3 and
// custom_key "abc". The custom text is emptied first so that a reused Conf does not keep an
// earlier one.
void load_paste_action(SettingsReader *reader, Conf *conf, const char *keyword, int key,
                       int custom_key, int absent)
{
    conf_set_str(conf, custom_key, "");
    char *s = read_setting_s(reader, keyword);
    int value = absent;
    if (s) {
        if (!std::strcmp(s, "implicit")) {
            value = 1;
        } else if (!std::strcmp(s, "explicit")) {
            value = 2;
        } else if (str_has_prefix(s, "custom:")) {
            value = 3;
            conf_set_str(conf, custom_key, s + 7);
        } else {
            value = 0;
        }
        mem_free(s);
    }
    conf_set_int(conf, key, value);
}

}  // namespace

// Takes effect at the next load_open_settings; a Conf that is already filled does not change.
void settings_set_default_protocol(int protocol)
{
    default_protocol_value = protocol;
}

void settings_set_default_port(int port)
{
    default_port_value = port;
}

// Accepts a null reader: each read then finds nothing and the defaults are set. The table pass
// comes first, because the last step below relies on CONF_EmbedPrivateKey being loaded.
void load_open_settings(SettingsReader *reader, Conf *conf)
{
    for (int k = 0; k < CONF_N_KEYS; k++)
        load_table_key(reader, conf, k);

    // The defaults are set first and stay when the protocol name is missing or unknown. PortNumber
    // is not read in that case, so a stored port counts only together with a known protocol.
    conf_set_int(conf, CONF_Protocol, default_protocol_value);
    conf_set_int(conf, CONF_PortNumber, default_port_value);
    char *prot = read_str_or(reader, "Protocol", "default");
    if (const BackendInfo *be = backend_vt_from_name(prot)) {
        conf_set_int(conf, CONF_Protocol, be->protocol);
        conf_set_int(conf, CONF_PortNumber, read_setting_i(reader, "PortNumber", default_port_value));
    }
    mem_free(prot);

    // Minutes and seconds from a file: a sum beyond the int range is clamped to it.
    long long ping = static_cast<long long>(read_setting_i(reader, "PingInterval", 0)) * 60 +
                     read_setting_i(reader, "PingIntervalSecs", 0);
    // One minute and 30 seconds give 90. A stored 40000000 minutes make 2400000000 seconds, which
    // the long long sum holds but an int does not, so the result is INT_MAX.
    conf_set_int(conf, CONF_PingInterval,
                 static_cast<int>(std::clamp<long long>(ping, INT_MIN, INT_MAX)));
    load_terminal_modes(reader, conf);
    load_proxy_method(reader, conf);
    // The result is not needed here, as an empty environment is valid, whereas the terminal modes
    // must be filled in when nothing is stored.
    read_setting_map(reader, "Environment", conf, CONF_Environment);
    conf_set_bool(conf, CONF_GssapiFwd, read_setting_i(reader, "GssapiFwd", 0) != 0);
    load_prefs(reader, conf, "Cipher", "", &cipher_pref_map, CONF_Cipher);
    load_kex(reader, conf);
    load_prefs(reader, conf, "HostKey", "ed25519,ecdsa,rsa,dsa,WARN", &hostkey_pref_map,
               CONF_HostKey);
    conf_set_int(conf, CONF_GssapiRekey, read_setting_i(reader, "GssapiRekey", 2));
    conf_set_bool(conf, CONF_AuthGSSAPI, read_setting_i(reader, "AuthGSSAPI", 1) != 0);
    conf_set_bool(conf, CONF_AuthGSSAPIKEX, read_setting_i(reader, "AuthGSSAPIKEX", 1) != 0);
    load_prefs(reader, conf, "GSSLibs", "", &gsslib_pref_map, CONF_GSSLibs);
    Filename *gss = read_setting_filename(reader, "GSSCustom");
    if (!gss)
        gss = settings_default_filename("GSSCustom");
    conf_set_filename(conf, CONF_GSSCustom, gss);
    filename_free(gss);

    // When RemoteQTitleAction gives no known value, NoRemoteQTitle decides: nonzero or absent
    // means 1, and 0 means 2.
    int title;
    if (!conf_enum_from_stored(&title_query_map, read_setting_i(reader, "RemoteQTitleAction", -1),
                               &title))
        title = read_setting_i(reader, "NoRemoteQTitle", 1) != 0 ? 1 : 2;
    conf_set_int(conf, CONF_RemoteQTitleAction, title);

    conf_set_int(conf, CONF_BellOverloadT, read_setting_i(reader, "BellOverloadT", 2000));
    conf_set_int(conf, CONF_BellOverloadS, read_setting_i(reader, "BellOverloadS", 5000));
    load_colours(reader, conf);
    load_wordness(reader, conf);
    load_paste_action(reader, conf, "MousePaste", CONF_MousePaste, CONF_MousePasteCustom, 2);
    load_paste_action(reader, conf, "CtrlShiftIns", CONF_CtrlShiftIns, CONF_CtrlShiftInsCustom, 2);
    load_paste_action(reader, conf, "CtrlShiftCV", CONF_CtrlShiftCV, CONF_CtrlShiftCVCustom, 0);
    read_setting_map(reader, "PortForwardings", conf, CONF_PortForwardings);
    read_setting_map(reader, "PortForwardingComments", conf, CONF_PortForwardingComments);

    // The stored numbers run opposite to those in the Conf: 0, 1 and 2 become 2, 1 and 0. BuggyMAC
    // is consulted when BugHMAC2 is 0 or absent, and a 1 there has the same effect as a stored 2.
    int hmac = read_setting_i(reader, "BugHMAC2", 0);
    int hmac_value = 2 - hmac;
    if (hmac == 0 && read_setting_i(reader, "BuggyMAC", 0) == 1)
        hmac_value = 0;
    conf_set_int(conf, CONF_BugHMAC2, hmac_value);

    read_setting_map(reader, "SSHManualHostKeys", conf, CONF_SSHManualHostKeys);

    // A stored key is loaded just when embedding is on. Otherwise the Conf gets the empty text, so
    // that no key from an earlier load remains in it.
    char *key = nullptr;
    if (conf_get_bool(conf, CONF_EmbedPrivateKey))
        key = read_setting_s(reader, "PrivateKey");
    conf_set_str(conf, CONF_PrivateKey, key ? key : "");
    if (key)
        str_wipe_free(key);
}
