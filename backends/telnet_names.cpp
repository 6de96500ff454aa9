/*
 * Turns a Telnet option code into a printable name, taking the contiguous low codes from a table
 * and the few scattered high ones from a switch.
 */
#include "backends/telnet.h"

namespace {

// Indexed by option code, so the order is the data: TTYPE sits at 24 and NAWS at 31, matching the
// TELOPT_ constants.
const char *const low_names[] = {
    "BINARY",       "ECHO",        "RCP",          "SGA",         "NAMS",
    "STATUS",       "TM",          "RCTE",         "NAOL",        "NAOP",
    "NAOCRD",       "NAOHTS",      "NAOHTD",       "NAOFFD",      "NAOVTS",
    "NAOVTD",       "NAOLFD",      "XASCII",       "LOGOUT",      "BM",
    "DET",          "SUPDUP",      "SUPDUPOUTPUT", "SNDLOC",      "TTYPE",
    "EOR",          "TUID",        "OUTMRK",       "TTYLOC",      "3270REGIME",
    "X3PAD",        "NAWS",        "TSPEED",       "LFLOW",       "LINEMODE",
    "XDISPLOC",     "OLD_ENVIRON", "AUTHENTICATION", "ENCRYPT",   "NEW_ENVIRON",
    "TN3270E",      "XAUTH",       "CHARSET",      "RSP",         "COM_PORT_OPTION",
    "SLE",          "STARTTLS",    "KERMIT",       "SEND_URL",    "FORWARD_X",
};

}  // namespace

const char *telnet_option_name(int code)
{
    // The table covers 0 to 49; the sign test keeps a negative code from indexing before it.
    if (code >= 0 && code < static_cast<int>(sizeof low_names / sizeof *low_names))
        return low_names[code];
    switch (code) {
    case 138: return "PRAGMA_LOGON";
    case 139: return "SSPI_LOGON";
    case 140: return "PRAGMA_HEARTBEAT";
    case 255: return "EXOPL";
    default: return "<unknown>";
    }
}
