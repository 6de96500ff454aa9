/*
 * Stands in for the terminal and back end at link time: it defines the functions the line
 * discipline calls, over plain structs whose fields a test sets or reads. The seat is reached
 * through a function table instead, installed by the FakeSeat constructor. End of file links two
 * of the back end calls, since backend_special sets the flag that backend_send checks.
 */
#include "tests/terminal/ldisc/fakes.h"

#include "backend_links.h"
#include "terminal/term_ldisc_links.h"
#include "utils/fatal.h"

// Global, so a value set by one test stays for the next in the same process unless it is put back.
bool fake_legacy_charset_handling = false;

bool term_in_utf(Terminal *term)
{
    // prompt_utf8 counts only while a prompt state is set, so a flag left on after the prompt
    // changes nothing.
    return term->utf8 || (term->userpass_state && term->prompt_utf8);
}

// A single-byte line code page: controls as themselves, the rest tagged with the line set.
unsigned long term_translate_fresh(Terminal *, unsigned char byte)
{
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F))
        return byte;
    // For example 'a' (0x61) becomes 0xD861 and 0xE9 becomes 0xD8E9, while 0x85 was returned
    // untagged above.
    return 0xD800u + byte;
}

bool term_cjk_ambig_wide(Terminal *term) { return term->cjk_wide; }
void term_write_local(Terminal *term, const void *data, size_t len)
{
    term->shown.append(static_cast<const char *>(data), len);
}
Ldisc *term_get_ldisc(Terminal *term) { return term->ldisc; }
void term_set_ldisc(Terminal *term, Ldisc *ldisc) { term->ldisc = ldisc; }
TermUserpassState *term_get_userpass_state(Terminal *term) { return term->userpass_state; }
void term_set_userpass_state(Terminal *term, TermUserpassState *s) { term->userpass_state = s; }
void term_set_prompt_utf8(Terminal *term, bool on) { term->prompt_utf8 = on; }
void term_seen_key_event(Terminal *term) { term->key_events++; }
bool term_legacy_charset_handling() { return fake_legacy_charset_handling; }

size_t backend_send(Backend *be, const char *data, size_t len)
{
    if (be->half_closes && be->eof)
        consistency_stop("s->outgoingeof == EOF_NO");
    be->sent.append(data, len);
    // The backlog is everything sent so far, as nothing empties it.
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

// Relies on seat being the first member of FakeSeat.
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
