// bufchain: a queue of bytes in a chain of blocks, the buffer behind all I/O.
#pragma once

#include <cstddef>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct IdempotentCallback;
struct BufchainBlock;

using BufchainNotifyFn = void (*)(IdempotentCallback *context);

struct bufchain {
    BufchainBlock *head;
    BufchainBlock *tail;
    size_t buffersize;  // unread bytes in all blocks
    BufchainNotifyFn notify;
    IdempotentCallback *notify_ctx;  // notification happens only while this is set
};

void bufchain_init_empty(bufchain *ch);
// Called with the context after every non-empty add.
void bufchain_set_callback(bufchain *ch, IdempotentCallback *context, BufchainNotifyFn notify);
void bufchain_clear(bufchain *ch);
inline size_t bufchain_size(const bufchain *ch)
{
    return ch->buffersize;
}
void bufchain_add(bufchain *ch, const void *data, size_t len);
// The unread bytes of the first block only; the chain must not be empty.
ptrlen bufchain_prefix(const bufchain *ch);
void bufchain_consume(bufchain *ch, size_t len);
void bufchain_fetch(const bufchain *ch, void *data, size_t len);
void bufchain_fetch_consume(bufchain *ch, void *data, size_t len);
bool bufchain_try_consume(bufchain *ch, size_t len);
bool bufchain_try_fetch(const bufchain *ch, void *data, size_t len);
bool bufchain_try_fetch_consume(bufchain *ch, void *data, size_t len);
// Moves up to len bytes from the front into data; the number moved.
size_t bufchain_take(bufchain *ch, void *data, size_t len);

struct BufchainSink {
    bufchain *ch;
    ByteSink sink;
};
void bufchain_sink_init(BufchainSink *bs, bufchain *ch);
