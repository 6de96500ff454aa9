/*
 * Turns the mouse settings into the clipboards a selection writes and a paste reads, and a raw
 * clipboard block into a counted string. The two functions share no state.
 */
#include "windows/clipboard.h"

#include <cstring>

#include "terminal/terminal.h"
#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"

void setup_clipboards(Terminal *term, Conf *conf)
{
    VT_ASSERT(term->mouse_select_clipboards[0] == CLIP_LOCAL);
    int clips[2] = {CLIP_LOCAL, CLIP_SYSTEM};
    // The count alone decides whether CLIP_SYSTEM, the second entry, is used.
    int n = conf_get_bool(conf, CONF_MouseAutocopy) ? 2 : 1;
    int paste = CLIP_NULL;
    switch (conf_get_int(conf, CONF_MousePaste)) {
    case 1: paste = CLIP_LOCAL; break;
    case 2: paste = CLIP_SYSTEM; break;
    default: break;
    }
    term_set_mouse_clipboards(term, clips, n, paste);
}

char16_t *clip_paste_text(bool unicode, const void *data, size_t block_size, int codepage,
                          size_t *len)
{
    if (unicode) {
        const unsigned char *b = static_cast<const unsigned char *>(data);
        // An odd last byte is dropped by the division, and memcpy reads each unit without needing
        // an aligned block.
        size_t units = block_size / 2, n = 0;
        char16_t *out = mem_new_array<char16_t>(units + 1);
        for (; n < units; n++) {
            char16_t u;
            std::memcpy(&u, b + 2 * n, 2);
            if (u == 0)
                break;
            out[n] = u;
        }
        out[n] = 0;
        *len = n;
        return out;
    }
    const char *s = static_cast<const char *>(data);
    const void *nul = std::memchr(s, 0, block_size);
    // Without a NUL the block size bounds the string.
    size_t bytes = nul ? static_cast<size_t>(static_cast<const char *>(nul) - s) : block_size;
    char16_t *out = str_to_wide_cp_len(codepage, s, bytes, len);
    return out;
}
