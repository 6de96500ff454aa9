// TempSeat: stands in for a real seat while a connection stage borrows it, buffering output and
// notifications and replaying them into the real seat afterwards.
#pragma once

#include "utils/seat.h"

Seat *tempseat_new(Seat *real);
// Replays the output in order, then the notifications in a fixed order.
void tempseat_flush(Seat *ts);
Seat *tempseat_get_real(Seat *ts);
// Discards anything still buffered and frees; call after tempseat_flush.
void tempseat_free(Seat *ts);
bool is_tempseat(Seat *seat);
