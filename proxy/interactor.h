// Interactors: the stages of a connection that may talk to the user while connecting. Stages
// are chained from the outermost proxy to the primary (the back end itself); a stage that
// talks borrows the primary's seat, which meanwhile writes into a TempSeat.
#pragma once

struct Interactor;
struct LogPolicy;
struct Seat;

struct InteractorVtable {
    char *(*description)(Interactor *itr);  // new text
    LogPolicy *(*logpolicy)(Interactor *itr);
    Seat *(*get_seat)(Interactor *itr);
    void (*set_seat)(Interactor *itr, Seat *seat);
};

struct Interactor {
    const InteractorVtable *vt;
    Interactor *parent;          // the stage this one serves; null for the primary
    Interactor *last_announced;  // on the primary: the stage that announced itself last
};

inline char *interactor_description(Interactor *itr) { return itr->vt->description(itr); }
inline LogPolicy *interactor_logpolicy(Interactor *itr) { return itr->vt->logpolicy(itr); }
inline Seat *interactor_get_seat(Interactor *itr) { return itr->vt->get_seat(itr); }
inline void interactor_set_seat(Interactor *itr, Seat *seat) { itr->vt->set_seat(itr, seat); }

// The seat itr may talk through now, after a "Making ..." line when another stage talked last.
Seat *interactor_announce(Interactor *itr);
// For a subordinate stage created on behalf of itr: the real seat, or null.
Seat *interactor_borrow_seat(Interactor *itr);
// Gives the borrowed seat back, replaying what itr wrote meanwhile.
void interactor_return_seat(Interactor *itr);
