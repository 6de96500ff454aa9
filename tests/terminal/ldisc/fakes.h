// A recording terminal, back end and seat for the line discipline and the line editor.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utils/seat.h"

struct Ldisc;
struct TermUserpassState;

struct Terminal {
    bool utf8 = false;
    bool cjk_wide = false;
    bool prompt_utf8 = false;
    std::string shown;  // written as if from the host
    Ldisc *ldisc = nullptr;
    TermUserpassState *userpass_state = nullptr;
    int key_events = 0;
};

// A raw-like back end whose sending direction closes on end of file; sending after that is the
// socket's consistency stop.
struct Backend {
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

extern bool fake_legacy_charset_handling;
