// Keepalives: a back end's special 3 (keepalive), once per PingInterval seconds.
#pragma once

struct Backend;
struct Conf;
struct Pinger;

enum : int { SS_PING = 3 };

Pinger *pinger_new(Conf *conf, Backend *backend);
// Takes the new interval when PingInterval changed.
void pinger_reconfig(Pinger *pinger, Conf *oldconf, Conf *newconf);
void pinger_free(Pinger *pinger);
