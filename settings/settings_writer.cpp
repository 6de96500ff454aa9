// The settings writer: collects keyword and value pairs and commits them in one go, to a
// profile file (through a temporary file and a move) or to the default settings.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/storage.h"
#include "settings/storage_platform.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

// Collects settings in memory and commits them when the writer is closed. open_settings_w picks
// one of two modes: a profile path gets a text buffer that starts with this header, the default
// settings get a list of key and value strings. The typed write functions end in write_setting_s,
// which appends to the buffer of that mode. close_settings_w then adds the private key and kept
// sections and replaces the profile through a temporary file, or rewrites the defaults section,
// and frees the writer.
const char profile_file_header[] =
    "; Vantu Larimon session profile\r\n"
    "; Double-click (or run 'vantulr <file>') to connect.\r\n"
    "[Vantu Session]\r\n";
// open_settings_w copies PROFILE_FILE_HEADER_LEN bytes, so that constant must change together with
// the text; the 1 is the closing NUL.
static_assert(sizeof(profile_file_header) - 1 == PROFILE_FILE_HEADER_LEN);

struct SettingsWriter {
    strbuf *text;  // the profile being built; null for the default settings
    char *final_path;
    char *temp_path;
    // Held back until close_settings_w in profile mode, since it normally goes into a section of
    // its own after the last setting.
    char *private_key;
    strbuf *kept;      // other sections of the existing profile, or null
    strbuf *defaults;  // default settings: key and value, NUL-terminated, in order
};

namespace {

bool only_blanks(ptrlen line)
{
    for (size_t i = 0; i < line.len; i++) {
        char c = ptrlen_chars(line)[i];
        if (c != ' ' && c != '\t')
            return false;
    }
    return true;
}

bool is_own_section(ptrlen name)
{
    return section_name_matches(name, "Vantu Session") || section_name_matches(name, "Private Key");
}

// Receives the lines of the old profile. Lines before the first header, and the sections the
// writer produces itself, are dropped. Blank lines are dropped too, and one is put before each
// kept header except the first, so repeated saves do not pile them up.
void keep_line(void *ctx, ptrlen line, ptrlen section, bool is_header)
{
    strbuf *kept = static_cast<strbuf *>(ctx);
    if (!section.ptr || is_own_section(section))
        return;
    if (is_header) {
        if (kept->len)
            put_data(kept, "\r\n", 2);
    } else if (only_blanks(line)) {
        return;
    }
    put_data_ptrlen(kept, line);
    put_data(kept, "\r\n", 2);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether the reader gives the key text back unchanged from a private-key section: every line
// (split at LF) is not empty, holds no CR, has no blank at either end and does not start a
// comment or a section header.
bool key_section_keeps(const char *key)
{
    for (const char *line = key;;) {
        const char *end = std::strchr(line, '\n');
        size_t n = end ? static_cast<size_t>(end - line) : std::strlen(line);
        // The !n test comes first because line[0] and line[n - 1] need at least one character. It
        // also catches a key that ends in LF: "abc" plus LF leaves an empty last line and fails.
        if (!n || is_blank(line[0]) || is_blank(line[n - 1]) || line[0] == ';' || line[0] == '#' ||
            std::memchr(line, '\r', n) || (line[0] == '[' && std::memchr(line, ']', n)))
            return false;
        if (!end)
            return true;
        line = end + 1;
    }
}

void writer_free(SettingsWriter *w)
{
    if (w->text)
        strbuf_free(w->text);
    if (w->kept)
        strbuf_free(w->kept);
    if (w->defaults)
        strbuf_free(w->defaults);
    if (w->private_key)
        str_wipe_free(w->private_key);
    mem_free(w->final_path);
    mem_free(w->temp_path);
    mem_free(w);
}

// Zeroed fields let writer_free run on a half-built writer, as it does when the temporary file
// cannot be created.
SettingsWriter *writer_new()
{
    SettingsWriter *w = mem_new_array<SettingsWriter>(1);
    std::memset(w, 0, sizeof(*w));
    return w;
}

// Writes the profile text to the temporary file and moves it into place. Null or an error text.
char *commit_profile(SettingsWriter *w)
{
    std::FILE *fp = std::fopen(w->temp_path, "wb");
    const char *why = nullptr;
    if (!fp)
        why = std::strerror(errno);
    if (fp && std::fwrite(w->text->u, 1, w->text->len, fp) != w->text->len)
        why = std::strerror(errno);
    // The stream is closed even after a failed write, and the first error stays in why. The result
    // of fclose counts because buffered bytes may reach the file only then.
    if (fp && std::fclose(fp) != 0 && !why)
        why = std::strerror(errno);
    // The move comes only once the whole text is written and closed, so an earlier failure leaves
    // the existing profile as it was.
    if (!why && storage_move_replace(w->temp_path, w->final_path, &why))
        return nullptr;
    std::remove(w->temp_path);
    return str_printf("Unable to save the session profile\n%s\n\n%s", w->final_path, why);
}

char *commit_defaults(SettingsWriter *w)
{
    IniDocument *doc = ini_open(true);
    // Clearing first keeps keys that this save does not write from surviving.
    ini_clear_section(doc, DEFAULT_SETTINGS_NAME, true);
    for (size_t pos = 0; pos < w->defaults->len;) {
        const char *key = w->defaults->s + pos;
        // Pairs lie back to back: for "Present" and "1" the key is at 0, the value at 8 and the
        // next pair at 10.
        const char *value = key + std::strlen(key) + 1;
        pos = static_cast<size_t>(value + std::strlen(value) + 1 - w->defaults->s);
        char *utf8 = settings_ansi_to_utf8(value);
        ini_set(doc, DEFAULT_SETTINGS_NAME, key, utf8);
        str_wipe_free(utf8);
    }
    char *err = ini_save(doc) ? nullptr : settings_file_error_text();
    ini_close(doc);
    return err;
}

}  // namespace

// On failure it returns null and sets *error to a text the caller frees. A writer it returns must
// go to close_settings_w, the step that commits and frees it.
SettingsWriter *open_settings_w(const char *name, char **error)
{
    *error = nullptr;
    if (is_session_profile_path(name)) {
        SettingsWriter *w = writer_new();
        w->final_path = str_dup(name);
        w->temp_path = str_concat(name, ".tmp", nullptr);
        // Creating the temporary file now reports an unwritable folder before any setting is
        // gathered; commit_profile opens it again for the real text.
        std::FILE *fp = std::fopen(w->temp_path, "wb");
        if (!fp) {
            *error = str_printf("Unable to create profile file\n%s\n\n%s", name,
                                std::strerror(errno));
            writer_free(w);
            return nullptr;
        }
        std::fclose(fp);
        if (strbuf *old = read_file_into_strbuf(name)) {
            strbuf *kept = strbuf_new_secret();
            profile_scan_lines(ptrlen_of(old), keep_line, kept);
            if (kept->len)
                w->kept = kept;
            else
                strbuf_free(kept);
            strbuf_free(old);
        }
        w->text = strbuf_new_secret();
        put_data(w->text, profile_file_header, PROFILE_FILE_HEADER_LEN);
        return w;
    }
    if (!is_default_settings_name(name)) {
        *error = str_printf("Sessions can only be saved as session profile files (*%s).",
                            SESSION_PROFILE_EXT);
        return nullptr;
    }
    if (!settings_file_writable()) {
        *error = settings_file_error_text();
        return nullptr;
    }
    SettingsWriter *w = writer_new();
    w->defaults = strbuf_new_secret();
    return w;
}

void write_setting_s(SettingsWriter *w, const char *key, const char *value)
{
    if (!w)
        return;
    if (w->defaults) {
        put_data(w->defaults, key, std::strlen(key) + 1);
        put_data(w->defaults, value, std::strlen(value) + 1);
        return;
    }
    // Reached for profiles only; the default settings store this key like the others. A repeated
    // write replaces the former key, and an empty value means that no key is saved.
    if (!std::strcmp(key, "PrivateKey")) {
        if (w->private_key)
            str_wipe_free(w->private_key);
        w->private_key = *value ? str_dup(value) : nullptr;
        return;
    }
    put_data(w->text, key, std::strlen(key));
    put_byte(w->text, '=');
    escape_setting_value(w->text, value);
    put_data(w->text, "\r\n", 2);
}

void write_setting_i(SettingsWriter *w, const char *key, int value)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%d", value);
    write_setting_s(w, key, buf);
}

void write_setting_filename(SettingsWriter *w, const char *key, const Filename *value)
{
    write_setting_s(w, key, value->cpath);
}

// One font becomes four settings: a key "Font" gives Font, FontIsBold, FontCharSet and FontHeight.
void write_setting_fontspec(SettingsWriter *w, const char *key, const FontSetting *font)
{
    write_setting_s(w, key, font->name);
    char *k = str_concat(key, "IsBold", nullptr);
    write_setting_i(w, k, font->bold ? 1 : 0);
    mem_free(k);
    k = str_concat(key, "CharSet", nullptr);
    write_setting_i(w, k, font->charset);
    mem_free(k);
    k = str_concat(key, "Height", nullptr);
    write_setting_i(w, k, font->height);
    mem_free(k);
}

// The writer is freed on failure too, so w must not be used afterwards. The result is null on
// success, otherwise an error text the caller frees.
char *close_settings_w(SettingsWriter *w)
{
    if (!w)
        return nullptr;
    char *err;
    if (w->defaults) {
        err = commit_defaults(w);
    } else {
        // This must come before another section header is added, so that an escaped PrivateKey
        // line still falls under [Vantu Session].
        if (w->private_key && !key_section_keeps(w->private_key)) {
            // The section would lose or misread part of it: an escaped setting keeps it whole.
            put_data(w->text, "PrivateKey=", 11);
            escape_setting_value(w->text, w->private_key);
            put_data(w->text, "\r\n", 2);
        } else if (w->private_key) {
            put_data(w->text, "\r\n[Private Key]\r\n", 17);
            for (const char *p = w->private_key; *p; p++) {
                if (*p == '\n')
                    put_data(w->text, "\r\n", 2);
                else if (*p != '\r')
                    put_byte(w->text, static_cast<unsigned char>(*p));
            }
            put_data(w->text, "\r\n", 2);
        }
        // Kept sections go last, because a header among the settings would cut off the ones after
        // it from the session section.
        if (w->kept) {
            put_data(w->text, "\r\n", 2);
            put_data(w->text, w->kept->u, w->kept->len);
        }
        err = commit_profile(w);
    }
    writer_free(w);
    return err;
}
