// Packet queues, the retired queue and the layer helpers.
#include <gtest/gtest.h>

#include "ssh/ssh_layers.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "tests/ssh/ssh_harness.h"
#include "utils/memory.h"

#include <string>
#include <vector>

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

// A packet whose payload is one SSH string.
PktIn *make_pktin_string(int type, const std::string &text)
{
    size_t len = 4 + text.size();
    PktIn *p = static_cast<PktIn *>(mem_alloc(1, sizeof(PktIn) + len, 8));
    std::memset(static_cast<void *>(p), 0, sizeof(*p));
    unsigned char *d = pktin_data(p);
    uint32_t n = static_cast<uint32_t>(text.size());
    d[0] = static_cast<unsigned char>(n >> 24);
    d[1] = static_cast<unsigned char>(n >> 16);
    d[2] = static_cast<unsigned char>(n >> 8);
    d[3] = static_cast<unsigned char>(n);
    std::memcpy(d + 4, text.data(), text.size());
    p->src = byte_source_of(ptrlen_make(d, len));
    p->buflen = len;
    p->type = type;
    p->qnode.formal_size = len;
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

struct FilterPacket {
    int type;
    const char *text;
};

TEST(SshLayers, Ssh1FilterCommonTable)
{
    const struct {
        std::vector<FilterPacket> queue;
        bool handled;
        int head;  // type left at the head, or -1 for an empty queue
        const char *event, *fatal;
    } cases[] = {
        {{}, false, -1, nullptr, nullptr},
        {{{SSH1_MSG_IGNORE, "x"}}, false, -1, nullptr, nullptr},
        {{{SSH1_MSG_IGNORE, ""}, {SSH1_MSG_IGNORE, "y"}, {15, ""}}, false, 15, nullptr, nullptr},
        {{{SSH1_MSG_DEBUG, "hello"}, {14, ""}}, false, 14, "Remote debug message: hello", nullptr},
        {{{SSH1_MSG_DEBUG, ""}}, false, -1, "Remote debug message: ", nullptr},
        // Only the head is looked at: an ignore behind another packet stays.
        {{{15, ""}, {SSH1_MSG_IGNORE, ""}}, false, 15, nullptr, nullptr},
        {{{SSH1_MSG_IGNORE, ""}, {SSH1_MSG_DEBUG, "d"}, {SSH1_MSG_DISCONNECT, "bye now"}},
         true, SSH1_MSG_DISCONNECT, "Remote debug message: d",
         "Remote side sent disconnect message:\n\"bye now\""},
        {{{SSH1_MSG_DISCONNECT, ""}, {SSH1_MSG_IGNORE, ""}}, true, SSH1_MSG_DISCONNECT, nullptr,
         "Remote side sent disconnect message:\n\"\""},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        auto &c = cases[i];
        SshHarness h;
        h.start();
        h.send("SSH-2.0-Peer_1.0\r\n");
        h.pump();
        PktInQueue in;
        pq_in_init(&in);
        for (const FilterPacket &p : c.queue)
            pq_push(&in, make_pktin_string(p.type, p.text));
        CountingLayer *layer = counting_layer();
        layer->ppl.in_pq = &in;
        layer->ppl.ssh = h.ssh();
        layer->ppl.logctx = h.logctx;
        EXPECT_EQ(ssh1_filter_common(&layer->ppl), c.handled) << i;
        PktIn *head = pq_peek(&in);
        EXPECT_EQ(head ? head->type : -1, c.head) << i;
        if (c.event)
            EXPECT_TRUE(h.lp.has(c.event)) << i;
        EXPECT_FALSE(h.lp.has_prefix("Remote debug message") && !c.event) << i;
        h.pump();
        ASSERT_EQ(h.seat.fatal.size(), c.fatal ? 1u : 0u) << i;
        if (c.fatal)
            EXPECT_EQ(h.seat.fatal[0], c.fatal) << i;
        pq_in_clear(&in);
        delete layer;
        run_all_callbacks();
    }
}

TEST(SshLayers, Ssh1IgnoreSpecialUnlessTheServerChokes)
{
    struct Row {
        std::string text;
        int code, arg;
    };
    const int other_bugs = SSH1_BUG_NEEDS_PLAIN_PASSWORD | SSH1_BUG_CHOKES_ON_RSA;
    for (int bugs : {0, other_bugs, int{SSH1_BUG_CHOKES_ON_IGNORE},
                     SSH1_BUG_CHOKES_ON_IGNORE | other_bugs}) {
        const bool want = !(bugs & SSH1_BUG_CHOKES_ON_IGNORE);
        CountingLayer *layer = counting_layer();
        layer->ppl.remote_bugs = bugs;
        std::vector<Row> rows;
        SpecialAddFn add = [](void *ctx, const char *text, int code, int arg) {
            static_cast<std::vector<Row> *>(ctx)->push_back({text, code, arg});
        };
        bool added = ssh1_add_ignore_special(&layer->ppl, add, &rows);
        EXPECT_EQ(added, want) << bugs;
        if (want) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].text, "IGNORE message");
            EXPECT_EQ(rows[0].code, SS_NOP);
            EXPECT_EQ(rows[0].arg, 0);
        } else {
            EXPECT_TRUE(rows.empty());
        }
        delete layer;
    }
}

}  // namespace
