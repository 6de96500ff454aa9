// Packet queues, the retired queue and the layer helpers.
#include <gtest/gtest.h>

#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "tests/ssh/ssh_harness.h"
#include "utils/memory.h"

namespace {

PktIn *make_pktin(int type)
{
    PktIn *p = static_cast<PktIn *>(mem_alloc(1, sizeof(PktIn), 8));
    std::memset(static_cast<void *>(p), 0, sizeof(*p));
    p->buflen = 8;
    p->type = type;
    p->qnode.formal_size = 8;
    return p;
}

int counter_calls = 0;
void count_cb(void *) { counter_calls++; }

TEST(SshPacketQueue, PopFromEmptyReturnsNullAndChangesNothing)
{
    PktInQueue q;
    pq_in_init(&q);
    EXPECT_EQ(pq_pop(&q), nullptr);
    EXPECT_EQ(pq_peek(&q), nullptr);
    EXPECT_EQ(q.pqb.total_size, 0u);
    EXPECT_TRUE(pq_empty(&q.pqb));
}

TEST(SshPacketQueue, TotalsFollowPushAndPop)
{
    PktOutQueue q;
    pq_out_init(&q);
    PktOut *a = pktout_new(), *b = pktout_new();
    put_data(a, "abc", 3);
    put_data(b, "12345", 5);
    pq_push(&q, a);
    pq_push_front(&q, b);
    EXPECT_EQ(q.pqb.total_size, 8u);
    EXPECT_EQ(pq_pop(&q), b);
    EXPECT_EQ(q.pqb.total_size, 3u);
    pktout_free(b);
    pq_out_clear(&q);
    EXPECT_EQ(q.pqb.total_size, 0u);
}

TEST(SshPacketQueue, PoppedPacketPushedBackIsNotFreed)
{
    PktInQueue q1, q2;
    pq_in_init(&q1);
    pq_in_init(&q2);
    PktIn *p = make_pktin(5);
    pq_push(&q1, p);
    EXPECT_EQ(pq_pop(&q1), p);
    EXPECT_TRUE(p->qnode.on_free_queue);
    pq_push(&q2, p);  // taken back off the retired queue
    EXPECT_FALSE(p->qnode.on_free_queue);
    run_all_callbacks();
    EXPECT_EQ(pq_peek(&q2), p);  // still alive (ASan would see a use after free)
    EXPECT_EQ(p->type, 5);
    pq_in_clear(&q2);
    run_all_callbacks();
}

TEST(SshPacketQueue, ConcatOfEmptyQueuesQueuesNoCallback)
{
    PktInQueue d, a, b;
    pq_in_init(&d);
    pq_in_init(&a);
    pq_in_init(&b);
    IdempotentCallback ic = {count_cb, nullptr, false};
    d.pqb.ic = &ic;
    counter_calls = 0;
    pq_concatenate(&d, &a, &b);
    run_all_callbacks();
    EXPECT_EQ(counter_calls, 0);
    EXPECT_TRUE(pq_empty(&d.pqb));

    PktIn *x = make_pktin(1), *y = make_pktin(2), *z = make_pktin(3);
    pq_push(&a, x);
    pq_push(&b, y);
    pq_push(&b, z);
    pq_concatenate(&d, &a, &b);
    EXPECT_EQ(d.pqb.total_size, 24u);
    EXPECT_TRUE(pq_empty(&a.pqb));
    EXPECT_EQ(a.pqb.total_size, 0u);
    EXPECT_EQ(pq_pop(&d), x);
    EXPECT_EQ(pq_pop(&d), y);
    EXPECT_EQ(pq_pop(&d), z);
    run_all_callbacks();
    EXPECT_EQ(counter_calls, 1);
}

struct CountingLayer {
    PacketProtocolLayer ppl;
    int runs = 0;
    bool *freed = nullptr;
};
void cl_free(PacketProtocolLayer *ppl)
{
    CountingLayer *c = reinterpret_cast<CountingLayer *>(ppl);
    if (c->freed)
        *c->freed = true;
    delete c;
}
void cl_process(PacketProtocolLayer *ppl) { reinterpret_cast<CountingLayer *>(ppl)->runs++; }
bool cl_specials(PacketProtocolLayer *, SpecialAddFn, void *) { return false; }
const PplVtable counting_vt = {
    .free = cl_free,
    .process_queue = cl_process,
    .get_specials = cl_specials,
    .special_cmd = nullfunc,
    .reconfigure = nullfunc,
    .queued_data_size = ssh_ppl_default_queued_data_size,
    .final_output = nullfunc,
    .name = nullptr,
};
CountingLayer *counting_layer()
{
    CountingLayer *c = new CountingLayer;
    ssh_ppl_init(&c->ppl, &counting_vt);
    return c;
}

TEST(SshLayers, ReplaceQueuesTheNewLayerWithNoPacketWaiting)
{
    PktInQueue in;
    PktOutQueue out;
    pq_in_init(&in);
    pq_out_init(&out);
    bool old_freed = false;
    CountingLayer *old = counting_layer();
    old->freed = &old_freed;
    PacketProtocolLayer *slot = &old->ppl;
    old->ppl.selfptr = &slot;
    ssh_ppl_setup_queues(&old->ppl, &in, &out);
    CountingLayer *repl = counting_layer();
    ssh_ppl_replace(&old->ppl, &repl->ppl);
    EXPECT_TRUE(old_freed);
    EXPECT_EQ(slot, &repl->ppl);
    run_all_callbacks();
    EXPECT_EQ(repl->runs, 1);
    // Packets now reach the new layer.
    pq_push(&in, make_pktin(94));
    run_all_callbacks();
    EXPECT_EQ(repl->runs, 2);
    pq_in_clear(&in);
    ssh_ppl_free(&repl->ppl);
    run_all_callbacks();
}

TEST(SshLayers, ReplyUnimplementedOnlyForUnknownTypes)
{
    const struct {
        int type;
        bool answered;
    } cases[] = {{62, true}, {61, false}, {1, false}, {8, true}, {19, true}, {42, true},
                 {67, true}, {100, false}, {101, true}, {255, true}, {256, false}};
    for (auto &c : cases) {
        BinaryPacketProtocol *bpp = ssh2_bare_bpp_new(nullptr);
        PktIn *p = make_pktin(c.type);
        p->sequence = 77;
        EXPECT_EQ(ssh2_reply_unimplemented(bpp, p), c.answered) << c.type;
        PktOut *reply = pq_pop(&bpp->out_pq);
        EXPECT_EQ(reply != nullptr, c.answered) << c.type;
        if (reply) {
            EXPECT_EQ(reply->type, SSH2_MSG_UNIMPLEMENTED);
            ByteSource src = byte_source_of(ptrlen_make(reply->data + 5, reply->length - 5));
            EXPECT_EQ(get_uint32(&src), 77u);
            pktout_free(reply);
        }
        mem_free(p);
        ssh_bpp_free(bpp);
    }
}

TEST(SshLayers, QueueDisconnectBuildsTheMessage)
{
    BinaryPacketProtocol *bpp = ssh2_bare_bpp_new(nullptr);
    ssh2_queue_disconnect(bpp, "bye", SSH2_DISCONNECT_PROTOCOL_ERROR);
    PktOut *pkt = pq_pop(&bpp->out_pq);
    ASSERT_NE(pkt, nullptr);
    ByteSource src = byte_source_of(ptrlen_make(pkt->data + 5, pkt->length - 5));
    EXPECT_EQ(get_uint32(&src), 2u);
    EXPECT_TRUE(ptrlen_equal_str(get_string(&src), "bye"));
    EXPECT_TRUE(ptrlen_equal_str(get_string(&src), "en"));
    EXPECT_EQ(get_avail(&src), 0u);
    pktout_free(pkt);
    ssh_bpp_free(bpp);
}

}  // namespace
