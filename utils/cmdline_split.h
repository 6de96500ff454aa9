// Splitting a Windows command line into words by the runtime's quoting rules, and blanking a
// word in place. Portable, so that the rules are tested natively.
#pragma once

#include <cstddef>

struct CmdlineWords {
    size_t nwords;
    wchar_t **words;  // each NUL-terminated
    size_t *starts;   // where each word starts in the line
};

// With first_is_program, backslashes in the first word are always literal.
CmdlineWords *cmdline_split(const wchar_t *line, bool first_is_program);
void cmdline_words_free(CmdlineWords *w);

// Overwrites word i of the line, and the white space after it, with spaces: from its start to
// the start of the next word, or to the end of the line for the last word.
void cmdline_blank_word(wchar_t *line, const CmdlineWords *w, size_t i);

// "." for the characters that cannot appear in a file name (< > : " / \ | ? *), else c.
char filename_char_safe(char c);
