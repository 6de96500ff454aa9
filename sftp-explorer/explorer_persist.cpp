/*
 * Reads and rewrites one section of a profile file as key and value pairs, and converts the window
 * placement to and from hexadecimal text. Reading and writing both load the file into memory and
 * scan its lines with collect_pair, which fills a map for the wanted section. Writing merges the
 * new values into that map, copies the lines of other sections with copy_other_line, and appends
 * the section at the end in sorted key order. The file is replaced only when the resulting bytes
 * differ. The maps are wiped before they go.
 */
#include "sftp-explorer/explorer_persist.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "settings/ini_file_platform.h"
#include "settings/settings.h"
#include "utils/charset.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

using PairMap = std::map<std::string, std::string>;

struct Collect {
    const char *section;
    PairMap *pairs;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Takes one scanned line and stores its pair if it lies in the wanted section. In "  Key = v" the
// blanks around the key are dropped, but what follows "=" goes to the unescaping as it stands,
// leading blank included. A repeated key overwrites the earlier value.
void collect_pair(void *ctx, ptrlen line, ptrlen section, bool is_header)
{
    auto *c = static_cast<Collect *>(ctx);
    if (is_header || !section.ptr || !section_name_matches(section, c->section))
        return;
    const char *p = ptrlen_chars(line);
    size_t n = line.len, i = 0;
    while (i < n && is_blank(p[i]))
        i++;
    // The end test has to come first: on a blank line i equals n and p[i] lies outside the line.
    if (i == n || p[i] == ';' || p[i] == '#')
        return;
    const char *eq = static_cast<const char *>(std::memchr(p + i, '=', n - i));
    if (!eq)
        return;
    size_t key_end = static_cast<size_t>(eq - p);
    while (key_end > i && is_blank(p[key_end - 1]))
        key_end--;
    if (key_end == i)
        return;
    size_t value_at = static_cast<size_t>(eq - p) + 1;
    char *value = unescape_setting_value(ptrlen_make(p + value_at, n - value_at));
    (*c->pairs)[std::string(p + i, key_end - i)] = value;
    mem_wipe(value, std::strlen(value));
    mem_free(value);
}

struct CopyOthers {
    const char *section;
    strbuf *out;
};

// Lines are written back with CRLF whatever ending they had, so a file with other line endings
// compares as changed and is rewritten.
void copy_other_line(void *ctx, ptrlen line, ptrlen section, bool)
{
    auto *c = static_cast<CopyOthers *>(ctx);
    if (section.ptr && section_name_matches(section, c->section))
        return;
    put_data(c->out, line.ptr, line.len);
    put_data(c->out, "\r\n", 2);
}

void wipe_pairs(PairMap &pairs)
{
    for (auto &kv : pairs)
        mem_wipe(kv.second.data(), kv.second.size());
    pairs.clear();
}

// The ANSI path as the wide path the file layer takes.
std::wstring wide_path(const std::string &ansi)
{
    char16_t *w = str_to_wide_cp(0, ansi.c_str());
    std::wstring out;
    for (const char16_t *p = w; *p; p++) {
        char32_t u = *p;
        if constexpr (sizeof(wchar_t) == 4) {
            // A 32-bit wchar_t holds whole characters, so a surrogate pair is joined: D83D DE00
            // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Reading p[1] stays inside the text,
            // because at the last unit it is the terminator, which fails the range test.
            if (u >= 0xD800 && u < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
                u = 0x10000 + ((u - 0xD800) << 10) + (p[1] - 0xDC00);
                p++;
            }
        }
        out += static_cast<wchar_t>(u);
    }
    mem_free(w);
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

char *profile_read_value(const char *path, const char *section, const char *key)
{
    StrbufPtr text(read_file_into_strbuf(path));
    if (!text)
        return nullptr;
    PairMap pairs;
    Collect c{section, &pairs};
    profile_scan_lines(ptrlen_of(text.get()), collect_pair, &c);
    auto it = pairs.find(key);
    // The copy must be made before wipe_pairs, which overwrites the text it is taken from. A key
    // with an empty value gives an empty text, not null.
    char *result = it == pairs.end() ? nullptr : str_dup(it->second.c_str());
    wipe_pairs(pairs);
    return result;
}

bool profile_write_section(const char *path, const char *section, const char *const *keys,
                           const char *const *values, int count)
{
    StrbufPtr old(read_file_into_strbuf(path));
    if (!old)
        return false;
    PairMap pairs;
    Collect c{section, &pairs};
    profile_scan_lines(ptrlen_of(old.get()), collect_pair, &c);
    for (int i = 0; i < count; i++) {
        // Erasing first makes a null value a removal. If a key is listed twice, its last entry
        // decides.
        pairs.erase(keys[i]);
        if (values[i])
            pairs[keys[i]] = values[i];
    }

    StrbufPtr out(strbuf_new_secret());
    CopyOthers copy{section, out.get()};
    profile_scan_lines(ptrlen_of(old.get()), copy_other_line, &copy);
    // Cuts trailing blank lines down to a single line end, since the header below brings its own
    // blank line. Without this each rewrite would add another one, and the comparison with the old
    // text would not find them equal.
    while (out->len >= 4 && !std::memcmp(out->s + out->len - 4, "\r\n\r\n", 4))
        strbuf_drop_tail(out.get(), 2);
    // A section whose last key was removed disappears together with its header.
    if (!pairs.empty()) {
        put_fmt(out.get(), "\r\n[%s]\r\n", section);
        for (const auto &kv : pairs) {
            put_data(out.get(), kv.first.data(), kv.first.size());
            put_data(out.get(), "=", 1);
            escape_setting_value(out.get(), kv.second.c_str());
            put_data(out.get(), "\r\n", 2);
        }
    }
    wipe_pairs(pairs);

    // The lengths are compared first, so memcmp stays within both buffers. Equal text counts as
    // success and leaves the file alone.
    if (out->len == old->len && !std::memcmp(out->s, old->s, out->len))
        return true;
    std::string target = path;
    unsigned long error = 0;
    return ini_file_replace(wide_path(target + ".tmp"), wide_path(target), out->s, out->len,
                            &error);
}

std::string explorer_placement_text(const ExplorerPlacement &placement)
{
    const uint32_t fields[] = {
        placement.length,
        placement.flags,
        placement.show_command,
        static_cast<uint32_t>(placement.min_x),
        static_cast<uint32_t>(placement.min_y),
        static_cast<uint32_t>(placement.max_x),
        static_cast<uint32_t>(placement.max_y),
        static_cast<uint32_t>(placement.left),
        static_cast<uint32_t>(placement.top),
        static_cast<uint32_t>(placement.right),
        static_cast<uint32_t>(placement.bottom),
    };
    static_assert(sizeof(fields) == EXPLORER_PLACEMENT_BYTES);
    std::string text;
    for (uint32_t f : fields) {
        // The lowest byte comes first whatever the machine's byte order: a length of 44 (0x2C)
        // becomes "2C000000", and a coordinate of -1 becomes "FFFFFFFF".
        for (int b = 0; b < 4; b++) {
            char pair[3];
            std::snprintf(pair, sizeof(pair), "%02X", static_cast<unsigned>((f >> (8 * b)) & 0xFF));
            text += pair;
        }
    }
    return text;
}

bool explorer_placement_parse(const char *text, ExplorerPlacement *out)
{
    // The exact length has to be settled before the loop, which reads text[2 * i + 1] without a
    // further check.
    if (!text || std::strlen(text) != EXPLORER_PLACEMENT_TEXT_LEN)
        return false;
    uint32_t fields[EXPLORER_PLACEMENT_BYTES / 4] = {};
    for (size_t i = 0; i < EXPLORER_PLACEMENT_BYTES; i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // Byte i belongs to field i / 4, shifted by 8 * (i % 4): byte 5 is bits 8 to 15 of field
        // 1. *out is written only after all checks have passed.
        fields[i / 4] |= static_cast<uint32_t>(hi * 16 + lo) << (8 * (i % 4));
    }
    if (fields[0] != EXPLORER_PLACEMENT_BYTES)
        return false;
    *out = ExplorerPlacement{
        fields[0],
        fields[1],
        fields[2],
        static_cast<int32_t>(fields[3]),
        static_cast<int32_t>(fields[4]),
        static_cast<int32_t>(fields[5]),
        static_cast<int32_t>(fields[6]),
        static_cast<int32_t>(fields[7]),
        static_cast<int32_t>(fields[8]),
        static_cast<int32_t>(fields[9]),
        static_cast<int32_t>(fields[10]),
    };
    return true;
}

// A stored minimized state is turned into normal, so the window does not come back minimized from
// its record. A specific process command then wins over the record: stored 3 with process 10 stays
// 3, but stored 1 with process 2 gives 2.
uint32_t explorer_placement_show(uint32_t stored, uint32_t process_show)
{
    if (stored == EXPLORER_SHOW_MINIMIZED)
        stored = EXPLORER_SHOW_NORMAL;
    if (process_show != EXPLORER_SHOW_NORMAL && process_show != EXPLORER_SHOW_DEFAULT)
        stored = process_show;
    return stored;
}
