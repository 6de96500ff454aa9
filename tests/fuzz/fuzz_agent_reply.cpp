// Agent replies: a stream gathered in pieces whose size the first byte chooses, and the same
// bytes as the window's shared block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ssh/agent.h"
#include "utils/fatal.h"
#include "utils/marshal.h"
#include "utils/strbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Gives pieces of 1 to 256 bytes, never 0. With a first byte of 2, seven bytes arrive as 3, 3
    // and 1.
    size_t piece = 1 + data[0];
    const uint8_t *stream = data + 1;
    size_t len = size - 1;

    strbuf *buf = strbuf_new_secret();
    AgentReplyState st = AGENT_REPLY_MORE;
    size_t off = 0;
    while (off < len && st == AGENT_REPLY_MORE) {
        size_t n = len - off < piece ? len - off : piece, used;
        st = agent_reply_gather(buf, stream + off, n, &used);
        VT_ASSERT(used <= n);
        off += used;
    }
    VT_ASSERT(buf->len <= 4 + AGENT_MAX_MSGLEN);
    VT_ASSERT(std::memcmp(buf->u, stream, buf->len < len ? buf->len : len) == 0);
    if (st == AGENT_REPLY_DONE) {
        ByteSource src = byte_source_of(ptrlen_of(buf));
        // The leading length field counts the bytes after itself, hence the 4 taken off.
        VT_ASSERT(get_uint32(&src) == buf->len - 4);
    }
    if (st == AGENT_REPLY_TOO_LONG)
        VT_ASSERT(buf->len == 4);
    strbuf_free(buf);

    std::vector<unsigned char> block(AGENT_MAX_MSGLEN);
    // The block keeps its full size, with zeros after a short input.
    std::memcpy(block.data(), stream, len < block.size() ? len : block.size());
    size_t reply = agent_block_reply_size(block.data());
    // The smallest reply is the length field and one byte, 4 + 1.
    VT_ASSERT(reply == 0 || (reply >= 5 && reply <= AGENT_MAX_MSGLEN));
    return 0;
}
