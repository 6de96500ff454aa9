// Shared between the code page modules.
#pragma once

#include <cstddef>

struct CodepageRow {
    const char *name;
    int windows_codepage;   // 0: the row has a built-in table; -1: "Use font encoding"
    int table_size;         // number of entries; they cover bytes 256 - table_size to 255
    const char16_t *table;
};

// The rows of the code page table, without the closing row.
extern const CodepageRow codepage_rows[];
extern const int codepage_row_count;

// The row of a built-in table number (CODEPAGE_BUILTIN + row with a table), else null.
const CodepageRow *codepage_builtin_row(int codepage);

// The registered reverse map of a code page, or null.
struct ReverseMap;
const ReverseMap *reverse_map_find(int codepage);
// The registered map, building and registering one from the table when there is none.
const ReverseMap *reverse_map_find_or_build(int codepage, const char16_t *table);
// The byte for a UTF-16 value, 0 when the map has none.
unsigned char reverse_map_lookup(const ReverseMap *map, char16_t value);
