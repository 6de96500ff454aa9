// A recording back end and seat for the line discipline, the terminal and the in-terminal
// prompts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "proxy/backend.h"
#include "utils/seat.h"

struct Ldisc;

// A raw-like back end whose sending direction closes on end of file; sending after that is the
// socket's consistency stop.
struct FakeBackend : Backend {
    FakeBackend();
    std::string sent;
    std::vector<std::pair<int, int>> specials;
    bool sendok = true;
    bool option[2] = {false, false};  // 0 local edit, 1 local echo
    bool half_closes = false;
    bool eof = false;
    Ldisc *ldisc = nullptr;
};

struct FakeSeat {
    Seat seat;
    std::string output;
    std::vector<std::string> nonfatal;
    int echoedit_calls = 0;
    bool echo = false, edit = false;
    FakeSeat();
};
