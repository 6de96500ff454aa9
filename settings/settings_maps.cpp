// Keys with string subkeys, stored as one text of escaped subkey=value items.
#include <cstring>
#include <string>

#include "settings/settings_conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

// The names are the subkeys under which modes are stored, so changing one would orphan its entry
// in existing sessions. The length also appears in the header declaration, and both must change
// together.
const char *const terminal_mode_names[54] = {
    "INTR",   "QUIT",   "ERASE",  "KILL",   "EOF",     "EOL",     "EOL2",   "START",  "STOP",
    "SUSP",   "DSUSP",  "REPRINT", "WERASE", "LNEXT",  "FLUSH",   "SWTCH",  "STATUS", "DISCARD",
    "IGNPAR", "PARMRK", "INPCK",  "ISTRIP", "INLCR",   "IGNCR",   "ICRNL",  "IUCLC",  "IXON",
    "IXANY",  "IXOFF",  "IMAXBEL", "IUTF8", "ISIG",    "ICANON",  "XCASE",  "ECHO",   "ECHOE",
    "ECHOK",  "ECHONL", "NOFLSH", "TOSTOP", "IEXTEN",  "ECHOCTL", "ECHOKE", "PENDIN", "OPOST",
    "OLCUC",  "ONLCR",  "OCRNL",  "ONOCR",  "ONLRET",  "CS7",     "CS8",    "PARENB", "PARODD",
};

namespace {

// The type letter of a forwarding subkey: after an optional address-family digit.
size_t forwarding_type_pos(const std::string &subkey)
{
    return !subkey.empty() && (subkey[0] == '4' || subkey[0] == '6') ? 1 : 0;
}

// Puts a backslash before the characters that separate items, so that read_setting_map can tell
// them from data. The text a,b=c is written as a\,b\=c.
void put_escaped(strbuf *sb, const char *s)
{
    for (; *s; s++) {
        if (*s == ',' || *s == '=' || *s == '\\')
            put_byte(sb, '\\');
        put_byte(sb, static_cast<unsigned char>(*s));
    }
}

void delete_all(Conf *conf, int key)
{
    // Asks for subkey 0 each time, because a deletion moves the remaining ones up. The name is
    // copied first, since it may go away with the entry being deleted.
    while (const char *sub = conf_get_str_nth_subkey(conf, key, 0)) {
        char *copy = str_dup(sub);
        conf_del_str_str(conf, key, copy);
        mem_free(copy);
    }
}

}  // namespace

// Replaces the key's entries instead of merging. An empty stored text still counts as stored and
// returns true with no entries; false means that there was no default text either.
bool read_setting_map(SettingsReader *reader, const char *keyword, Conf *conf, int key)
{
    delete_all(conf, key);
    char *text = read_setting_s(reader, keyword);
    if (!text)
        text = settings_default_str(keyword);
    if (!text)
        return false;
    const char *p = text;
    while (*p) {
        // One item: the characters up to an unescaped comma, each with its escaped flag.
        std::string chars;
        // Holds one flag for each character of chars, so that an equals sign written with a
        // backslash is not taken for a separator later on.
        std::string escaped;
        for (; *p && *p != ','; p++) {
            if (*p == '\\') {
                if (!p[1]) {
                    // Steps onto the terminating null, which also ends the outer loop after this
                    // item.
                    p++;
                    break;  // a lone backslash ends the text
                }
                p++;
                chars += *p;
                escaped += '1';
            } else {
                chars += *p;
                escaped += '0';
            }
        }
        if (*p == ',')
            p++;
        // The subkey ends at the first unescaped equals sign and the value starts after the last
        // one, so "a=b=c" gives "a" and "c". Without such a sign the whole item is the subkey and
        // the value is empty.
        size_t first = std::string::npos, last = std::string::npos;
        for (size_t i = 0; i < chars.size(); i++) {
            if (chars[i] == '=' && escaped[i] == '0') {
                if (first == std::string::npos)
                    first = i;
                last = i;
            }
        }
        std::string subkey = first == std::string::npos ? chars : chars.substr(0, first);
        std::string value = first == std::string::npos ? "" : chars.substr(last + 1);
        // In a text a dynamic forwarding has the type letter D, but in the Conf it is an L entry
        // with the value "D". So "4D1080=" becomes the subkey "4L1080".
        if (key == CONF_PortForwardings) {
            size_t t = forwarding_type_pos(subkey);
            if (t < subkey.size() && subkey[t] == 'D') {
                subkey[t] = 'L';
                value.assign(1, 'D');
            }
        }
        conf_set_str_str(conf, key, subkey.c_str(), value.c_str());
        mem_wipe(chars.data(), chars.size());
    }
    str_wipe_free(text);
    return true;
}

// An empty map still writes an empty text, which on loading means no entries instead of the
// default.
void write_setting_map(SettingsWriter *writer, const char *keyword, Conf *conf, int key)
{
    strbuf *sb = strbuf_new();
    const char *subkey = nullptr;
    const char *value;
    bool first = true;
    while ((value = conf_get_str_next_subkey(conf, key, subkey, &subkey)) != nullptr) {
        if (!first)
            put_byte(sb, ',');
        first = false;
        // Manual host keys are a plain set, so the subkey alone is written, and reading an item
        // without an equals sign restores it with an empty value.
        if (key == CONF_SSHManualHostKeys) {
            put_escaped(sb, subkey);
            continue;
        }
        // The reverse of the change made on reading: "L1080" with the value "D" is written as
        // "D1080=".
        if (key == CONF_PortForwardings && !std::strcmp(value, "D")) {
            std::string s = subkey;
            size_t l = s.find('L');
            if (l != std::string::npos)
                s[l] = 'D';
            put_escaped(sb, s.c_str());
            put_byte(sb, '=');
            continue;
        }
        put_escaped(sb, subkey);
        put_byte(sb, '=');
        put_escaped(sb, value);
    }
    write_setting_s(writer, keyword, sb->s);
    strbuf_free(sb);
}
