// Packet records, packet queues, the retired queue and the helpers common to all layers.
#include <cstddef>
#include <cstring>

#include "logging/logging.h"
#include "proxy/backend.h"
#include "ssh/ssh.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// Steps back from a node to the packet that contains it: with qnode 16 bytes into T, a node at
// address 1016 belongs to the packet at 1000. A queue's own end node has no packet around it, so
// callers must rule that out first.
template <class T>
T *node_owner(PacketQueueNode *node)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(node) - offsetof(T, qnode));
}

// Every put_ call on an outgoing packet arrives here through its sink. The buffer is grown first,
// since mem_grow may move it and the copy must use the new address.
void pktout_write(ByteSink *sink, const void *data, size_t len)
{
    PktOut *pkt = SINK_OWNER(PktOut, sink);
    mem_grow(pkt->data, pkt->maxlen, pkt->length, len);
    std::memcpy(pkt->data + pkt->length, data, len);
    pkt->length += len;
    // A queue adds formal_size to its total at push and subtracts it at unlink. Writing to a
    // packet that is already queued would change the second figure but not the first, so a packet
    // must be complete before it is pushed.
    pkt->qnode.formal_size = pkt->length;
}

// Popped incoming packets wait here until the current callback has returned.
PacketQueueNode pktin_freeq_head = {&pktin_freeq_head, &pktin_freeq_head, 0, false};

void free_retired_pktins_cb(void *)
{
    free_retired_pktins();
}
IdempotentCallback ic_free_retired = {free_retired_pktins_cb, nullptr, false};

// Clearing both links marks the node as free, which pq_take_node checks before the next push. The
// closing assertion ties the two records together: a queue with no nodes must have a total of
// zero.
void pq_unlink(PacketQueueBase *q, PacketQueueNode *node)
{
    node->next->prev = node->prev;
    node->prev->next = node->next;
    node->next = node->prev = nullptr;
    VT_ASSERT(q->total_size >= node->formal_size);
    q->total_size -= node->formal_size;
    VT_ASSERT(q->end.next != &q->end || q->total_size == 0);
}

// Looks at the node behind prev, so passing the end node gives the head of the queue. Returns null
// once the walk is back at the end node.
PktIn *pq_in_after(PacketQueueBase *q, PacketQueueNode *prev, bool pop)
{
    PacketQueueNode *node = prev->next;
    if (node == &q->end)
        return nullptr;
    if (pop) {
        pq_unlink(q, node);
        // A popped packet is appended to the retired queue instead of being freed, so the caller
        // may go on reading it without having to release it. Pushing it onto another queue before
        // the callback runs rescues it; otherwise free_retired_pktins wipes and frees it.
        node->prev = pktin_freeq_head.prev;
        node->next = &pktin_freeq_head;
        node->next->prev = node;
        node->prev->next = node;
        node->on_free_queue = true;
        queue_idempotent_callback(&ic_free_retired);
    }
    return node_owner<PktIn>(node);
}

// Unlike an incoming packet, a popped outgoing one goes to no retired queue: the caller owns it
// and must push it again or call pktout_free.
PktOut *pq_out_after(PacketQueueBase *q, PacketQueueNode *prev, bool pop)
{
    PacketQueueNode *node = prev->next;
    if (node == &q->end)
        return nullptr;
    if (pop)
        pq_unlink(q, node);
    return node_owner<PktOut>(node);
}

void pq_base_init(PacketQueueBase *q)
{
    // The queue is a ring closed by its end node, so an empty queue is one whose end points to
    // itself. Because of this, the queue must not be moved or copied as bytes once it is set up.
    q->end.next = q->end.prev = &q->end;
    q->end.formal_size = 0;
    q->end.on_free_queue = false;
    q->total_size = 0;
    q->ic = nullptr;
}

// A node to be pushed must belong to no queue, except that one on the retired queue is taken back.
void pq_take_node(PacketQueueNode *node)
{
    if (node->on_free_queue) {
        node->next->prev = node->prev;
        node->prev->next = node->next;
        node->next = node->prev = nullptr;
        node->on_free_queue = false;
    }
    VT_ASSERT(!node->next && !node->prev);
}

}  // namespace

PktOut *pktout_new()
{
    PktOut *pkt = mem_new_array<PktOut>(1);
    // Zeroing leaves an empty buffer and null links, and the null links are what pq_take_node
    // demands at the first push.
    std::memset(static_cast<void *>(pkt), 0, sizeof(*pkt));
    pkt->sink.write = pktout_write;
    return pkt;
}

void pktout_free(PktOut *pkt)
{
    if (!pkt)
        return;
    // The wipe covers maxlen, the whole allocation, and not just the length in use.
    mem_wipe_free(pkt->data, pkt->maxlen);
    mem_free(pkt);
}

// Starts from the head each time round, because the node just handled no longer exists. The owner
// is worked out after unlinking and before the free, while the node's memory is still valid.
void free_retired_pktins()
{
    while (pktin_freeq_head.next != &pktin_freeq_head) {
        PacketQueueNode *node = pktin_freeq_head.next;
        node->next->prev = node->prev;
        node->prev->next = node->next;
        PktIn *pkt = node_owner<PktIn>(node);
        // The record and its bytes are one allocation; the bytes may hold secrets.
        mem_wipe(pktin_data(pkt), pkt->buflen);
        mem_free(pkt);
    }
    ic_free_retired.queued = false;
}

void pq_in_init(PktInQueue *pq)
{
    pq_base_init(&pq->pqb);
    pq->after = pq_in_after;
}

void pq_out_init(PktOutQueue *pq)
{
    pq_base_init(&pq->pqb);
    pq->after = pq_out_after;
}

void pq_in_clear(PktInQueue *pq)
{
    // The callback is dropped first, so that emptying the queue leaves no hook to a layer that may
    // be going away. The popped packets are released later through the retired queue, which is why
    // the loop body is empty.
    pq->pqb.ic = nullptr;
    while (pq_pop(pq)) {
    }
}

void pq_out_clear(PktOutQueue *pq)
{
    // Outgoing packets have no retired queue behind them, so each one is freed here.
    pq->pqb.ic = nullptr;
    while (PktOut *pkt = pq_pop(pq))
        pktout_free(pkt);
}

// Adds at the tail and wakes the consumer. A queue without a callback just stores the packet, and
// whoever attaches one later must look for waiting packets, as ssh_ppl_setup_queues does.
void pq_base_push(PacketQueueBase *q, PacketQueueNode *node)
{
    pq_take_node(node);
    node->next = &q->end;
    node->prev = q->end.prev;
    node->next->prev = node;
    node->prev->next = node;
    q->total_size += node->formal_size;
    if (q->ic)
        queue_idempotent_callback(q->ic);
}

// Puts the node ahead of everything queued. Pushing A and then B this way makes B come out first,
// so a group that must keep its order has to be pushed from last to first.
void pq_base_push_front(PacketQueueBase *q, PacketQueueNode *node)
{
    pq_take_node(node);
    node->prev = &q->end;
    node->next = q->end.next;
    node->next->prev = node;
    node->prev->next = node;
    q->total_size += node->formal_size;
    if (q->ic)
        queue_idempotent_callback(q->ic);
}

// Moves all of q1 and then all of q2 into qdest by relinking, without copying packets, and leaves
// both sources empty. Totals of 30 and 5 give qdest 35. qdest must be empty, but it may be one of
// the sources, since an empty source is skipped.
void pq_base_concatenate(PacketQueueBase *qdest, PacketQueueBase *q1, PacketQueueBase *q2)
{
    VT_ASSERT(pq_empty(qdest));
    PacketQueueNode *head = nullptr, *tail = nullptr;
    size_t total = 0;
    for (PacketQueueBase *q : {q1, q2}) {
        if (pq_empty(q))
            continue;
        if (!head) {
            head = q->end.next;
        } else {
            tail->next = q->end.next;
            q->end.next->prev = tail;
        }
        tail = q->end.prev;
        total += q->total_size;
        // The source is reset only after its head, tail and total have been taken, as its end node
        // is the sole way to reach them.
        q->end.next = q->end.prev = &q->end;
        q->total_size = 0;
    }
    // With nothing moved there is no new work, so the callback is not queued.
    if (!head)
        return;
    head->prev = &qdest->end;
    tail->next = &qdest->end;
    qdest->end.next = head;
    qdest->end.prev = tail;
    qdest->total_size = total;
    if (qdest->ic)
        queue_idempotent_callback(qdest->ic);
}

// ---- layers ----

namespace {

void bpp_input_cb(void *ctx)
{
    BinaryPacketProtocol *bpp = static_cast<BinaryPacketProtocol *>(ctx);
    // Saved before the call, because the handler may free bpp and its ssh member could not be read
    // afterwards.
    Ssh *ssh = bpp->ssh;
    ssh_bpp_handle_input(bpp);
    // The layer may be gone now; the back end is not.
    if (ssh)
        ssh_update_socket_freeze(ssh);
}

void bpp_output_cb(void *ctx)
{
    BinaryPacketProtocol *bpp = static_cast<BinaryPacketProtocol *>(ctx);
    ssh_bpp_handle_output(bpp);
}

void ppl_process_queue_cb(void *ctx)
{
    PacketProtocolLayer *ppl = static_cast<PacketProtocolLayer *>(ctx);
    ssh_ppl_process_queue(ppl);
}

}  // namespace

void bpp_common_init(BinaryPacketProtocol *bpp)
{
    pq_in_init(&bpp->in_pq);
    pq_out_init(&bpp->out_pq);
    bpp->input_eof = false;
    bpp->ic_in = IdempotentCallback{bpp_input_cb, bpp, false};
    bpp->ic_out = IdempotentCallback{bpp_output_cb, bpp, false};
    // Each push to out_pq now schedules the output handler. in_pq gets no callback here;
    // ssh_ppl_setup_queues attaches one to the input queue it is given.
    bpp->out_pq.pqb.ic = &bpp->ic_out;
}

PktIn *bpp_pktin_new(size_t buflen)
{
    // One block holds the record and buflen bytes behind it, so a single mem_free releases both.
    // The memset below covers only the record.
    PktIn *pkt = static_cast<PktIn *>(mem_alloc(1, sizeof(PktIn), buflen));
    std::memset(static_cast<void *>(pkt), 0, sizeof(*pkt));
    pkt->buflen = buflen;
    return pkt;
}

// For a packet that was never queued. One that has been popped is already on the retired queue and
// must not be passed here, or it would be freed twice.
void bpp_pktin_discard(PktIn *pkt)
{
    if (!pkt)
        return;
    mem_wipe(pktin_data(pkt), pkt->buflen);
    mem_free(pkt);
}

// Resumable read: *got keeps the progress between calls. With need 16 and chunks of 10 and 20
// bytes, it copies 10, then 6, and leaves 14 in the chain. If only the 10 had arrived it would
// return false, and the next call would continue at offset 10.
bool bpp_read_raw(BinaryPacketProtocol *bpp, unsigned char *dst, size_t *got, size_t need)
{
    while (*got < need && bufchain_size(bpp->in_raw)) {
        ptrlen data = bufchain_prefix(bpp->in_raw);
        size_t n = need - *got < data.len ? need - *got : data.len;
        std::memcpy(dst + *got, data.ptr, n);
        bufchain_consume(bpp->in_raw, n);
        *got += n;
    }
    // Consuming input shrinks the backlog, so the decision to freeze the socket is taken again,
    // even when the read is still incomplete.
    if (bpp->ssh)
        ssh_update_socket_freeze(bpp->ssh);
    return *got >= need;
}

void ssh_bpp_free(BinaryPacketProtocol *bpp)
{
    // ic_in and ic_out carry bpp as their context; one left pending would run on freed memory.
    delete_callbacks_for_context(bpp);
    bpp->vt->free(bpp);
}

void ssh_ppl_init(PacketProtocolLayer *ppl, const PplVtable *vt)
{
    std::memset(static_cast<void *>(ppl), 0, sizeof(*ppl));
    ppl->vt = vt;
    ppl->ic_process_queue = IdempotentCallback{ppl_process_queue_cb, ppl, false};
}

void ssh_ppl_free(PacketProtocolLayer *ppl)
{
    delete_callbacks_for_context(ppl);
    ppl->vt->free(ppl);
}

void ssh_ppl_setup_queues(PacketProtocolLayer *ppl, PktInQueue *inq, PktOutQueue *outq)
{
    ppl->in_pq = inq;
    ppl->out_pq = outq;
    ppl->in_pq->pqb.ic = &ppl->ic_process_queue;
    ppl->ic_process_queue.ctx = ppl;
    // Packets pushed before the callback was attached woke nobody, so the layer is scheduled for
    // them here.
    if (pq_peek(ppl->in_pq))
        queue_idempotent_callback(&ppl->ic_process_queue);
}

// Puts replacement in the place of old and frees old, so the caller must not touch old afterwards.
// The input queue's callback is redirected before the free, since it pointed into the old layer.
void ssh_ppl_replace(PacketProtocolLayer *old, PacketProtocolLayer *replacement)
{
    replacement->bpp = old->bpp;
    ssh_ppl_setup_queues(replacement, old->in_pq, old->out_pq);
    replacement->selfptr = old->selfptr;
    replacement->seat = old->seat;
    replacement->ssh = old->ssh;
    *replacement->selfptr = replacement;
    ssh_ppl_free(old);
    // The new layer runs even when no packet is waiting.
    queue_idempotent_callback(&replacement->ic_process_queue);
}

size_t ssh_ppl_default_queued_data_size(PacketProtocolLayer *ppl)
{
    return ppl->out_pq->pqb.total_size;
}

void ssh_ppl_print_and_free(PacketProtocolLayer *ppl, char *text)
{
    seat_output(ppl->seat, true, text, std::strlen(text));
    mem_free(text);
}

// Once the prompts are answered, the callback runs the layer's queue processing again, so the
// layer resumes where it was waiting.
Prompts *ssh_ppl_new_prompts(PacketProtocolLayer *ppl)
{
    Prompts *p = prompts_new();
    p->callback = ppl_process_queue_cb;
    p->callback_ctx = ppl;
    return p;
}

// Handles just the two abort kinds. A caller must deal with every other outcome first, as it would
// end in consistency_stop.
SshGone ssh_close_by_prompt_result(Ssh *ssh, SeatPromptResult spr, const char *context)
{
    switch (spr.kind) {
    case SPRK_USER_ABORT:
        return ssh_close_by_user(ssh, "User aborted at %s", context);
    case SPRK_SW_ABORT: {
        char *err = prompt_result_error_text(spr);
        SshGone gone = ssh_fail_local(ssh, "%s", err);
        mem_free(err);
        return gone;
    }
    default:
        consistency_stop("prompt result is neither a user nor a software abort");
    }
}

// The message goes to the back of out_pq, behind packets already waiting there. The last string is
// the language tag.
void ssh2_queue_disconnect(BinaryPacketProtocol *bpp, const char *msg, int category)
{
    PktOut *pkt = ssh_bpp_new_pktout(bpp, SSH2_MSG_DISCONNECT);
    put_uint32(pkt, static_cast<uint32_t>(category));
    put_string_cstr(pkt, msg);
    put_string_cstr(pkt, "en");
    pq_push(&bpp->out_pq, pkt);
}

namespace {

// The ranges include both ends: 63 is known, while 62 and 35 fall into gaps.
bool ssh2_known_type(int type)
{
    static const struct {
        int lo, hi;
    } known[] = {{1, 7}, {20, 21}, {30, 34}, {40, 41}, {50, 53}, {60, 61}, {63, 66}, {80, 82}, {90, 100}};
    for (auto &r : known)
        if (type >= r.lo && type <= r.hi)
            return true;
    return false;
}

}  // namespace

// Returns true if a reply was queued, naming the rejected packet by its sequence number.
// SSH2_MSG_UNIMPLEMENTED is 3 and lies in the known range 1 to 7, so one such reply is not
// answered with another. The packet is not popped here.
bool ssh2_reply_unimplemented(BinaryPacketProtocol *bpp, PktIn *pktin)
{
    if (pktin->type >= SSH_MSG_NO_TYPE_CODE || ssh2_known_type(pktin->type))
        return false;
    PktOut *pkt = ssh_bpp_new_pktout(bpp, SSH2_MSG_UNIMPLEMENTED);
    put_uint32(pkt, pktin->sequence);
    pq_push(&bpp->out_pq, pkt);
    return true;
}

// Peeks before popping, so a packet meant for the layer stays at the head when false is returned.
// True means a disconnect was handled and the connection is being closed.
bool ssh1_filter_common(PacketProtocolLayer *ppl)
{
    while (PktIn *pktin = pq_peek(ppl->in_pq)) {
        switch (pktin->type) {
        case SSH1_MSG_DISCONNECT: {
            ptrlen msg = get_string(&pktin->src);
            ssh_fail_remote(ppl->ssh, "Remote side sent disconnect message:\n\"%.*s\"",
                            PTRLEN_ARGS(msg))
                .done();
            return true;
        }
        case SSH1_MSG_IGNORE:
            pq_pop(ppl->in_pq);
            break;
        case SSH1_MSG_DEBUG: {
            ptrlen msg = get_string(&pktin->src);
            log_event_fmt(ppl->logctx, "Remote debug message: %.*s", PTRLEN_ARGS(msg));
            pq_pop(ppl->in_pq);
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

bool ssh1_add_ignore_special(PacketProtocolLayer *ppl, SpecialAddFn add, void *ctx)
{
    if (ppl->remote_bugs & SSH1_BUG_CHOKES_ON_IGNORE)
        return false;
    add(ctx, "IGNORE message", SS_NOP, 0);
    return true;
}

void log_event_fmt(LogContext *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = str_vprintf(fmt, ap);
    va_end(ap);
    log_event(ctx, text);
    mem_free(text);
}

// Takes ownership of text, which must come from the heap; the text is logged as it stands, so
// percent signs have no effect.
void log_event_and_free(LogContext *ctx, char *text)
{
    log_event(ctx, text);
    mem_free(text);
}
