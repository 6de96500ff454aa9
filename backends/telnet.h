// The Telnet back end's protocol constants, shared with its tests.
#pragma once

#include <cstddef>

enum : unsigned char {
    TN_IAC = 255,
    TN_DONT = 254,
    TN_DO = 253,
    TN_WONT = 252,
    TN_WILL = 251,
    TN_SB = 250,
    TN_GA = 249,
    TN_EL = 248,
    TN_EC = 247,
    TN_AYT = 246,
    TN_AO = 245,
    TN_IP = 244,
    TN_BREAK = 243,
    TN_DM = 242,
    TN_NOP = 241,
    TN_SE = 240,
    TN_EOR = 239,
    TN_ABORT = 238,
    TN_SUSP = 237,
    TN_EOF = 236,
};

enum : unsigned char {
    TELOPT_BINARY = 0,
    TELOPT_ECHO = 1,
    TELOPT_SGA = 3,
    TELOPT_TTYPE = 24,
    TELOPT_NAWS = 31,
    TELOPT_TSPEED = 32,
    TELOPT_OLD_ENVIRON = 36,
    TELOPT_NEW_ENVIRON = 39,
};

// The registry name of an option code, or "<unknown>".
const char *telnet_option_name(int code);

// The longest subnegotiation kept; further bytes of it are dropped.
inline constexpr size_t TELNET_SB_MAX = 65536;
