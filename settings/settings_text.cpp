// Small text and file helpers shared by the settings reader, writer and stores.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/storage.h"
#include "settings/storage_platform.h"
#include "utils/charset.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

// Converts setting text between its stored and in-memory forms, and holds the tests on session
// names and the settings file that the reader, writer and stores share. escape_setting_value and
// unescape_setting_value are a pair: backslash, LF and CR are stored as two characters, so a value
// stays on one line. The backslash in "C:\new" has to be doubled, or it would come back as a line
// feed. The ANSI and UTF-8 converters go through UTF-16 and wipe that intermediate copy.
void escape_setting_value(strbuf *out, const char *value)
{
    for (const char *p = value; *p; p++) {
        if (*p == '\\')
            put_data(out, "\\\\", 2);
        else if (*p == '\n')
            put_data(out, "\\n", 2);
        else if (*p == '\r')
            put_data(out, "\\r", 2);
        else
            put_byte(out, static_cast<unsigned char>(*p));
    }
}

// The output is never longer than the input, so text.len + 1 bytes are enough. A backslash before
// another character, or at the very end, is kept as it is.
char *unescape_setting_value(ptrlen text)
{
    const char *p = ptrlen_chars(text);
    char *out = mem_new_array<char>(text.len + 1);
    size_t o = 0;
    for (size_t i = 0; i < text.len; i++) {
        if (p[i] == '\\' && i + 1 < text.len &&
            (p[i + 1] == 'n' || p[i + 1] == 'r' || p[i + 1] == '\\')) {
            char n = p[++i];
            out[o++] = n == 'n' ? '\n' : n == 'r' ? '\r' : '\\';
        } else {
            out[o++] = p[i];
        }
    }
    out[o] = 0;
    return out;
}

// The counted text need not end in NUL, hence the length test first. Only ASCII letters match
// across case.
bool section_name_matches(ptrlen counted, const char *name)
{
    size_t n = std::strlen(name);
    if (counted.len != n)
        return false;
    const char *c = ptrlen_chars(counted);
    for (size_t i = 0; i < n; i++) {
        unsigned char a = static_cast<unsigned char>(c[i]), b = static_cast<unsigned char>(name[i]);
        if (a >= 'A' && a <= 'Z')
            a += 32;
        if (b >= 'A' && b <= 'Z')
            b += 32;
        if (a != b)
            return false;
    }
    return true;
}

char *settings_utf8_to_ansi(const char *utf8)
{
    char16_t *w = utf8_to_wide(utf8);
    char *s = wide_to_str_cp(0, w, "?");
    mem_wipe_free(w, wide_length(w) * sizeof(char16_t));
    return s;
}

char *settings_ansi_to_utf8(const char *ansi)
{
    char16_t *w = str_to_wide_cp(0, ansi);
    char *s = wide_to_utf8(w);
    mem_wipe_free(w, wide_length(w) * sizeof(char16_t));
    return s;
}

strbuf *read_file_into_strbuf(const char *path)
{
    std::FILE *fp = std::fopen(path, "rb");
    if (!fp)
        return nullptr;
    strbuf *buf = strbuf_new_secret();
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof(block), fp)) > 0)
        put_data(buf, block, got);
    mem_wipe(block, sizeof(block));
    std::fclose(fp);
    return buf;
}

bool is_session_profile_path(const char *name)
{
    if (!name)
        return false;
    size_t n = std::strlen(name);
    // Six characters of extension and at least one before them: a bare extension is not a profile
    // path. The case of the extension does not matter.
    return n >= 7 && section_name_matches(ptrlen_make(name + n - 6, 6), SESSION_PROFILE_EXT);
}

bool is_default_settings_name(const char *name)
{
    return !name || !*name || !std::strcmp(name, DEFAULT_SETTINGS_NAME);
}

char *full_path_name(const char *name)
{
    char *full = storage_full_path(name);
    return full ? full : str_dup(name);
}

bool settings_file_writable()
{
    return ini_ensure_file() && storage_settings_openable_for_write();
}

// Call it right after the failed operation, while ini_last_error still reports that failure. The
// caller frees the text.
char *settings_file_error_text()
{
    const wchar_t *path = ini_path();
    char *ansi = path ? storage_wide_to_ansi(path) : str_dup("vantulr.ini");
    char *text = str_printf("Unable to write the settings file\n%s\n\n%s", ansi,
                            storage_error_text(ini_last_error()));
    mem_free(ansi);
    return text;
}
