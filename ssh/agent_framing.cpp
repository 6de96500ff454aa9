// Framing of agent replies: a reply read in pieces, and a reply in the window's shared block.
#include "ssh/agent.h"

#include "utils/marshal.h"
#include "utils/strbuf.h"

namespace {

uint32_t length_field(const unsigned char *p)
{
    ByteSource src = byte_source_of(ptrlen_make(p, 4));
    return get_uint32(&src);
}

}  // namespace

AgentReplyState agent_reply_gather(strbuf *buf, const void *data, size_t len, size_t *used)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    *used = 0;
    if (buf->len < 4) {
        size_t take = 4 - buf->len < len ? 4 - buf->len : len;
        put_data(buf, p, take);
        *used = take;
        if (buf->len < 4)
            return AGENT_REPLY_MORE;
    }
    // The limit is checked before the buffer grows past the prefix.
    uint32_t msglen = length_field(buf->u);
    if (msglen > AGENT_MAX_MSGLEN)
        return AGENT_REPLY_TOO_LONG;
    size_t want = 4 + size_t{msglen} - buf->len;
    size_t take = want < len - *used ? want : len - *used;
    put_data(buf, p + *used, take);
    *used += take;
    return buf->len == 4 + size_t{msglen} ? AGENT_REPLY_DONE : AGENT_REPLY_MORE;
}

size_t agent_block_reply_size(const unsigned char *block)
{
    uint32_t msglen = length_field(block);
    if (msglen == 0 || msglen > AGENT_BLOCK_REPLY_MAX)
        return 0;
    return 4 + size_t{msglen};
}
