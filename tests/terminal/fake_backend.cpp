#include "tests/terminal/fake_backend.h"

#include "backend_links.h"
#include "utils/fatal.h"

size_t backend_send(Backend *be, const char *data, size_t len)
{
    if (be->half_closes && be->eof)
        consistency_stop("s->outgoingeof == EOF_NO");
    be->sent.append(data, len);
    return be->sent.size();
}

void backend_special(Backend *be, int code, int arg)
{
    be->specials.emplace_back(code, arg);
    if (code == 1)
        be->eof = true;
}

bool backend_sendok(Backend *be) { return be->sendok; }
bool backend_ldisc_option_state(Backend *be, int option) { return be->option[option]; }
void backend_provide_ldisc(Backend *be, Ldisc *ldisc) { be->ldisc = ldisc; }

namespace {

FakeSeat *fake_of(Seat *s) { return reinterpret_cast<FakeSeat *>(s); }

size_t fake_output(Seat *s, bool, const void *data, size_t len)
{
    fake_of(s)->output.append(static_cast<const char *>(data), len);
    return 0;
}

void fake_nonfatal(Seat *s, const char *msg) { fake_of(s)->nonfatal.push_back(msg); }

void fake_echoedit(Seat *s, bool echo, bool edit)
{
    FakeSeat *f = fake_of(s);
    f->echoedit_calls++;
    f->echo = echo;
    f->edit = edit;
}

SeatVtable make_vt()
{
    SeatVtable vt{};
    vt.output = fake_output;
    vt.nonfatal = fake_nonfatal;
    vt.echoedit_update = fake_echoedit;
    return vt;
}

const SeatVtable fake_seat_vt = make_vt();

}  // namespace

FakeSeat::FakeSeat() : seat{&fake_seat_vt} {}
