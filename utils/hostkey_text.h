// Checking host-key text typed by the user, and choosing the fingerprint type to show.
#pragma once

// Splits the writable NUL-terminated text into words at spaces and tabs and tries each in
// turn. The first that is a SHA-256 fingerprint ("SHA256:" and 43 base64 characters), an MD5
// fingerprint (16 colon-separated hex pairs, optionally after "MD5:") or a base64 public-key
// blob replaces the whole text, in canonical form (MD5 in lower case without the prefix, the
// blob without CR and LF), and the result is true. Otherwise the result is false and the text
// is left split: each separator after a word has become a NUL, and CR and LF are gone from
// the words.
bool hostkey_text_normalise(char *text);

// fingerprints[0] is the MD5 form, fingerprints[1] the SHA-256 form; either may be null.
// Returns 1 when the SHA-256 form is present, else 0; the chosen one must be present.
int fingerprint_default_type(const char *const *fingerprints);
