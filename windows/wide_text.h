// Narrow text to UTF-16 for the Win32 calls, by what the text is.
#pragma once

// The form of a narrow string: the ANSI code page (settings, event-log lines, dialog
// descriptions, messages built by the program) or UTF-8 (texts marked so).
enum class TextForm {
    Ansi,
    Utf8,
};

inline TextForm text_form(bool utf8)
{
    return utf8 ? TextForm::Utf8 : TextForm::Ansi;
}

// A new NUL-terminated UTF-16 copy (free with mem_free); an empty string for a null text or
// one that does not convert.
wchar_t *wide_from_text(const char *s, TextForm form);
