// The main session channel: the user's shell, command or subsystem.
#pragma once

#include "ssh/ssh_packet.h"

struct Channel;
struct Conf;
struct ConnectionLayer;
struct SshChannel;

// Null with SshNoShell on.
Channel *mainchan_new(PacketProtocolLayer *ppl, ConnectionLayer *cl, Conf *conf, int term_width,
                      int term_height, bool is_simple, SshChannel **sc_out);
void mainchan_get_specials(Channel *chan, SpecialAddFn add, void *ctx);
void mainchan_special_cmd(Channel *chan, int code, int arg);
void mainchan_terminal_size(Channel *chan, int width, int height);
