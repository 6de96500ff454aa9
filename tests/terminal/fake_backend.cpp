/*
 * Fills one function table for a back end and one for a seat with functions that note their
 * arguments in the fake object. The two constructors install the tables, so code that holds only a
 * Backend or Seat pointer ends up here, and a test reads the noted fields afterwards.
 */
#include "tests/terminal/fake_backend.h"

#include "utils/fatal.h"

namespace {

FakeBackend *fb(Backend *be) { return static_cast<FakeBackend *>(be); }

void fake_send(Backend *be, const char *data, size_t len)
{
    // Only a back end with half_closes set stops here; otherwise data sent after end of file is
    // appended like the rest.
    if (fb(be)->half_closes && fb(be)->eof)
        consistency_stop("s->outgoingeof == EOF_NO");
    fb(be)->sent.append(data, len);
}

// Nothing drains sent, so this is the total so far: sends of 3 and 2 bytes give 5.
size_t fake_sendbuffer(Backend *be) { return fb(be)->sent.size(); }

void fake_special(Backend *be, int code, int arg)
{
    fb(be)->specials.emplace_back(code, arg);
    // Code 1 is end of file, which fake_send checks from then on.
    if (code == 1)
        fb(be)->eof = true;
}

bool fake_sendok(Backend *be) { return fb(be)->sendok; }
bool fake_ldisc_option_state(Backend *be, int option) { return fb(be)->option[option]; }
void fake_provide_ldisc(Backend *be, Ldisc *ldisc) { fb(be)->ldisc = ldisc; }

BackendVtable make_backend_vt()
{
    BackendVtable vt{};
    vt.send = fake_send;
    vt.sendbuffer = fake_sendbuffer;
    vt.special = fake_special;
    vt.sendok = fake_sendok;
    vt.ldisc_option_state = fake_ldisc_option_state;
    vt.provide_ldisc = fake_provide_ldisc;
    vt.id = "fake";
    return vt;
}

const BackendVtable fake_backend_vt = make_backend_vt();

// Valid only while seat stays the first member of FakeSeat.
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

FakeBackend::FakeBackend() : Backend{&fake_backend_vt} {}
