/*
 * Implements a first-in, first-out byte queue as a linked list of heap blocks. Bytes are appended
 * at the tail and read from the head, and buffersize tracks the unread total that the length
 * checks rely on. A chain must go through bufchain_init_empty before any other call; a callback is
 * optional and runs after each add of at least one byte. The try and take functions are
 * bounds-checking fronts for fetch and consume, and BufchainSink lets code that writes to a
 * ByteSink fill a chain.
 */
#include "utils/bufchain.h"

#include <algorithm>
#include <cstring>

#include "utils/fatal.h"
#include "utils/memory.h"

// The header sits at the start of its allocation with the data right behind it. Unread bytes lie
// from readpos up to writepos, and free room from there up to end.
struct BufchainBlock {
    BufchainBlock *next;
    unsigned char *readpos;
    unsigned char *writepos;
    unsigned char *end;
};
static_assert(sizeof(BufchainBlock) == 32, "block header is 32 bytes");

namespace {

constexpr size_t MIN_BLOCK = 512;

// A placeholder that bufchain_add does not reach while notify_ctx is null; it stops the program if
// a context was set without a function.
void uninitialised_notify(IdempotentCallback *)
{
    consistency_stop("bufchain callback used while uninitialised");
}

unsigned char *block_data(BufchainBlock *b)
{
    return reinterpret_cast<unsigned char *>(b + 1);
}

// The whole block is wiped, its data too: queued output may hold passwords.
void free_block(BufchainBlock *b)
{
    // The size is worked out from b->end before the wipe clears the header, so callers must have
    // read b->next by then too.
    mem_wipe(b, static_cast<size_t>(b->end - reinterpret_cast<unsigned char *>(b)));
    mem_free(b);
}

}  // namespace

void bufchain_init_empty(bufchain *ch)
{
    ch->head = ch->tail = nullptr;
    ch->buffersize = 0;
    ch->notify = uninitialised_notify;
    ch->notify_ctx = nullptr;
}

// A null context turns notification off, as bufchain_add tests the context and not the function.
void bufchain_set_callback(bufchain *ch, IdempotentCallback *context, BufchainNotifyFn notify)
{
    ch->notify_ctx = context;
    ch->notify = notify;
}

void bufchain_clear(bufchain *ch)
{
    while (BufchainBlock *b = ch->head) {
        ch->head = b->next;
        free_block(b);
    }
    // The head is already null here. The callback is left in place, so the chain can be used again
    // at once.
    ch->tail = nullptr;
    ch->buffersize = 0;
}

void bufchain_add(bufchain *ch, const void *datav, size_t len)
{
    if (len == 0)
        return;
    const unsigned char *data = static_cast<const unsigned char *>(datav);
    // Counted up front because len shrinks as the bytes are placed.
    ch->buffersize += len;

    // Room left in the last block is used first, which keeps many small adds from allocating a
    // block each.
    if (ch->tail && ch->tail->writepos < ch->tail->end) {
        size_t n = std::min(len, static_cast<size_t>(ch->tail->end - ch->tail->writepos));
        std::memcpy(ch->tail->writepos, data, n);
        ch->tail->writepos += n;
        data += n;
        len -= n;
    }
    while (len > 0) {
        // The block is sized to hold all that remains, so one pass is enough. Adding 100 bytes to
        // an empty chain allocates 512, leaving 380 of the 480 data bytes free; adding 1000
        // allocates 1032 and fills it.
        size_t blocksize = std::max(MIN_BLOCK, len + sizeof(BufchainBlock));
        BufchainBlock *b = static_cast<BufchainBlock *>(mem_alloc(1, blocksize));
        size_t room = blocksize - sizeof(BufchainBlock);
        size_t n = std::min(len, room);
        b->next = nullptr;
        b->readpos = block_data(b);
        b->end = block_data(b) + room;
        std::memcpy(b->readpos, data, n);
        b->writepos = b->readpos + n;
        if (ch->tail)
            ch->tail->next = b;
        else
            ch->head = b;
        ch->tail = b;
        data += n;
        len -= n;
    }
    // Called last, when the new bytes are linked in and counted, so the callback can read them.
    if (ch->notify_ctx)
        ch->notify(ch->notify_ctx);
}

// Gives a view into the first block, not a copy and not necessarily all the queued data. It
// dangles once that block is consumed or cleared. The chain must not be empty.
ptrlen bufchain_prefix(const bufchain *ch)
{
    VT_ASSERT(ch->head != nullptr);
    return ptrlen_make(ch->head->readpos, static_cast<size_t>(ch->head->writepos - ch->head->readpos));
}

void bufchain_consume(bufchain *ch, size_t len)
{
    VT_ASSERT(ch->buffersize >= len);
    while (len > 0) {
        VT_ASSERT(ch->head != nullptr);
        BufchainBlock *b = ch->head;
        size_t unread = static_cast<size_t>(b->writepos - b->readpos);
        // Strictly less, so a block read to its end is freed below and the head block always has
        // unread bytes, as bufchain_prefix needs.
        if (len < unread) {
            b->readpos += len;
            ch->buffersize -= len;
            break;
        }
        ch->head = b->next;
        if (!ch->head)
            ch->tail = nullptr;
        free_block(b);
        ch->buffersize -= unread;
        len -= unread;
    }
}

// Copies across block boundaries without moving any readpos, so the same bytes can be fetched
// again.
void bufchain_fetch(const bufchain *ch, void *datav, size_t len)
{
    VT_ASSERT(ch->buffersize >= len);
    unsigned char *data = static_cast<unsigned char *>(datav);
    const BufchainBlock *tmp = ch->head;
    while (len > 0) {
        VT_ASSERT(tmp != nullptr);
        size_t n = std::min(len, static_cast<size_t>(tmp->writepos - tmp->readpos));
        std::memcpy(data, tmp->readpos, n);
        data += n;
        len -= n;
        tmp = tmp->next;
    }
}

void bufchain_fetch_consume(bufchain *ch, void *data, size_t len)
{
    bufchain_fetch(ch, data, len);
    bufchain_consume(ch, len);
}

// The try functions are all or nothing: with too few bytes queued they return false and leave the
// chain as it was.
bool bufchain_try_consume(bufchain *ch, size_t len)
{
    if (ch->buffersize < len)
        return false;
    bufchain_consume(ch, len);
    return true;
}

bool bufchain_try_fetch(const bufchain *ch, void *data, size_t len)
{
    if (ch->buffersize < len)
        return false;
    bufchain_fetch(ch, data, len);
    return true;
}

bool bufchain_try_fetch_consume(bufchain *ch, void *data, size_t len)
{
    if (ch->buffersize < len)
        return false;
    bufchain_fetch_consume(ch, data, len);
    return true;
}

size_t bufchain_take(bufchain *ch, void *data, size_t len)
{
    // Clamped so that a short chain gives what it has, and an empty one gives 0.
    if (len > ch->buffersize)
        len = ch->buffersize;
    bufchain_fetch_consume(ch, data, len);
    return len;
}

static void bufchain_sink_write(ByteSink *sink, const void *data, size_t len)
{
    // Gets from the embedded sink member back to the BufchainSink around it, and so to the chain.
    BufchainSink *bs = SINK_OWNER(BufchainSink, sink);
    bufchain_add(bs->ch, data, len);
}

void bufchain_sink_init(BufchainSink *bs, bufchain *ch)
{
    // Only the pointer is stored, so the chain must outlive writes through the sink.
    bs->ch = ch;
    bs->sink.write = bufchain_sink_write;
    bs->sink.writefmtv = nullptr;
}
