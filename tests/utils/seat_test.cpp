/*
 * Tests the seat helpers together with the prompt lists and dialog texts that go with them. The
 * seat tests install a small table of function slots, call the public wrapper, and look at what
 * arrived in the recording slots. The prompt tests follow a list from creation through answers to
 * its release, including the two ways others learn that it is gone. The dialog test checks the
 * formatting, kind and order of appended items.
 */
#include "utils/seat.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/dialogtext.h"
#include "utils/memory.h"
#include "utils/prompts.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

// A seat that records what reaches its banner and trust slots.
struct BannerSeat {
    explicit BannerSeat(bool can) : can_trust(can) { seat.vt = &bs_vt_ref(); }
    static const SeatVtable &bs_vt_ref();
    bool can_trust;
    std::string banner;
    int trust_calls = 0;
    bool trusted = false;
    Seat seat;
};

BannerSeat *bs_of(Seat *s)
{
    // The slots receive only the embedded Seat, so its offset is subtracted to reach the enclosing
    // object. This holds only for a Seat that is the member of a BannerSeat.
    return reinterpret_cast<BannerSeat *>(reinterpret_cast<char *>(s) - offsetof(BannerSeat, seat));
}
size_t bs_output(Seat *s, bool is_stderr, const void *data, size_t len)
{
    // The banner slot is seat_banner_as_stderr, so banner text must arrive at the output slot
    // flagged as stderr.
    EXPECT_TRUE(is_stderr);
    bs_of(s)->banner.append(static_cast<const char *>(data), len);
    return 0;
}
void bs_set_trust(Seat *s, bool t)
{
    bs_of(s)->trust_calls++;
    bs_of(s)->trusted = t;
}
bool bs_can_trust(Seat *s)
{
    return bs_of(s)->can_trust;
}

SeatVtable banner_seat_vt()
{
    // Value initialisation leaves the slots not assigned below null, so a test that reaches
    // another slot must first fill it here.
    SeatVtable vt{};
    vt.output = bs_output;
    vt.banner = seat_banner_as_stderr;
    vt.set_trust_status = bs_set_trust;
    vt.can_set_trust_status = bs_can_trust;
    vt.prompt_descriptions = seat_default_prompt_descriptions;
    return vt;
}
const SeatVtable bs_vt = banner_seat_vt();
const SeatVtable &BannerSeat::bs_vt_ref()
{
    return bs_vt;
}

TEST(SeatTest, TrustBoundaryLineOnSeatThatCannotMarkTrust)
{
    const char *text = "Pre-authentication banner message from server:";
    BannerSeat s(false);
    s.seat.vt = &bs_vt;
    seat_trust_boundary_line(&s.seat, text);
    std::string expected = std::string("-- ") + text + " ";
    // The text has 46 characters; "-- " before it and a space after it make 50. The 28 dashes then
    // bring the line to 78 columns before the CR LF.
    EXPECT_EQ(expected.size(), 50u);
    expected += std::string(28, '-') + "\r\n";
    EXPECT_EQ(s.banner, expected);
    // Even on a seat that cannot mark trust, the status is still set, exactly once and to true.
    EXPECT_EQ(s.trust_calls, 1);
    EXPECT_TRUE(s.trusted);
}

TEST(SeatTest, TrustBoundaryLineOtherCases)
{
    // A seat that can mark trust gets the bare text without dashes. Empty text gives a bare line
    // ending on both sorts of seat.
    struct Case {
        bool can_trust;
        const char *text;
        const char *expected;
    } cases[] = {
        {true, "Keyboard-interactive authentication prompts from server:",
         "Keyboard-interactive authentication prompts from server:\r\n"},
        {false, "", "\r\n"},
        {true, "", "\r\n"},
    };
    for (const Case &c : cases) {
        BannerSeat s(c.can_trust);
        s.seat.vt = &bs_vt;
        seat_trust_boundary_line(&s.seat, c.text);
        EXPECT_EQ(s.banner, c.expected) << c.text;
    }
}

TEST(SeatTest, DefaultPromptDescriptionsAreEmpty)
{
    BannerSeat s(false);
    s.seat.vt = &bs_vt;
    const PromptDescriptions *pd = seat_prompt_descriptions(&s.seat);
    for (const char *t : {pd->accept_action, pd->connect_once_action, pd->cancel_action,
                          pd->cancel_action_sentence, pd->weak_accept_action,
                          pd->weak_cancel_action})
        EXPECT_STREQ(t, "");
}

std::string fatal_seen;
void record_fatal(Seat *, const char *msg)
{
    fatal_seen = msg;
}

TEST(SeatTest, FormattedErrorsReachTheirSlots)
{
    SeatVtable vt{};
    vt.connection_fatal = record_fatal;
    vt.nonfatal = record_fatal;
    Seat s{&vt};
    seat_connection_fatalf(&s, "lost %s on port %d", "host", 22);
    EXPECT_EQ(fatal_seen, "lost host on port 22");
    // The doubled percent sign must collapse exactly once, giving "5%".
    seat_nonfatalf(&s, "%d%%", 5);
    EXPECT_EQ(fatal_seen, "5%");
}

TEST(PromptsTest, NewListDefaultsAndOwnerLink)
{
    Prompts *p = prompts_new();
    EXPECT_TRUE(p->for_server);
    EXPECT_EQ(p->final_result.kind, SPRK_PENDING);
    EXPECT_EQ(p->n_prompts, 0u);
    prompts_add(p, str_dup("Password: "), false);
    prompts_add(p, str_dup("User: "), true);
    ASSERT_EQ(p->n_prompts, 2u);
    EXPECT_FALSE(p->prompts[0]->echo);
    EXPECT_TRUE(strbuf_is_secret(p->prompts[0]->result));
    prompt_set_result_text(p->prompts[0], "long old answer");
    // The second answer is shorter than the first, so any tail left over from "long old answer"
    // would show up in the comparison.
    prompt_set_result_text(p->prompts[0], "hunter2");
    EXPECT_STREQ(prompt_result_text(p->prompts[0]), "hunter2");
    char *copy = prompt_result_copy(p->prompts[0]);
    EXPECT_STREQ(copy, "hunter2");
    mem_free(copy);
    p->name = str_dup("SSH login");
    p->instruction = str_dup("Answer");
    Prompts *link = p;
    // The link holds the address of the owner's pointer. Freeing the list writes null through it,
    // so the owner is not left with a dangling pointer.
    p->owner_link = &link;
    prompts_free(p);
    EXPECT_EQ(link, nullptr);
}

TEST(PromptsTest, FreeTellsTheAnsweringSeat)
{
    // Static, because a lambda that converts to a plain function pointer cannot capture a local.
    static Prompts *released;
    Prompts *p = prompts_new();
    int state = 0;
    p->seat_state = &state;
    p->seat_release = [](Prompts *pp) {
        released = pp;
        pp->seat_state = nullptr;
    };
    prompts_free(p);
    // Only the pointer value is compared; the list has been freed by now and must not be
    // dereferenced.
    EXPECT_EQ(released, p);

    released = nullptr;
    Prompts *q = prompts_new();
    q->seat_release = [](Prompts *pp) { released = pp; };
    prompts_free(q);  // no seat state: nothing to release
    EXPECT_EQ(released, nullptr);
}

TEST(PromptsTest, StaticAbortCarriesItsText)
{
    SeatPromptResult spr = prompt_result_abort_static("Noninteractive SSH proxy cannot confirm host key");
    EXPECT_EQ(spr.kind, SPRK_SW_ABORT);
    char *text = prompt_result_error_text(spr);
    EXPECT_STREQ(text, "Noninteractive SSH proxy cannot confirm host key");
    // The text comes back as an allocation of its own even though the abort was built from a
    // static string, so the caller frees it.
    mem_free(text);
}

TEST(DialogTextTest, AppendFormatsAndKeepsOrder)
{
    DialogText *dt = dialog_text_new();
    const char *t = dialog_text_append(dt, DT_TITLE, "%s Security Alert", "Vantu Larimon");
    EXPECT_STREQ(t, "Vantu Larimon Security Alert");
    dialog_text_append(dt, DT_EMPHASIS, "%s (port %d)", "example.org", 22);
    dialog_text_append(dt, DT_QUESTION, "Continue with connection?");
    ASSERT_EQ(dt->nitems, 3u);
    EXPECT_EQ(dt->items[1].kind, DT_EMPHASIS);
    EXPECT_STREQ(dt->items[1].text, "example.org (port 22)");
    // Comparing with a bare number also pins the numeric value of DT_QUESTION, so reordering the
    // kinds fails here.
    EXPECT_EQ(dt->items[2].kind, 4);
    dialog_text_free(dt);
}

}  // namespace
