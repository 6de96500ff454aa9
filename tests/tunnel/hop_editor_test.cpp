// The hop editor's checks: forwardings from the fields, the checks on OK in their order with
// their questions, and a pasted command to the local end of a forwarding.
#include <gtest/gtest.h>

#include <set>

#include "tests/tunnel/tunnel_fixture.h"
#include "tunnel-manager/hop_editor.h"
#include "tunnel-manager/tunnel_import.h"
#include "tunnel-manager/tunnel_text.h"

using namespace tunnel_test;

namespace {

// Runs each pair of texts through forward_from_texts and checks which field is blamed. Blanks
// around a text are accepted, a listen text may carry an address, and a destination needs a host
// and a port from 1 to 65535.
TEST(HopEditorForward, Fields)
{
    struct Case {
        // The index of the kind: 0 is local, 1 remote, and 2 takes no destination. The
        // out-of-range 7 is read as local.
        int type;
        const char16_t *listen, *destination;
        HopField refused;  // None: accepted
    } cases[] = {
        {0, u" 3320 ", u"127.0.0.1:3306", HopField::None},
        {0, u"127.0.0.1:3320", u"db:3306", HopField::None},
        {1, u"8080", u"[::1]:80", HopField::None},
        {2, u"1080", u"ignored", HopField::None},
        {7, u"3320", u"db:1", HopField::None},
        {0, u"", u"db:3306", HopField::Listen},
        {0, u"x", u"db:3306", HopField::Listen},
        {0, u"3320", u"db", HopField::Destination},
        {0, u"3320", u":3306", HopField::Destination},
        {0, u"3320", u"db:", HopField::Destination},
        {0, u"3320", u"db:0", HopField::Destination},
        {0, u"3320", u"db:65536", HopField::Destination},
        {0, u"3320", u"db:33a", HopField::Destination},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(u8(c.listen) + " " + u8(c.destination));
        Forward f;
        HopProblem p{};
        bool ok = forward_from_texts(c.type, c.listen, c.destination, u" note ", &f, &p);
        EXPECT_EQ(ok, c.refused == HopField::None);
        if (!ok) {
            EXPECT_EQ(p.field, c.refused);
            EXPECT_FALSE(p.message.empty());
            // After a refusal the forwarding is not looked at.
            continue;
        }
        // The comment was passed with blanks around it.
        EXPECT_EQ(u8(f.comment), "note");
        if (c.type == 2) {
            // Whatever stood in the destination field is not kept for this kind.
            EXPECT_EQ(f.destination[0], 0);
        }
        if (c.type == 7) {
            EXPECT_EQ(f.type, ForwardType::Local);
        }
    }
}

TEST(HopEditorForward, SameForwardIgnoresTheComment)
{
    Hop h;
    hop_init(&h);
    Forward f, g;
    HopProblem p;
    ASSERT_TRUE(forward_from_texts(0, u"3320", u"db:3306", u"a", &f, &p));
    hop_add_forward(&h, &f);
    ASSERT_TRUE(forward_from_texts(0, u"3320", u"db:3306", u"b", &g, &p));
    EXPECT_TRUE(hop_has_forward(&h, &g));
    // Same texts but a remote forwarding, so it does not count as the same one.
    ASSERT_TRUE(forward_from_texts(1, u"3320", u"db:3306", u"", &g, &p));
    EXPECT_FALSE(hop_has_forward(&h, &g));
    hop_free(&h);
}

// Plays the file system and the user: existing lists the files that are there, yes is the reply to
// every question, and asked keeps the questions in order.
struct Answers {
    std::set<std::u16string> existing;
    bool yes = true;
    std::vector<HopQuestion> asked;
};

// The functions cannot capture anything, so they find their Answers through ctx, which validate
// fills in on a copy of this table.
const HopCheckOps OPS = {
    .file_exists = [](void *ctx, const char16_t *p) {
        return static_cast<Answers *>(ctx)->existing.count(p) > 0;
    },
    .ask = [](void *ctx, HopQuestion q) {
        auto *a = static_cast<Answers *>(ctx);
        a->asked.push_back(q);
        return a->yes;
    },
    .ctx = nullptr,
};

bool validate(const Tunnel *t, int index, Hop *h, const char16_t *port_text, Answers *a,
              HopProblem *p)
{
    HopCheckOps ops = OPS;
    ops.ctx = a;
    return hop_validate(t, index, h, port_text, &ops, p);
}

TEST(HopEditorValidate, ChecksInOrder)
{
    Tunnel t;
    tunnel_init(&t);
    t.hop_count = 1;
    // This is the previous hop for the cases below, which are checked at index 1. Messages and
    // names count from 1, so it appears as hop 1 and the new one as "Hop 2".
    text_copy(t.hops[0].host, u"gw", TEXT_SHORT);
    Forward local, remote;
    HopProblem p{};
    ASSERT_TRUE(forward_from_texts(0, u"2222", u"x:22", u"", &local, &p));
    // Listens at the remote end, so its port does not clash with a jump port on this machine.
    ASSERT_TRUE(forward_from_texts(1, u"2223", u"y:22", u"", &remote, &p));
    hop_add_forward(&t.hops[0], &local);
    hop_add_forward(&t.hops[0], &remote);

    // Each refused row breaks one rule and is otherwise acceptable, so the message shows which
    // check caught it.
    struct Case {
        const char *what;
        const char16_t *host;
        // Needed beside the number to tell a blank field from a typed zero: both give port 0, but
        // "" is accepted and "0" refused.
        const char16_t *port_text;
        int port;
        bool via;
        int jump;
        const char *message;  // prefix; null: accepted
        HopField field;
    } cases[] = {
        {"no host", u"", u"", 0, false, 0, "Enter a host name or choose", HopField::Host},
        {"port field out of range", u"db", u"70000", 70000, false, 0, "The port must be",
         HopField::Port},
        {"port field zero", u"db", u"0", 0, false, 0, "The port must be", HopField::Port},
        {"jump port out of range", u"db", u"", 0, true, 0, "Enter the local port (1-65535)",
         HopField::JumpPort},
        {"jump port forwarded locally by hop 1", u"db", u"", 0, true, 2222,
         "Hop 1 already has a forwarding on port 2222 (x:22). The Tunnel Manager creates the "
         "forwarding to this hop by itself, so remove that entry from hop 1 or choose another "
         "local port.",
         HopField::JumpPort},
        {"a remote forwarding is no conflict", u"db", u"", 0, true, 2223, nullptr,
         HopField::None},
        {"direct hop", u"db", u"2200", 2200, false, 0, nullptr, HopField::None},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Hop h;
        hop_init(&h);
        text_copy(h.host, c.host, TEXT_SHORT);
        h.port = c.port;
        h.via_previous = c.via;
        h.jump_port = c.jump;
        Answers a;
        HopProblem p{};
        bool ok = validate(&t, 1, &h, c.port_text, &a, &p);
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            // A search that may match only at position 0, which makes it a prefix test.
            EXPECT_EQ(u8(p.message).rfind(c.message, 0), 0u) << u8(p.message);
            EXPECT_EQ(p.field, c.field);
        } else {
            // An accepted hop without a name gets one from its position.
            EXPECT_EQ(u8(h.name), "Hop 2");
        }
        // No profile or key file is named in these cases, so there is nothing to ask about.
        EXPECT_TRUE(a.asked.empty());
        hop_free(&h);
    }
    tunnel_free(&t);
}

TEST(HopEditorValidate, MissingFilesAsk)
{
    Tunnel t;
    tunnel_init(&t);
    Hop h;
    hop_init(&h);
    text_copy(h.name, u"gw", TEXT_SHORT);
    // The hop has no host of its own; naming a profile is enough for a direct hop, even a missing
    // one once the user agrees.
    text_copy(h.profile, u"C:\\gone.vantu", TEXT_LONG);
    text_copy(h.key_file, u"C:\\gone.vkf", TEXT_LONG);
    for (bool yes : {false, true}) {
        Answers a;
        a.yes = yes;
        HopProblem p{};
        EXPECT_EQ(validate(&t, 0, &h, u"", &a, &p), yes);
        // A no to the first question ends the check, so the key file is asked about only after a
        // yes.
        std::vector<HopQuestion> expected = {HopQuestion::MissingProfile};
        if (yes)
            expected.push_back(HopQuestion::MissingKey);
        EXPECT_EQ(a.asked, expected);
        if (!yes) {
            // The user has just declined, so there is no message to show on top of that.
            EXPECT_TRUE(p.message.empty());
        }
    }
    // Through the previous hop with a profile that is gone: no host to connect to.
    t.hop_count = 1;
    h.via_previous = true;
    h.jump_port = 2222;
    Answers a;
    // The key file exists now and the reply is yes, so the refusal comes from the missing host and
    // not from a question.
    a.existing = {u"C:\\gone.vkf"};
    HopProblem p{};
    EXPECT_FALSE(validate(&t, 1, &h, u"", &a, &p));
    EXPECT_EQ(u8(p.message), "Enter the host this hop connects to (as seen from the previous hop).");
    hop_free(&h);
    tunnel_free(&t);
}

TEST(HopEditorImport, LocalhostBecomesAHopThroughThePreviousOne)
{
    struct Case {
        const char16_t *command;
        // Position counted from 0, which is also the number of the previous hop as the user sees
        // it: index 2 follows hop 2. Index 0 has no previous hop, so nothing is turned.
        int index;
        // Needs a previous hop, a port in the command, and this machine as the host, by name in
        // any case or as 127.0.0.1.
        bool turned;
    } cases[] = {
        {u"tarko -P 2222 -l admin localhost", 1, true},
        {u"tarko -P 2222 -l admin 127.0.0.1", 2, true},
        {u"tarko -P 2222 -l admin LOCALHOST", 1, true},
        {u"tarko -P 2222 -l admin localhost", 0, false},
        {u"tarko -l admin localhost", 1, false},
        {u"tarko -P 2222 -l admin db", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(u8(c.command));
        Hop h;
        hop_init(&h);
        ASSERT_TRUE(import_command(&h, c.command));
        // Changes the hop in place and returns a note for the user, or an empty text if it left
        // the hop alone.
        std::u16string info = hop_import_localhost(c.index, &h);
        EXPECT_EQ(!info.empty(), c.turned);
        if (c.turned) {
            EXPECT_NE(info.find(u"127.0.0.1:2222, probably through a forwarding of hop " +
                                text_number(c.index) + u"."),
                      std::u16string::npos);
            EXPECT_TRUE(h.via_previous);
            // The port of the command becomes the jump port. Host and port are cleared because the
            // real target is not known from the command, while the user name still applies.
            EXPECT_EQ(h.jump_port, 2222);
            EXPECT_EQ(h.host[0], 0);
            EXPECT_EQ(h.port, 0);
            EXPECT_EQ(u8(h.user), "admin");
        }
        hop_free(&h);
    }
}

}  // namespace
