/*
 * Shares one user-facing seat among the stages of a connection and prints a boundary line when a
 * different stage starts to talk. The stage that spoke last is recorded on the primary, so the
 * whole chain sees one record. A stage must not announce itself between borrowing and returning
 * the seat.
 */
#include "proxy/interactor.h"

#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/tempseat.h"

namespace {

Interactor *primary_of(Interactor *itr, unsigned *steps)
{
    unsigned n = 0;
    while (itr->parent) {
        itr = itr->parent;
        n++;
    }
    *steps = n;
    return itr;
}

Seat *announce(Interactor *itr)
{
    Seat *seat = interactor_get_seat(itr);
    VT_ASSERT(!is_tempseat(seat) && "Shouldn't call announce when someone else is using our seat");

    unsigned n;
    Interactor *primary = primary_of(itr, &n);
    // A primary that talks first gets no line, but a proxy that talks first does.
    if (itr == primary && !primary->last_announced)
        return seat;
    if (primary->last_announced == itr)
        return seat;
    if (primary->last_announced)
        seat_trust_boundary_line(seat, "");

    // n counts the links up to the primary: 0 gives "primary", 1 "proxy" and 2 "proxy^2".
    char *role = n == 0 ? str_dup("primary") : n == 1 ? str_dup("proxy") : str_printf("proxy^%u", n);
    char *desc = interactor_description(itr);
    char *text = str_printf("%sMaking %s %s", "", role, desc);
    seat_trust_boundary_line(seat, text);
    mem_free(text);
    mem_free(desc);
    mem_free(role);

    primary->last_announced = itr;
    return seat;
}

}  // namespace

Seat *interactor_announce(Interactor *itr)
{
    return announce(itr);
}

Seat *interactor_borrow_seat(Interactor *itr)
{
    Seat *seat = interactor_get_seat(itr);
    if (!seat)
        return nullptr;
    // A second borrow gets the same real seat instead of a TempSeat around a TempSeat.
    if (is_tempseat(seat))
        return tempseat_get_real(seat);
    interactor_set_seat(itr, tempseat_new(seat));
    return seat;
}

void interactor_return_seat(Interactor *itr)
{
    Seat *ts = interactor_get_seat(itr);
    if (!ts || !is_tempseat(ts))
        return;
    Seat *real = tempseat_get_real(ts);
    seat_set_trust_status(real, true);
    tempseat_flush(ts);
    // The real seat must be back before the announce below, which asserts that it is not a
    // TempSeat.
    interactor_set_seat(itr, real);
    tempseat_free(ts);

    unsigned n;
    Interactor *primary = primary_of(itr, &n);
    if (primary->last_announced)
        announce(itr);
}
