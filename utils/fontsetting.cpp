/*
 * Creates, copies and frees font settings that own their name. Both the empty setting and the copy
 * go through font_new, so a copy has its own name string.
 */
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"

FontSetting *font_new(const char *name, bool bold, int height, int charset)
{
    FontSetting *font = mem_new_array<FontSetting>(1);
    font->name = str_dup(name);
    font->bold = bold;
    font->height = height;
    font->charset = charset;
    return font;
}

FontSetting *font_new_empty()
{
    return font_new("", false, 0, 0);
}

FontSetting *font_copy(const FontSetting *font)
{
    return font_new(font->name, font->bold, font->height, font->charset);
}

void font_free(FontSetting *font)
{
    if (!font)
        return;
    mem_free(font->name);
    mem_free(font);
}
