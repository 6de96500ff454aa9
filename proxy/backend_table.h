// The back ends' names, numbers and fixed data, in the order the user sees them. The back-end
// operation tables use these rows for their data words; storage looks back ends up here.
#pragma once

#include "proxy/backend.h"

struct BackendInfo {
    const char *id;              // stored as "Protocol"
    const char *displayname_tc;  // as it starts a sentence
    const char *displayname_lc;  // inside a sentence
    int protocol;                // the value of the Protocol setting
    int default_port;            // 0: none
    int flags;
    int serial_parity_mask;
    int serial_flow_mask;
};

enum : int {
    PROT_RAW = 0,
    PROT_TELNET = 1,
    PROT_RLOGIN = 2,
    PROT_SSH = 3,
    PROT_SSHCONN = 4,
    PROT_SERIAL = 5,
    PROT_SUPDUP = 6,
};

// The rows. The back ends' operation tables take their data words from these
// (BACKEND_INFO_DATA), so the two cannot disagree.
inline constexpr BackendInfo backend_info_ssh = {"ssh", "SSH", "SSH", PROT_SSH, 22, 12, 0, 0};
inline constexpr BackendInfo backend_info_sshconn = {"ssh-connection", "Bare ssh-connection",
                                                     "bare ssh-connection", PROT_SSHCONN, 0, 12,
                                                     0, 0};
inline constexpr BackendInfo backend_info_serial = {"serial", "Serial", "serial", PROT_SERIAL,
                                                    0, 0, 0x1F, 0x0F};
inline constexpr BackendInfo backend_info_telnet = {"telnet", "Telnet", "Telnet", PROT_TELNET,
                                                    23, 0, 0, 0};
inline constexpr BackendInfo backend_info_rlogin = {"rlogin", "Rlogin", "Rlogin", PROT_RLOGIN,
                                                    513, 0, 0, 0};
inline constexpr BackendInfo backend_info_supdup = {"supdup", "SUPDUP", "SUPDUP", PROT_SUPDUP,
                                                    95, BACKEND_FIXED_TERMINAL_SIZE, 0, 0};
inline constexpr BackendInfo backend_info_raw = {"raw", "Raw", "raw", PROT_RAW, 0, 0, 0, 0};
inline constexpr BackendInfo backend_info_null = {"null", "Null", "null", -1, 0, 0, 0, 0};

// The eight data words of a BackendVtable initialiser, from a row.
#define BACKEND_INFO_DATA(info)                                                             \
    (info).id, (info).displayname_tc, (info).displayname_lc, (info).protocol,               \
        (info).default_port, (info).flags, (info).serial_parity_mask, (info).serial_flow_mask

// The selectable back ends, null-terminated: ssh, serial, telnet, rlogin, supdup, raw,
// ssh-connection. The null back end is not in it.
extern const BackendInfo *const backend_info_list[];

// The back end whose id equals the name (byte comparison), or null.
const BackendInfo *backend_vt_from_name(const char *name);
// The first back end with that protocol number, or null.
const BackendInfo *backend_vt_from_proto(int protocol);
