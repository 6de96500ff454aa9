/*
 * Scans the line once from left to right, collecting each word with its quoting removed and noting
 * where it began in the raw text. Runs of backslashes and quotes are measured whole, since their
 * lengths decide what is literal and whether quoting changes. The recorded offsets are what later
 * lets a word be blanked in the same line, so the two must be used together.
 */
#include "utils/cmdline_split.h"

#include <cwchar>

#include "utils/memory.h"

namespace {

// Has no destructor: the finished buffer passes to CmdlineWords, and cmdline_words_free releases
// it.
struct WordBuf {
    wchar_t *s = nullptr;
    size_t len = 0, size = 0;
    void put(wchar_t c, size_t count = 1)
    {
        // The extra place is for the terminator, which is rewritten after each put, even one of
        // zero characters.
        mem_grow(s, size, len, count + 1);
        for (size_t i = 0; i < count; i++)
            s[len++] = c;
        s[len] = 0;
    }
};

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// m double quotes in a row (m >= 1), given the quoting state before them.
void take_quotes(WordBuf &word, size_t m, bool &quoted)
{
    // The first quote opens quoting and each further pair is one literal quote; a quote left over
    // closes it. Three quotes give one literal and stay quoted, four give one and end unquoted.
    if (!quoted) {
        word.put(L'"', (m - 1) / 2);
        quoted = (m % 2) == 1;
    } else {
        // Already inside quotes, two quotes give one literal and stay quoted; three give one and
        // close.
        word.put(L'"', m / 2);
        quoted = (m % 2) == 0;
    }
}

}  // namespace

CmdlineWords *cmdline_split(const wchar_t *line, bool first_is_program)
{
    CmdlineWords *w = mem_new_array<CmdlineWords>(1);
    size_t cap = 0, startcap = 0;
    w->nwords = 0;
    w->words = nullptr;
    w->starts = nullptr;

    size_t i = 0;
    while (is_blank(line[i]))
        i++;
    while (line[i]) {
        bool literal_backslashes = first_is_program && w->nwords == 0;
        size_t start = i;
        WordBuf word;
        word.put(L'a', 0);  // an empty word is still a word
        bool quoted = false;
        while (line[i] && (quoted || !is_blank(line[i]))) {
            wchar_t c = line[i];
            if (c == L'\\' && !literal_backslashes) {
                size_t n = 0;
                while (line[i + n] == L'\\')
                    n++;
                // Backslashes are special only before a quote, so a\\b keeps both of its
                // backslashes.
                if (line[i + n] != L'"') {
                    word.put(L'\\', n);
                    i += n;
                    continue;
                }
                size_t m = 0;
                while (line[i + n + m] == L'"')
                    m++;
                i += n + m;
                // Three backslashes and a quote give one backslash and a literal quote; two and a
                // quote give one backslash, and the quote changes the quoting.
                word.put(L'\\', n / 2);
                if (n % 2) {
                    word.put(L'"');
                    m--;
                }
                // With m at 0, the m - 1 in take_quotes would wrap around.
                if (m)
                    take_quotes(word, m, quoted);
            } else if (c == L'"') {
                size_t m = 0;
                while (line[i + m] == L'"')
                    m++;
                i += m;
                if (literal_backslashes) {
                    // In the program name each quote only toggles quoting.
                    if (m % 2)
                        quoted = !quoted;
                } else {
                    take_quotes(word, m, quoted);
                }
            } else {
                word.put(c);
                i++;
            }
        }
        mem_grow(w->words, cap, w->nwords, 1);
        mem_grow(w->starts, startcap, w->nwords, 1);
        w->words[w->nwords] = word.s;
        w->starts[w->nwords] = start;
        w->nwords++;
        while (is_blank(line[i]))
            i++;
    }
    return w;
}

void cmdline_words_free(CmdlineWords *w)
{
    if (!w)
        return;
    for (size_t i = 0; i < w->nwords; i++)
        mem_wipe_free(w->words[i], (std::wcslen(w->words[i]) + 1) * sizeof(wchar_t));
    mem_free(w->words);
    mem_free(w->starts);
    mem_free(w);
}

void cmdline_blank_word(wchar_t *line, const CmdlineWords *w, size_t i)
{
    if (i >= w->nwords)
        return;
    // Blanking leaves the line's length unchanged, so words can be blanked in any order.
    size_t end = i + 1 < w->nwords ? w->starts[i + 1] : w->starts[i] + std::wcslen(line + w->starts[i]);
    for (size_t k = w->starts[i]; k < end; k++)
        line[k] = L' ';
}

char filename_char_safe(char c)
{
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        return '.';
      default:
        return c;
    }
}
