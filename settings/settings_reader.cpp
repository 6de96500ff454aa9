// The settings reader: a profile file or the default settings, looked up by keyword.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "settings/ini.h"
#include "settings/settings.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

// Looks at the keys alone, so a probe with a null value is enough to find or delete a pair.
int pair_cmp(void *a, void *b)
{
    return std::strcmp(static_cast<SettingsPair *>(a)->key, static_cast<SettingsPair *>(b)->key);
}

// The value is wiped because it may be a private key or a password.
void pair_free(SettingsPair *p)
{
    mem_free(p->key);
    str_wipe_free(p->value);
    mem_free(p);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Parsing starts in Session, so settings before any header count. Lines in Ignore are skipped
// until a known header follows.
enum class Mode { Session, Key, Ignore };

// Parses a profile file's text into the reader's tree.
void parse_profile(tree234 *tree, ptrlen text)
{
    const char *p = ptrlen_chars(text);
    size_t len = text.len;
    // Skips a UTF-8 byte order mark, which would otherwise become part of the first line's key or
    // hide a header there.
    if (len >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
        p += 3;
        len -= 3;
    }
    Mode mode = Mode::Session;
    strbuf *keybuf = nullptr;
    size_t pos = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(std::memchr(p + pos, '\n', len - pos));
        size_t end = nl ? static_cast<size_t>(nl - p) : len;
        size_t linelen = end - pos;
        // A CR is dropped just before an LF, so a last line without an LF keeps its CR.
        if (nl && linelen && p[end - 1] == '\r')
            linelen--;
        const char *line = p + pos;
        pos = nl ? end + 1 : len;
        while (linelen && is_blank(*line)) {
            line++;
            linelen--;
        }
        if (linelen && line[0] == '[') {
            const char *close = static_cast<const char *>(std::memchr(line, ']', linelen));
            // A line that opens a bracket but never closes it is no header and falls through to
            // the current section. In a session, "[a=b" sets the key "[a".
            if (close) {
                ptrlen name = ptrlen_make(line + 1, static_cast<size_t>(close - line - 1));
                if (section_name_matches(name, "Private Key")) {
                    mode = Mode::Key;
                    // Several key sections share one buffer, and its existence later shows that
                    // there was at least one.
                    if (!keybuf)
                        keybuf = strbuf_new_secret();
                } else if (section_name_matches(name, "Vantu Session")) {
                    mode = Mode::Session;
                } else {
                    mode = Mode::Ignore;
                }
                continue;
            }
        }
        if (mode == Mode::Session) {
            if (!linelen || line[0] == ';' || line[0] == '#')
                continue;
            const char *eq = static_cast<const char *>(std::memchr(line, '=', linelen));
            if (!eq)
                continue;
            // Blanks are removed around the key but not from the value: "Name = x" gives the key
            // "Name" and the value " x".
            size_t keylen = static_cast<size_t>(eq - line);
            while (keylen && is_blank(line[keylen - 1]))
                keylen--;
            if (!keylen)
                continue;
            char *value = unescape_setting_value(
                ptrlen_make(eq + 1, static_cast<size_t>(line + linelen - eq - 1)));
            // The tree takes over both strings, and a key that occurs twice keeps its last value.
            settings_tree_put(tree, ptrlen_to_str(ptrlen_make(line, keylen)), value);
        } else if (mode == Mode::Key) {
            while (linelen && is_blank(line[linelen - 1]))
                linelen--;
            if (!linelen || line[0] == ';' || line[0] == '#')
                continue;
            // Puts line breaks between the kept lines, with none at the end.
            if (keybuf->len)
                put_byte(keybuf, '\n');
            put_data(keybuf, line, linelen);
        }
    }
    // The section overrides a PrivateKey setting wherever it stands in the file, which is why this
    // waits until all lines are read. An empty section removes that setting as well.
    if (keybuf) {
        SettingsPair probe{const_cast<char *>("PrivateKey"), nullptr};
        if (SettingsPair *old = static_cast<SettingsPair *>(del234(tree, &probe)))
            pair_free(old);
        if (keybuf->len)
            settings_tree_put(tree, str_dup("PrivateKey"), str_dup(keybuf->s));
        strbuf_free(keybuf);
    }
}

SettingsReader *reader_new()
{
    SettingsReader *r = mem_new_array<SettingsReader>(1);
    r->pairs = settings_tree_new();
    return r;
}

}  // namespace

tree234 *settings_tree_new()
{
    return create234(pair_cmp);
}

void settings_tree_put(tree234 *tree, char *key, char *value)
{
    SettingsPair *p = mem_new_array<SettingsPair>(1);
    p->key = key;
    p->value = value;
    // add234 leaves an equal element in place instead of replacing it, so the old pair has to be
    // removed and freed first.
    if (SettingsPair *old = static_cast<SettingsPair *>(del234(tree, p)))
        pair_free(old);
    add234(tree, p);
}

void settings_tree_free(tree234 *tree)
{
    if (!tree)
        return;
    // destroy234 releases the tree but not its elements, so the pairs are taken out and freed one
    // by one.
    while (SettingsPair *p = static_cast<SettingsPair *>(delpos234(tree, 0)))
        pair_free(p);
    destroy234(tree);
}

// Returns null when a profile cannot be read or the name is neither a profile path nor the default
// settings. The read functions treat a null reader as an empty session.
SettingsReader *open_settings_r(const char *name)
{
    if (is_session_profile_path(name)) {
        strbuf *text = read_file_into_strbuf(name);
        if (!text)
            return nullptr;
        SettingsReader *r = reader_new();
        parse_profile(r->pairs, ptrlen_of(text));
        strbuf_free(text);
        return r;
    }
    if (!is_default_settings_name(name))
        return nullptr;
    IniDocument *doc = ini_open(false);
    SettingsReader *r = reader_new();
    const char *key, *value;
    // The values are converted to the ANSI code page here, so both sources give their readers the
    // same encoding.
    for (int i = 0; ini_enum_key(doc, DEFAULT_SETTINGS_NAME, i, &key, &value); i++)
        settings_tree_put(r->pairs, str_dup(key), settings_utf8_to_ansi(value));
    ini_close(doc);
    return r;
}

void close_settings_r(SettingsReader *reader)
{
    if (!reader)
        return;
    settings_tree_free(reader->pairs);
    mem_free(reader);
}

// Returns a new copy that the caller frees; it stays valid after the reader is closed.
char *read_setting_s(SettingsReader *reader, const char *key)
{
    if (!reader)
        return nullptr;
    SettingsPair probe{const_cast<char *>(key), nullptr};
    SettingsPair *p = static_cast<SettingsPair *>(find234(reader->pairs, &probe, nullptr));
    return p ? str_dup(p->value) : nullptr;
}

int read_setting_i(SettingsReader *reader, const char *key, int defvalue)
{
    char *s = read_setting_s(reader, key);
    if (!s)
        return defvalue;
    char *end;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // There must be at least one digit, and just blanks may follow the number. So "22 " gives 22,
    // while "22x" and an empty text give the default.
    bool ok = end != s;
    for (const char *t = end; ok && *t; t++)
        ok = *t == ' ' || *t == '\t';
    mem_free(s);
    if (!ok)
        return defvalue;
    // Numbers out of range are clamped, not rejected: "99999999999" gives INT_MAX. Where long is
    // no wider than int, strtol has already clamped the value.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

Filename *read_setting_filename(SettingsReader *reader, const char *key)
{
    char *s = read_setting_s(reader, key);
    if (!s)
        return nullptr;
    Filename *fn = filename_from_str(s);
    mem_free(s);
    return fn;
}

FontSetting *read_setting_font(SettingsReader *reader, const char *key)
{
    char *name = read_setting_s(reader, key);
    if (!name)
        return nullptr;
    char *k = str_concat(key, "IsBold", nullptr);
    // The parts are stored under the key plus a suffix, for example FontIsBold, FontCharSet and
    // FontHeight for "Font". The defaults given here serve as marks for a missing part.
    int bold = read_setting_i(reader, k, -1);
    mem_free(k);
    k = str_concat(key, "CharSet", nullptr);
    int charset = read_setting_i(reader, k, -1);
    mem_free(k);
    k = str_concat(key, "Height", nullptr);
    int height = read_setting_i(reader, k, INT_MIN);
    mem_free(k);
    FontSetting *font = nullptr;
    // All three parts must be present; otherwise the result is null and load_table_key uses the
    // default font as a whole, never a mix of the two.
    if (bold != -1 && charset != -1 && height != INT_MIN)
        font = font_new(name, bold != 0, height, charset);
    mem_free(name);
    return font;
}
