// Recording a Conf through a settings writer: the table-driven keys, then the custom ones.
#include <cstdio>
#include <cstring>

#include "settings/settings_conf.h"
#include "settings/storage_platform.h"
#include "utils/backend_info.h"
#include "utils/base64.h"
#include "utils/charset.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

#ifdef _WIN32
#include <cwchar>
#endif

namespace {

// Turns a Conf into keyword and value pairs and hands them to a SettingsWriter. save_open_settings
// first runs save_table_key over the key table, which passes over custom keys, then writes further
// settings by name. The private key comes last: with embedding on, read_key_file reads it from
// disk and the Conf itself is updated. settings_protect_secret and settings_unprotect_secret
// convert a secret to and from its stored form. Nothing is committed here; that happens when the
// caller closes the writer.
constexpr size_t PRIVATE_KEY_MAX = 262144;

void save_table_key(SettingsWriter *w, Conf *conf, int k)
{
    const ConfKeyInfo &info = conf_key_info[k];
    if (info.flags & (CONF_SAVE_CUSTOM | CONF_NOT_STORED))
        return;
    // One table row yields one keyword, so a key with subkeys has to carry one of the two flags
    // tested above.
    VT_ASSERT(info.subkey_type == CONF_TYPE_NONE);
    const char *kw = info.save_keyword;
    switch (info.value_type) {
    case CONF_TYPE_BOOL:
        write_setting_i(w, kw, conf_get_bool(conf, k) ? 1 : 0);
        break;
    case CONF_TYPE_INT: {
        int v = conf_get_int(conf, k);
        // With an enum map the mapped number is stored, not the in-memory one. A value with no
        // mapping ends in consistency_stop instead of being written unmapped.
        if (info.enum_map) {
            int stored;
            if (!conf_enum_to_stored(info.enum_map, v, &stored))
                consistency_stop("save_open_settings: unmapped integer value");
            v = stored;
        }
        write_setting_i(w, kw, v);
        break;
    }
    case CONF_TYPE_STR:
        // The proxy password is the one string key here that goes through settings_protect_secret.
        // The temporary text is wiped on release because it can hold the plain password.
        if (k == CONF_ProxyPassword) {
            char *stored = settings_protect_secret(conf_get_str(conf, k));
            write_setting_s(w, kw, stored);
            str_wipe_free(stored);
        } else {
            write_setting_s(w, kw, conf_get_str(conf, k));
        }
        break;
    case CONF_TYPE_STR_AMBI: {
        // The flag tells which encoding the value is in. UTF-8 text goes through UTF-16 to code
        // page 0, so the writer gets one encoding for either kind; commit_defaults relies on that
        // when it converts values from ANSI to UTF-8.
        bool utf8;
        const char *s = conf_get_str_ambi(conf, k, &utf8);
        if (utf8) {
            char16_t *wide = utf8_to_wide(s);
            char *ansi = wide_to_str_cp(0, wide, "?");
            write_setting_s(w, kw, ansi);
            mem_free(ansi);
            mem_free(wide);
        } else {
            write_setting_s(w, kw, s);
        }
        break;
    }
    case CONF_TYPE_FILENAME:
        write_setting_filename(w, kw, conf_get_filename(conf, k));
        break;
    case CONF_TYPE_FONT:
        write_setting_fontspec(w, kw, conf_get_font(conf, k));
        break;
    default:
        consistency_stop("bad key type in save_open_settings");
    }
}

// The result is either a literal or the text of scratch, so scratch must outlive its use. For v =
// 3 and custom text "abc" it is "custom:abc"; a number outside 1 to 3 gives "none".
const char *paste_word(int v, const char *custom, strbuf *scratch)
{
    switch (v) {
    case 1:
        return "implicit";
    case 2:
        return "explicit";
    case 3:
        put_fmt(scratch, "custom:%s", custom);
        return scratch->s;
    default:
        return "none";
    }
}

void save_paste_action(SettingsWriter *w, Conf *conf, const char *keyword, int key, int custom_key)
{
    StrbufPtr scratch(strbuf_new());
    write_setting_s(w, keyword, paste_word(conf_get_int(conf, key), conf_get_str(conf, custom_key),
                                           scratch.get()));
}

void save_prefs(SettingsWriter *w, Conf *conf, const char *keyword, const PrefMap *map, int key)
{
    char *s = write_setting_prefs_text(map, conf, key);
    write_setting_s(w, keyword, s);
    mem_free(s);
}

// Reads the key file to embed: CRs dropped, trailing LFs removed. Null with *why set when the
// file cannot be read or is not a text key.
char *read_key_file(const Filename *fn, const char **why)
{
#ifdef _WIN32
    std::FILE *fp = _wfopen(fn->wpath, L"rb");
#else
    std::FILE *fp = std::fopen(fn->cpath, "rb");
#endif
    if (!fp) {
        *why = "it cannot be opened";
        return nullptr;
    }
    strbuf *buf = strbuf_new_secret();
    unsigned char block[4096];
    bool valid = true;
    size_t got;
    while (valid && (got = std::fread(block, 1, sizeof(block), fp)) > 0) {
        for (size_t i = 0; i < got && valid; i++) {
            // A zero byte would end the C string early when the text is copied below, so it
            // disqualifies the file.
            if (block[i] == 0) {
                valid = false;
                *why = "it is not a text file";
            } else if (block[i] != '\r') {
                put_byte(buf, block[i]);
                // Checked after the byte is added, so exactly 262144 kept bytes pass and one more
                // fails; dropped CRs do not count.
                if (buf->len > PRIVATE_KEY_MAX) {
                    valid = false;
                    *why = "it is too large";
                }
            }
        }
    }
    bool read_error = std::ferror(fp) != 0;
    std::fclose(fp);
    mem_wipe(block, sizeof(block));
    if (read_error && valid) {
        valid = false;
        *why = "reading it failed";
    }
    // Trailing LFs go before the empty check, so a file of line ends alone counts as empty. It
    // also matters to key_section_keeps, which refuses a text ending in LF because its last line
    // is empty.
    while (buf->len && buf->s[buf->len - 1] == '\n')
        strbuf_truncate(buf, buf->len - 1);
    if (valid && !buf->len) {
        valid = false;
        *why = "it is empty";
    }
    if (!valid) {
        strbuf_free(buf);
        return nullptr;
    }
    char *text = str_dup(buf->s);
    strbuf_free(buf);
    return text;
}

}  // namespace

// Gives PROTECTED_SECRET_PREFIX followed by the base64 of the storage_protect blob. An empty
// secret, or one for which storage_protect reports failure, comes back as a plain copy, so the
// caller gets a new string in each case.
char *settings_protect_secret(const char *plain)
{
    unsigned char *blob;
    size_t bloblen;
    if (!*plain || !storage_protect(plain, std::strlen(plain), &blob, &bloblen))
        return str_dup(plain);
    strbuf *enc = base64_encode_strbuf(ptrlen_make(blob, bloblen), 0);
    mem_wipe_free(blob, bloblen);
    char *out = str_concat(PROTECTED_SECRET_PREFIX, enc->s, nullptr);
    strbuf_free(enc);
    return out;
}

// Text without the prefix is taken as a plain value. With the prefix, empty or malformed base64 or
// a blob that cannot be unprotected makes it return the stored text as it is, prefix included. The
// result is a new string.
char *settings_unprotect_secret(const char *stored)
{
    if (!str_has_prefix(stored, PROTECTED_SECRET_PREFIX))
        return str_dup(stored);
    ptrlen b64 = ptrlen_of(stored + std::strlen(PROTECTED_SECRET_PREFIX));
    if (!b64.len || !base64_is_valid(b64))
        return str_dup(stored);
    strbuf *blob = base64_decode_strbuf(b64);
    unsigned char *plain;
    size_t plainlen;
    bool ok = storage_unprotect(blob->u, blob->len, &plain, &plainlen);
    strbuf_free(blob);
    if (!ok)
        return str_dup(stored);
    char *out = mem_new_array<char>(plainlen + 1);
    std::memcpy(out, plain, plainlen);
    out[plainlen] = 0;
    mem_wipe_free(plain, plainlen);
    return out;
}

// Returns null, or a new warning text when the key file could not be embedded; the other settings
// are written in either case.
char *save_open_settings(SettingsWriter *w, Conf *conf)
{
    for (int k = 0; k < CONF_N_KEYS; k++)
        save_table_key(w, conf, k);

    write_setting_i(w, "Present", 1);
    const BackendInfo *be = backend_vt_from_proto(conf_get_int(conf, CONF_Protocol));
    write_setting_s(w, "Protocol", be ? be->id : "raw");
    // Split into whole minutes and remaining seconds: 90 gives PingInterval 1 and PingIntervalSecs
    // 30.
    int ping = conf_get_int(conf, CONF_PingInterval);
    write_setting_i(w, "PingInterval", ping / 60);
    write_setting_i(w, "PingIntervalSecs", ping % 60);
    write_setting_map(w, "TerminalModes", conf, CONF_TerminalModes);
    write_setting_map(w, "Environment", conf, CONF_Environment);
    write_setting_i(w, "GssapiFwd", conf_get_bool(conf, CONF_GssapiFwd) ? 1 : 0);
    save_prefs(w, conf, "Cipher", &cipher_pref_map, CONF_Cipher);
    save_prefs(w, conf, "KEX", &kex_pref_map, CONF_KEX);
    save_prefs(w, conf, "HostKey", &hostkey_pref_map, CONF_HostKey);
    write_setting_i(w, "GssapiRekey", conf_get_int(conf, CONF_GssapiRekey));
    write_setting_i(w, "AuthGSSAPI", conf_get_bool(conf, CONF_AuthGSSAPI) ? 1 : 0);
    write_setting_i(w, "AuthGSSAPIKEX", conf_get_bool(conf, CONF_AuthGSSAPIKEX) ? 1 : 0);
    save_prefs(w, conf, "GSSLibs", &gsslib_pref_map, CONF_GSSLibs);
    write_setting_filename(w, "GSSCustom", conf_get_filename(conf, CONF_GSSCustom));
    write_setting_i(w, "BellOverloadT", conf_get_int(conf, CONF_BellOverloadT));
    write_setting_i(w, "BellOverloadS", conf_get_int(conf, CONF_BellOverloadS));
    // Colour i takes three consecutive entries of CONF_Colour from 3 * i: colour 21 uses 63, 64
    // and 65. The value buffer fits the widest case, as three ints of 11 characters, two commas
    // and the NUL make 36 bytes.
    for (int i = 0; i < 22; i++) {
        char key[16], value[48];
        std::snprintf(key, sizeof(key), "Colour%d", i);
        std::snprintf(value, sizeof(value), "%d,%d,%d", conf_get_int_int(conf, CONF_Colour, 3 * i),
                      conf_get_int_int(conf, CONF_Colour, 3 * i + 1),
                      conf_get_int_int(conf, CONF_Colour, 3 * i + 2));
        write_setting_s(w, key, value);
    }
    // The 256 entries are saved as eight settings of 32 numbers, each named by its first index,
    // from Wordness0 to Wordness224.
    for (int b = 0; b < 256; b += 32) {
        char key[16];
        std::snprintf(key, sizeof(key), "Wordness%d", b);
        StrbufPtr value(strbuf_new());
        for (int c = b; c < b + 32; c++)
            put_fmt(value.get(), c == b ? "%d" : ",%d", conf_get_int_int(conf, CONF_Wordness, c));
        write_setting_s(w, key, value->s);
    }
    save_paste_action(w, conf, "MousePaste", CONF_MousePaste, CONF_MousePasteCustom);
    save_paste_action(w, conf, "CtrlShiftIns", CONF_CtrlShiftIns, CONF_CtrlShiftInsCustom);
    save_paste_action(w, conf, "CtrlShiftCV", CONF_CtrlShiftCV, CONF_CtrlShiftCVCustom);
    write_setting_map(w, "PortForwardings", conf, CONF_PortForwardings);
    write_setting_map(w, "PortForwardingComments", conf, CONF_PortForwardingComments);
    write_setting_map(w, "SSHManualHostKeys", conf, CONF_SSHManualHostKeys);

    char *warning = nullptr;
    // With embedding on, a readable key file replaces the key in the Conf. If there is no file
    // name or reading fails, the key already in the Conf stays and is the one written. With
    // embedding off, no PrivateKey is written.
    if (conf_get_bool(conf, CONF_EmbedPrivateKey)) {
        const Filename *fn = conf_get_filename(conf, CONF_PublicKeyFile);
        if (!filename_is_null(fn)) {
            const char *why = nullptr;
            char *key = read_key_file(fn, &why);
            if (key) {
                conf_set_str(conf, CONF_PrivateKey, key);
                str_wipe_free(key);
            } else {
                warning = str_printf("The private key file %s could not be embedded: %s.\n"
                                     "The session was saved with %s.",
                                     fn->cpath, why,
                                     *conf_get_str(conf, CONF_PrivateKey)
                                         ? "the key embedded before"
                                         : "no embedded key");
            }
        }
        const char *key = conf_get_str(conf, CONF_PrivateKey);
        if (*key)
            write_setting_s(w, "PrivateKey", key);
    }
    return warning;
}
