// Escaping of names that become INI section names and keys (host names, CA names).
#pragma once

struct strbuf;

// Each blank, "%", "*", "?", backslash, byte below 0x20, 0x7F or above, and a "." in the first
// position, as "%" and two upper-case hex digits.
void ini_section_name_escape(const char *s, strbuf *out);
// "%" followed by two more characters becomes the byte of those hex digits; everything else is
// copied.
void ini_section_name_unescape(const char *s, strbuf *out);
// ini_section_name_escape, then "=", "[", "]", ";" and "#" escaped the same way.
void ini_key_escape(const char *s, strbuf *out);
