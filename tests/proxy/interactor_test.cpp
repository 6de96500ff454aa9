/*
 * Checks how stages of a proxied connection share one seat and tell the user which of them is
 * speaking. Stages are linked from the outermost proxy down to the primary connection; borrowing
 * hands the real seat up that chain and leaves a TempSeat behind, and returning it undoes this
 * stage by stage. A recording seat keeps each piece of text as a separate element, so the order of
 * banners and held output can be compared exactly. The wording of connection descriptions is
 * checked separately.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/backend.h"
#include "proxy/interactor.h"
#include "proxy/network.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/tempseat.h"

namespace {

struct BannerSeat {
    std::vector<std::string> out;
    Seat seat;
};
size_t bs_banner(Seat *s, const void *data, size_t len)
{
    // The Seat is not the first member here, so its owner is found through the member's offset and
    // not by a cast.
    VT_CONTAINER_OF(s, BannerSeat, seat)->out.emplace_back(static_cast<const char *>(data), len);
    return 0;
}
// Output and banners go into the same list, which makes their relative order visible.
size_t bs_output(Seat *s, bool, const void *data, size_t len)
{
    return bs_banner(s, data, len);
}
void bs_trust(Seat *, bool) {}
SeatVtable make_vt()
{
    SeatVtable vt{};
    vt.output = bs_output;
    vt.banner = bs_banner;
    vt.set_trust_status = bs_trust;
    vt.can_set_trust_status = seat_default_false;
    return vt;
}
const SeatVtable banner_seat_vt = make_vt();

// One link of the chain. The seat is not owned, and borrowing and returning replace it through the
// vtable.
struct Stage {
    const char *name;
    Seat *seat;
    Interactor itr;
};
char *st_description(Interactor *itr)
{
    // Returns a heap copy, since name points to a literal that must not be freed.
    return str_dup(VT_CONTAINER_OF(itr, Stage, itr)->name);
}
LogPolicy *st_logpolicy(Interactor *)
{
    return nullptr;
}
Seat *st_get_seat(Interactor *itr)
{
    return VT_CONTAINER_OF(itr, Stage, itr)->seat;
}
void st_set_seat(Interactor *itr, Seat *seat)
{
    VT_CONTAINER_OF(itr, Stage, itr)->seat = seat;
}
const InteractorVtable stage_vt = {
    .description = st_description,
    .logpolicy = st_logpolicy,
    .get_seat = st_get_seat,
    .set_seat = st_set_seat,
};

// Pads with dashes to 78 columns before the line end. The 49 characters of "Making proxy^2 SOCKS 5
// connection to p2 port 1080" give 53 with the frame, so 25 dashes follow.
std::string boundary(const std::string &text)
{
    std::string line = "-- " + text + " ";
    while (line.size() < 78)
        line += '-';
    return line + "\r\n";
}

TEST(InteractorTest, OuterProxyAnnouncesFirstAndPrimaryIsReintroduced)
{
    BannerSeat real;
    real.seat.vt = &banner_seat_vt;
    // The second Interactor field points to the stage that is served: proxy2 to proxy1, proxy1 to
    // primary, and primary to none.
    Stage primary{"telnet connection to host", &real.seat, {&stage_vt, nullptr, nullptr}};
    Stage proxy1{"HTTP connection to p1 port 80", nullptr, {&stage_vt, &primary.itr, nullptr}};
    Stage proxy2{"SOCKS 5 connection to p2 port 1080", nullptr, {&stage_vt, &proxy1.itr, nullptr}};

    proxy1.seat = interactor_borrow_seat(&primary.itr);
    EXPECT_EQ(proxy1.seat, &real.seat);
    EXPECT_TRUE(is_tempseat(primary.seat));
    proxy2.seat = interactor_borrow_seat(&proxy1.itr);
    EXPECT_EQ(proxy2.seat, &real.seat);

    // Borrowing a seat that already is a TempSeat installs no second one.
    Seat *primary_temp = primary.seat;
    EXPECT_EQ(interactor_borrow_seat(&primary.itr), &real.seat);
    EXPECT_EQ(primary.seat, primary_temp);

    EXPECT_EQ(interactor_announce(&proxy2.itr), &real.seat);
    EXPECT_EQ(interactor_announce(&proxy2.itr), &real.seat);  // the second time says nothing
    seat_output(primary.seat, false, "held", 4);              // buffered in the TempSeat
    ASSERT_EQ(real.out.size(), 1u);
    EXPECT_EQ(real.out[0], boundary("Making proxy^2 SOCKS 5 connection to p2 port 1080"));

    // Seats go back in the reverse order of borrowing, so proxy1 has the real seat again before
    // primary asks for it. Each return introduces the stage that resumes, and the text held for
    // primary comes out just before its own banner.
    interactor_return_seat(&proxy1.itr);
    interactor_return_seat(&primary.itr);
    EXPECT_EQ(primary.seat, &real.seat);
    EXPECT_EQ(proxy1.seat, &real.seat);
    const std::vector<std::string> want = {
        boundary("Making proxy^2 SOCKS 5 connection to p2 port 1080"),
        "\r\n", boundary("Making proxy HTTP connection to p1 port 80"),
        "held",
        "\r\n", boundary("Making primary telnet connection to host"),
    };
    EXPECT_EQ(real.out, want);
}

// With no proxy in the chain there is nobody to tell apart, so no banner is due.
TEST(InteractorTest, SingleStageNeverAnnounces)
{
    BannerSeat real;
    real.seat.vt = &banner_seat_vt;
    Stage primary{"raw connection to host", &real.seat, {&stage_vt, nullptr, nullptr}};
    EXPECT_EQ(interactor_announce(&primary.itr), &real.seat);
    interactor_return_seat(&primary.itr);  // nothing borrowed: nothing happens
    EXPECT_TRUE(real.out.empty());
}

TEST(ConnectionDescriptionTest, DefaultPortIsLeftOut)
{
    BackendVtable vt{};
    vt.displayname_lc = "Telnet";
    vt.default_port = 23;
    char *a = connection_description(&vt, "example.org", 23);
    char *b = connection_description(&vt, "example.org", 2323);
    EXPECT_STREQ(a, "Telnet connection to example.org");
    EXPECT_STREQ(b, "Telnet connection to example.org port 2323");
    // Zero means that there is no default port, so port 0 is printed although it equals the field.
    vt.default_port = 0;
    char *c = connection_description(&vt, "example.org", 0);
    EXPECT_STREQ(c, "Telnet connection to example.org port 0");
    mem_free(a);
    mem_free(b);
    mem_free(c);
}

}  // namespace
