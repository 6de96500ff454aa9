// A pair of sockets joined in memory. What one end writes waits in its outgoing buffer until
// mem_pump delivers it to the other end's plug, in pieces of at most `chunk` bytes; the
// writer's backlog is what still waits. Freezing, end of stream and errors are under the
// test's control.
#pragma once

#include <cstddef>
#include <string>

#include "proxy/network.h"
#include "utils/bufchain.h"

struct MemSocket {
    Socket sock;
    Plug *plug;
    MemSocket *peer;
    bufchain outgoing;
    size_t chunk = 4096;
    bool frozen = false;
    bool closed = false;      // closed by its owner
    bool eof_written = false;
    int close_reports = 1;    // how often the peer hears of this end's close
    size_t writes = 0;
    std::string written;      // everything ever written at this end
    std::string error;        // socket_error's text, when not empty
};

struct MemSocketPair {
    MemSocket *a, *b;
};

MemSocketPair mem_socket_pair(Plug *pa, Plug *pb);
// Frees both ends (a closed end is freed here, never by its close).
void mem_socket_pair_free(MemSocketPair pair);
// Delivers one piece from each direction; true when anything moved.
bool mem_deliver(MemSocket *from);
// Runs queued callbacks and deliveries until nothing is left, or for at most `limit` steps.
void mem_pump(MemSocketPair pair, int limit = 1000000);
// Makes the peer hear an end of stream (close_reports times) or an error.
void mem_report_close(MemSocket *from, int type, const char *text);
