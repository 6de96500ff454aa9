/*
 * Flattens a list of typed entries into the body, caption and heading of one box, all newly
 * allocated, so the result outlives the list.
 */
#include "utils/dialogtext_join.h"

#include "utils/dialogtext.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

DialogTextJoined dialog_text_join(const DialogText *dt)
{
    DialogTextJoined j = {nullptr, nullptr, nullptr};
    strbuf *sb = strbuf_new();
    for (size_t i = 0; i < dt->nitems; i++) {
        const DialogTextItem &it = dt->items[i];
        switch (it.kind) {
        case DT_PARAGRAPH:
        case DT_EMPHASIS:
            put_data_ptrlen(sb, ptrlen_of(it.text));
            put_data_ptrlen(sb, ptrlen_of("\r\n\r\n"));
            break;
        case DT_WARNING_HEADING:
            // The last heading wins, so the copy of an earlier one is freed first; titles work the
            // same way.
            mem_free(j.heading);
            j.heading = str_dup(it.text);
            break;
        case DT_TITLE:
            mem_free(j.caption);
            j.caption = str_dup(it.text);
            break;
        default:
            break;
        }
    }
    // Takes off the final blank line and also any line ends that the last entry's own text
    // carried.
    while (sb->len && (sb->s[sb->len - 1] == '\r' || sb->s[sb->len - 1] == '\n'))
        strbuf_truncate(sb, sb->len - 1);
    j.text = strbuf_release_text(sb);
    if (!j.caption)
        j.caption = str_dup("");
    return j;
}

void dialog_text_joined_free(DialogTextJoined *j)
{
    mem_free(j->text);
    mem_free(j->caption);
    mem_free(j->heading);
    j->text = j->caption = j->heading = nullptr;
}
