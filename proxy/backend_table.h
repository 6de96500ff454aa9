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

extern const BackendInfo backend_info_ssh, backend_info_sshconn, backend_info_serial,
    backend_info_telnet, backend_info_rlogin, backend_info_supdup, backend_info_raw,
    backend_info_null;

// The selectable back ends, null-terminated: ssh, serial, telnet, rlogin, supdup, raw,
// ssh-connection. The null back end is not in it.
extern const BackendInfo *const backend_info_list[];

// The back end whose id equals the name (byte comparison), or null.
const BackendInfo *backend_vt_from_name(const char *name);
// The first back end with that protocol number, or null.
const BackendInfo *backend_vt_from_proto(int protocol);
