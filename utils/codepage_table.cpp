// The table of named code pages and the conversion between names and numbers.
#include <cctype>
#include <cstdio>

#include "utils/charset.h"
#include "utils/charset_internal.h"
#include "utils/codepage_builtin.h"
#include "utils/codepage_system.h"

// Row order matters. A row with its own table is addressed as CODEPAGE_BUILTIN plus its index, so
// inserting or removing a row renumbers the built-in ones after it. Searches by number stop at the
// first fitting row: 20866 stands under both KOI8-R and CP878, and codepage_name reports KOI8-R.
const CodepageRow codepage_rows[] = {
    {"UTF-8", CODEPAGE_UTF8, 0, nullptr},
    {"ISO-8859-1:1998 (Latin-1, West Europe)", 0, 96, codepage_iso8859_1},
    {"ISO-8859-2:1999 (Latin-2, East Europe)", 0, 96, codepage_iso8859_2},
    {"ISO-8859-3:1999 (Latin-3, South Europe)", 0, 96, codepage_iso8859_3},
    {"ISO-8859-4:1998 (Latin-4, North Europe)", 0, 96, codepage_iso8859_4},
    {"ISO-8859-5:1999 (Latin/Cyrillic)", 0, 96, codepage_iso8859_5},
    {"ISO-8859-6:1999 (Latin/Arabic)", 0, 96, codepage_iso8859_6},
    {"ISO-8859-7:1987 (Latin/Greek)", 0, 96, codepage_iso8859_7},
    {"ISO-8859-8:1999 (Latin/Hebrew)", 0, 96, codepage_iso8859_8},
    {"ISO-8859-9:1999 (Latin-5, Turkish)", 0, 96, codepage_iso8859_9},
    {"ISO-8859-10:1998 (Latin-6, Nordic)", 0, 96, codepage_iso8859_10},
    {"ISO-8859-11:2001 (Latin/Thai)", 0, 96, codepage_iso8859_11},
    {"ISO-8859-13:1998 (Latin-7, Baltic)", 0, 96, codepage_iso8859_13},
    {"ISO-8859-14:1998 (Latin-8, Celtic)", 0, 96, codepage_iso8859_14},
    {"ISO-8859-15:1999 (Latin-9, \"euro\")", 0, 96, codepage_iso8859_15},
    {"ISO-8859-16:2001 (Latin-10, Balkan)", 0, 96, codepage_iso8859_16},
    {"KOI8-U", 0, 128, codepage_koi8_u},
    {"KOI8-R", 20866, 0, nullptr},
    {"HP-ROMAN8", 0, 96, codepage_roman8},
    {"VSCII", 0, 256, codepage_vscii},
    {"DEC-MCS", 0, 96, codepage_dec_mcs},
    {"Win1250 (Central European)", 1250, 0, nullptr},
    {"Win1251 (Cyrillic)", 1251, 0, nullptr},
    {"Win1252 (Western)", 1252, 0, nullptr},
    {"Win1253 (Greek)", 1253, 0, nullptr},
    {"Win1254 (Turkish)", 1254, 0, nullptr},
    {"Win1255 (Hebrew)", 1255, 0, nullptr},
    {"Win1256 (Arabic)", 1256, 0, nullptr},
    {"Win1257 (Baltic)", 1257, 0, nullptr},
    {"Win1258 (Vietnamese)", 1258, 0, nullptr},
    {"CP437", 437, 0, nullptr},
    {"CP620 (Mazovia)", 0, 128, codepage_mazovia},
    {"CP819", 28591, 0, nullptr},
    {"CP852", 852, 0, nullptr},
    {"CP878", 20866, 0, nullptr},
    {"Use font encoding", CODEPAGE_FONT, 0, nullptr},
};
const int codepage_row_count = static_cast<int>(sizeof(codepage_rows) / sizeof(codepage_rows[0]));

const char *codepage_table_name(int row)
{
    // A caller can list the names by counting row up from 0 until null comes back.
    if (row < 0 || row >= codepage_row_count)
        return nullptr;
    return codepage_rows[row].name;
}

const CodepageRow *codepage_builtin_row(int codepage)
{
    int row = codepage - CODEPAGE_BUILTIN;
    // Rows for UTF-8, system pages and the font encoding have no table, so they give null even
    // though their index is in range.
    if (row < 0 || row >= codepage_row_count || !codepage_rows[row].table)
        return nullptr;
    return &codepage_rows[row];
}

static bool name_char_counts(char c)
{
    // isalnum is undefined for negative values, which a plain char may hold, hence the cast. The
    // colon counts because it ends the part number: "ISO-8859-1:" fits Latin-1 but not
    // ISO-8859-10.
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':';
}

// Whether name is a prefix of row, looking only at letters, digits and ':' and ignoring case.
static bool name_prefix_matches(const char *name, const char *row)
{
    for (;;) {
        while (*name && !name_char_counts(*name))
            name++;
        while (*row && !name_char_counts(*row))
            row++;
        // Testing name first lets the match succeed when both strings end together.
        if (!*name)
            return true;
        if (!*row || std::tolower(static_cast<unsigned char>(*name)) !=
                         std::tolower(static_cast<unsigned char>(*row)))
            return false;
        name++;
        row++;
    }
}

static bool prefix_nocase(const char *&s, const char *word)
{
    // Works on a copy, so a mismatch leaves s where it was. Only the text is lowered, so word must
    // be in lower case. The text's terminating zero counts as a mismatch, which keeps p inside the
    // string.
    const char *p = s;
    for (; *word; word++, p++)
        if (std::tolower(static_cast<unsigned char>(*p)) != *word)
            return false;
    s = p;
    return true;
}

// A system code page as a line code page: unknown ones and multibyte ones (but UTF-8) refused.
static int checked_system_codepage(int codepage)
{
    if (codepage == CODEPAGE_UTF8)
        return codepage;
    if (!cpsys_is_valid(codepage))
        return CODEPAGE_UNKNOWN;
    if (cpsys_max_char_size(codepage) != 1)
        return CODEPAGE_MULTIBYTE;
    return codepage;
}

int codepage_from_name(const char *name)
{
    if (!name || !*name)
        return CODEPAGE_UTF8;
    // The earliest fitting row is preferred: "KOI8" gives KOI8-U, and "ISO-8859-1" gives Latin-1
    // although it is also a prefix of the ISO-8859-10 row.
    for (int row = 0; row < codepage_row_count; row++) {
        const CodepageRow &r = codepage_rows[row];
        if (!name_prefix_matches(name, r.name))
            continue;
        if (r.windows_codepage == CODEPAGE_UTF8 || r.windows_codepage == CODEPAGE_FONT)
            return r.windows_codepage;
        if (r.windows_codepage == 0)
            return CODEPAGE_BUILTIN + row;
        // A page the system lacks does not end the search. Without 28591, "CP819" falls through to
        // the number below and is tried as 819.
        if (cpsys_is_valid(r.windows_codepage))
            return checked_system_codepage(r.windows_codepage);
    }

    const char *p = name;
    // Both prefixes are optional, so "cp850", "IBM850" and "850" all lead to 850.
    prefix_nocase(p, "cp");
    prefix_nocase(p, "ibm");
    if (!*p)
        return CODEPAGE_UNKNOWN;
    long number = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return CODEPAGE_UNKNOWN;
        number = number * 10 + (*p - '0');
        // Checked after each digit, so number is at most 65535 before the next multiplication and
        // cannot overflow.
        if (number > 65535)
            return CODEPAGE_UNKNOWN;
    }
    int codepage = static_cast<int>(number);
    // 0 and 1 are replaced by the system's current ANSI and OEM pages, so the result names an
    // actual page.
    if (codepage == 0)
        codepage = cpsys_ansi_codepage();
    else if (codepage == 1)
        codepage = cpsys_oem_codepage();
    return checked_system_codepage(codepage);
}

const char *codepage_name(int codepage)
{
    // Each thread has its own buffer, and later calls on that thread rewrite it. A caller that
    // keeps a fallback name must copy it.
    static thread_local char fallback[16];
    if (codepage == CODEPAGE_FONT)
        return "Use font encoding";
    fallback[0] = '\0';
    // Pads to three digits: 37 becomes "CP037". Numbers outside the range leave the string empty
    // unless a built-in row is found below.
    if (codepage >= 1 && codepage <= 65535)
        std::snprintf(fallback, sizeof(fallback), "CP%03d", codepage);
    // Built-in rows hold 0 as windows_codepage, so starting at 1 keeps a codepage of 0 from
    // matching them.
    if (codepage >= 1 && codepage < CODEPAGE_BUILTIN) {
        for (int row = 0; row < codepage_row_count; row++)
            if (codepage_rows[row].windows_codepage == codepage)
                return codepage_rows[row].name;
        return fallback;
    }
    if (const CodepageRow *r = codepage_builtin_row(codepage))
        return r->name;
    return fallback;
}
