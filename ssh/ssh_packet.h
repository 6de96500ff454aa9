// Packets, packet queues and the two kinds of layer: packet layers (raw bytes <-> packets) and
// protocol layers (packets <-> protocol), each a record whose first member is its table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/bufchain.h"
#include "utils/callback.h"
#include "utils/marshal.h"

struct Conf;
struct Interactor;
struct LogContext;
struct Seat;
struct Ssh;
struct SessionSpecial;

struct PacketQueueNode {
    PacketQueueNode *next, *prev;
    size_t formal_size;  // what the packet counts for in its queue's total
    bool on_free_queue;
};

// An incoming packet; its bytes follow the record in the same allocation.
struct PktIn {
    int type;
    uint32_t sequence;
    PacketQueueNode qnode;
    ByteSource src;  // the payload after the type byte
    size_t buflen;   // bytes allocated after the record
};

inline unsigned char *pktin_data(PktIn *pkt)
{
    return reinterpret_cast<unsigned char *>(pkt + 1);
}

struct PktOut {
    size_t prefix;  // where the payload after the type byte begins
    size_t length;  // bytes used, including the packet layer's header room
    int type;
    size_t minlen;  // 0, or the wire length to reach by sending padding first
    unsigned char *data;
    size_t maxlen;
    uint32_t downstream_id;
    const char *additional_log_text;
    PacketQueueNode qnode;
    ByteSink sink;
};

PktOut *pktout_new();
void pktout_free(PktOut *pkt);

struct PacketQueueBase {
    PacketQueueNode end;  // sentinel; an empty queue's end points to itself
    size_t total_size;
    IdempotentCallback *ic;  // queued on push, when set
};

struct PktInQueue {
    PacketQueueBase pqb;
    PktIn *(*after)(PacketQueueBase *q, PacketQueueNode *prev, bool pop);
};
struct PktOutQueue {
    PacketQueueBase pqb;
    PktOut *(*after)(PacketQueueBase *q, PacketQueueNode *prev, bool pop);
};

void pq_in_init(PktInQueue *pq);
void pq_out_init(PktOutQueue *pq);
void pq_in_clear(PktInQueue *pq);
void pq_out_clear(PktOutQueue *pq);

void pq_base_push(PacketQueueBase *q, PacketQueueNode *node);
void pq_base_push_front(PacketQueueBase *q, PacketQueueNode *node);
void pq_base_concatenate(PacketQueueBase *dest, PacketQueueBase *q1, PacketQueueBase *q2);

inline void pq_push(PktInQueue *q, PktIn *p) { pq_base_push(&q->pqb, &p->qnode); }
inline void pq_push(PktOutQueue *q, PktOut *p) { pq_base_push(&q->pqb, &p->qnode); }
inline void pq_push_front(PktInQueue *q, PktIn *p) { pq_base_push_front(&q->pqb, &p->qnode); }
inline void pq_push_front(PktOutQueue *q, PktOut *p) { pq_base_push_front(&q->pqb, &p->qnode); }
inline PktIn *pq_peek(PktInQueue *q) { return q->after(&q->pqb, &q->pqb.end, false); }
inline PktOut *pq_peek(PktOutQueue *q) { return q->after(&q->pqb, &q->pqb.end, false); }
inline PktIn *pq_pop(PktInQueue *q) { return q->after(&q->pqb, &q->pqb.end, true); }
inline PktOut *pq_pop(PktOutQueue *q) { return q->after(&q->pqb, &q->pqb.end, true); }
inline bool pq_empty(const PacketQueueBase *q) { return q->end.next == &q->end; }
inline void pq_concatenate(PktInQueue *d, PktInQueue *a, PktInQueue *b) { pq_base_concatenate(&d->pqb, &a->pqb, &b->pqb); }
inline void pq_concatenate(PktOutQueue *d, PktOutQueue *a, PktOutQueue *b) { pq_base_concatenate(&d->pqb, &a->pqb, &b->pqb); }

// Frees every retired incoming packet now (the retired-queue callback does it otherwise).
void free_retired_pktins();

// What the packet log shows of secrets and data; the two contexts name shared message numbers.
struct PacketLogSettings {
    bool omit_passwords, omit_data;
    int kexctx, authctx;
};

// Byte counters of both directions, for rekeying.
struct TransferDirection {
    bool running, expired;
    uint32_t remaining;
};
struct TransferStats {
    TransferDirection in, out;
};

struct BinaryPacketProtocol;

struct BppVtable {
    void (*free)(BinaryPacketProtocol *bpp);
    void (*handle_input)(BinaryPacketProtocol *bpp);
    void (*handle_output)(BinaryPacketProtocol *bpp);
    PktOut *(*new_pktout)(int type);
    void (*queue_disconnect)(BinaryPacketProtocol *bpp, const char *msg, int category);
    uint32_t max_channel_packet;  // 4294967295: no limit
};

// The common head of every packet layer.
struct BinaryPacketProtocol {
    const BppVtable *vt;
    bufchain *in_raw, *out_raw;
    bool input_eof;
    PktInQueue in_pq;
    PktOutQueue out_pq;
    PacketLogSettings *pls;
    LogContext *logctx;
    Ssh *ssh;
    IdempotentCallback ic_in, ic_out;
    int remote_bugs;
    bool ext_info_rsa_sha256_ok, ext_info_rsa_sha512_ok;
    bool expect_close;
};

void bpp_common_init(BinaryPacketProtocol *bpp);
// An incoming packet with room for buflen bytes, and its release with the bytes wiped.
PktIn *bpp_pktin_new(size_t buflen);
void bpp_pktin_discard(PktIn *pkt);
// Moves raw input into dst until need bytes are there, *got counting them; true when they are.
bool bpp_read_raw(BinaryPacketProtocol *bpp, unsigned char *dst, size_t *got, size_t need);

inline void ssh_bpp_handle_input(BinaryPacketProtocol *bpp) { bpp->vt->handle_input(bpp); }
inline void ssh_bpp_handle_output(BinaryPacketProtocol *bpp) { bpp->vt->handle_output(bpp); }
inline PktOut *ssh_bpp_new_pktout(BinaryPacketProtocol *bpp, int type) { return bpp->vt->new_pktout(type); }
inline void ssh_bpp_queue_disconnect(BinaryPacketProtocol *bpp, const char *msg, int category)
{
    bpp->vt->queue_disconnect(bpp, msg, category);
}

struct PacketProtocolLayer;

using SpecialAddFn = void (*)(void *ctx, const char *text, int code, int arg);

struct PplVtable {
    void (*free)(PacketProtocolLayer *ppl);
    void (*process_queue)(PacketProtocolLayer *ppl);
    bool (*get_specials)(PacketProtocolLayer *ppl, SpecialAddFn add, void *ctx);
    void (*special_cmd)(PacketProtocolLayer *ppl, int code, int arg);
    void (*reconfigure)(PacketProtocolLayer *ppl, Conf *conf);
    size_t (*queued_data_size)(PacketProtocolLayer *ppl);
    void (*final_output)(PacketProtocolLayer *ppl);
    const char *name;
};

// The common head of every protocol layer.
struct PacketProtocolLayer {
    const PplVtable *vt;
    BinaryPacketProtocol *bpp;
    PktInQueue *in_pq;
    PktOutQueue *out_pq;
    IdempotentCallback ic_process_queue;
    PacketProtocolLayer **selfptr;  // the field that points to this layer
    LogContext *logctx;
    Seat *seat;
    Interactor *interactor;
    Ssh *ssh;
    int remote_bugs;
};

inline void ssh_ppl_process_queue(PacketProtocolLayer *ppl) { ppl->vt->process_queue(ppl); }
inline bool ssh_ppl_get_specials(PacketProtocolLayer *ppl, SpecialAddFn add, void *ctx)
{
    return ppl->vt->get_specials(ppl, add, ctx);
}
inline void ssh_ppl_special_cmd(PacketProtocolLayer *ppl, int code, int arg) { ppl->vt->special_cmd(ppl, code, arg); }
inline void ssh_ppl_reconfigure(PacketProtocolLayer *ppl, Conf *conf) { ppl->vt->reconfigure(ppl, conf); }
inline size_t ssh_ppl_queued_data_size(PacketProtocolLayer *ppl) { return ppl->vt->queued_data_size(ppl); }
inline void ssh_ppl_final_output(PacketProtocolLayer *ppl) { ppl->vt->final_output(ppl); }

void ssh_ppl_init(PacketProtocolLayer *ppl, const PplVtable *vt);
void ssh_bpp_free(BinaryPacketProtocol *bpp);
void ssh_ppl_free(PacketProtocolLayer *ppl);
void ssh_ppl_setup_queues(PacketProtocolLayer *ppl, PktInQueue *inq, PktOutQueue *outq);
void ssh_ppl_replace(PacketProtocolLayer *old, PacketProtocolLayer *replacement);
size_t ssh_ppl_default_queued_data_size(PacketProtocolLayer *ppl);
void ssh_ppl_print_and_free(PacketProtocolLayer *ppl, char *text);

void ssh2_queue_disconnect(BinaryPacketProtocol *bpp, const char *msg, int category);
// Answers a packet of a type the engine does not know with UNIMPLEMENTED; true when it did.
bool ssh2_reply_unimplemented(BinaryPacketProtocol *bpp, PktIn *pktin);
bool ssh1_filter_common(PacketProtocolLayer *ppl);
bool ssh1_add_ignore_special(PacketProtocolLayer *ppl, SpecialAddFn add, void *ctx);

// The empty operation of every table slot that returns nothing.
template <class... A>
inline void nullfunc(A...)
{
}
