/*
 * Looks through typed words for the first acceptable fingerprint or public key and rewrites the
 * text to just that, in place and without allocating. Each word is tried as a SHA-256 fingerprint,
 * then as an MD5 one, then as a key blob. A separate helper picks which fingerprint type to show.
 */
#include "utils/hostkey_text.h"

#include <cstring>

#include "utils/base64.h"
#include "utils/fatal.h"

namespace {

bool is_base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "SHA256:" and 43 base64 characters: the word is already canonical.
bool is_sha256_fingerprint(const char *word, size_t len)
{
    static const char prefix[] = "SHA256:";
    const size_t plen = sizeof(prefix) - 1;
    if (len != plen + 43 || std::memcmp(word, prefix, plen) != 0)
        return false;
    for (size_t i = plen; i < len; i++)
        if (!is_base64_char(word[i]))
            return false;
    return true;
}

// 16 hex pairs joined by single colons, in 47 characters.
bool is_md5_fingerprint(const char *word, size_t len)
{
    // 16 pairs of digits and 15 colons make 47 characters; the colons fall at offsets 2, 5 and so
    // on up to 44.
    if (len != 47)
        return false;
    for (size_t i = 0; i < len; i++) {
        if (i % 3 == 2) {
            if (word[i] != ':')
                return false;
        } else if (!is_hex_digit(word[i])) {
            return false;
        }
    }
    return true;
}

// A base64 public-key blob; the first uint32 is the length of the key type name.
bool is_key_blob(const char *word, size_t len)
{
    // At least 9 and a multiple of 4 means 12 or more, so both groups of four decoded below lie
    // within the word.
    if (len < 9 || len % 4 != 0)
        return false;
    for (size_t i = 0; i < len; i++)
        if (!is_base64_char(word[i]) && word[i] != '=')
            return false;
    unsigned char head[6];
    int n = base64_decode_group(word, head);
    n += base64_decode_group(word + 4, head + n);
    // Padding can make the two groups yield fewer than 6 bytes, and the length field needs 4.
    if (n < 4)
        return false;
    unsigned long namelen = (static_cast<unsigned long>(head[0]) << 24) |
                            (static_cast<unsigned long>(head[1]) << 16) |
                            (static_cast<unsigned long>(head[2]) << 8) | head[3];
    return namelen <= 64 && len >= (namelen + 6) / 3;
}

// Puts len bytes from src at the start of text and ends the text there.
void replace_text(char *text, const char *src, size_t len)
{
    // The source lies inside the same text and may overlap its start, which memcpy would not
    // allow.
    std::memmove(text, src, len);
    text[len] = '\0';
}

}  // namespace

bool hostkey_text_normalise(char *text)
{
    char *p = text;
    for (;;) {
        p += std::strspn(p, " \t");
        if (!*p)
            return false;
        char *word = p;
        size_t len = std::strcspn(word, " \t");
        p = word + len;
        // At the end of the text p stays on the NUL, so the next round finds no word and returns
        // false.
        if (*p)
            *p++ = '\0';

        if (is_sha256_fingerprint(word, len)) {
            replace_text(text, word, len);
            return true;
        }

        // Separate variables, because the key blob test below needs the word with its full length
        // again.
        char *md5 = word;
        size_t md5len = len;
        if (md5len >= 4 && std::memcmp(md5, "MD5:", 4) == 0) {
            md5 += 4;
            md5len -= 4;
        }
        if (is_md5_fingerprint(md5, md5len)) {
            for (size_t i = 0; i < md5len; i++)
                if (md5[i] >= 'A' && md5[i] <= 'F')
                    md5[i] = static_cast<char>(md5[i] - 'A' + 'a');
            replace_text(text, md5, md5len);
            return true;
        }

        // Only spaces and tabs split words, so a blob may still hold line breaks. They go before
        // the length test, and kept never passes i, so compacting in place overwrites no unread
        // character.
        size_t kept = 0;
        for (size_t i = 0; i < len; i++)
            if (word[i] != '\r' && word[i] != '\n')
                word[kept++] = word[i];
        word[kept] = '\0';
        if (is_key_blob(word, kept)) {
            replace_text(text, word, kept);
            return true;
        }
    }
}

int fingerprint_default_type(const char *const *fingerprints)
{
    int fptype = fingerprints[1] ? 1 : 0;
    // With neither form present, the program stops here.
    VT_ASSERT(fingerprints[fptype]);
    return fptype;
}
