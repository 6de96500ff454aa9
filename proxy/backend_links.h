// What the line discipline needs of the connection's back end. The back end's table provides
// these (send, special, sendok, ldisc_option_state and provide_ldisc).
#pragma once

#include <cstddef>

struct Backend;
struct Ldisc;

// Sends and returns the back end's backlog afterwards.
size_t backend_send(Backend *be, const char *data, size_t len);
void backend_special(Backend *be, int code, int arg);
bool backend_sendok(Backend *be);
// Option 0 local line editing, 1 local echo.
bool backend_ldisc_option_state(Backend *be, int option);
void backend_provide_ldisc(Backend *be, Ldisc *ldisc);
