// Any bytes as a settings file. Saving the parsed document and parsing that again gives the
// same document, and saving that gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "settings/ini.h"

#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

bool same_text(const char *a, const char *b)
{
    return !a || !b ? a == b : !std::strcmp(a, b);
}

bool blank_line(const IniPair &p)
{
    if (p.key)
        return false;
    for (const char *c = p.value; *c; c++) {
        if (*c != ' ' && *c != '\t')
            return false;
    }
    return true;
}

// The lines of a section that a save writes: blank lines at its end are dropped.
int written_lines(const IniSection &s)
{
    int n = s.count;
    while (n > 0 && blank_line(s.pairs[n - 1]))
        n--;
    return n;
}

// The section a save writes at position i, skipping an unnamed section with nothing to write.
const IniSection *written_section(const IniDocument *doc, int &i)
{
    while (i < doc->count && !doc->sections[i].name && !written_lines(doc->sections[i]))
        i++;
    return i < doc->count ? &doc->sections[i] : nullptr;
}

bool same_document(const IniDocument *a, const IniDocument *b)
{
    int i = 0, j = 0;
    for (;; i++, j++) {
        const IniSection *sa = written_section(a, i), *sb = written_section(b, j);
        if (!sa || !sb)
            return sa == sb;
        int n = written_lines(*sa);
        if (!same_text(sa->name, sb->name) || n != written_lines(*sb))
            return false;
        for (int k = 0; k < n; k++) {
            if (!same_text(sa->pairs[k].key, sb->pairs[k].key) ||
                !same_text(sa->pairs[k].value, sb->pairs[k].value))
                return false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    IniDocument *first = ini_new();
    ini_parse(first, reinterpret_cast<const char *>(data), size);
    IniBuffer one{};
    ini_serialise(first, &one);

    IniDocument *second = ini_new();
    ini_parse(second, one.data ? one.data : "", one.len);
    REQUIRE(same_document(first, second));
    IniBuffer two{};
    ini_serialise(second, &two);
    REQUIRE(one.len == two.len && (!one.len || !std::memcmp(one.data, two.data, one.len)));

    ini_buffer_free(&one);
    ini_buffer_free(&two);
    ini_close(first);
    ini_close(second);
    return 0;
}
