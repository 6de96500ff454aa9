// Defaults for keys that storage does not hold.
#include <cstring>

#include "utils/conf.h"
#include "utils/str.h"

// The keyword plays no part; the caller's def is the answer for every key, as in the int variant.
bool settings_default_bool(const char *, bool def)
{
    return def;
}

int settings_default_int(const char *, int def)
{
    return def;
}

// An unlisted keyword yields null, so callers must test the result; a match yields a fresh copy
// that they own.
char *settings_default_str(const char *keyword)
{
    if (!std::strcmp(keyword, "SerialLine"))
        return str_dup("COM1");
    return nullptr;
}

Filename *settings_default_filename(const char *keyword)
{
    if (!std::strcmp(keyword, "LogFileName"))
        return filename_from_str("vantu.log");
    return filename_from_str("");
}

FontSetting *settings_default_font(const char *keyword)
{
    if (!std::strcmp(keyword, "Font"))
        return font_new("Courier New", false, 10, 0);
    return font_new_empty();
}
