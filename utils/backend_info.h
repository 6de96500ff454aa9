// The back ends' names, numbers and fixed data, in the order the user sees them: a table that
// needs no back end. The back-end operation tables use these rows for their data words; the
// settings, the command line and the panels look back ends up here.
#pragma once

// Flags of a back end.
enum BackendFlag : int {
    BACKEND_FIXED_TERMINAL_SIZE = 1,
    BACKEND_PROVIDES_NC_HOST = 4,
    BACKEND_NOTIFIES_SESSION_START = 8,
};

struct BackendInfo {
    const char *id;              // stored as "Protocol"
    const char *displayname_tc;  // as it starts a sentence
    const char *displayname_lc;  // inside a sentence
    int protocol;                // the value of the Protocol setting
    int default_port = 0;        // 0: none
    int flags = 0;               // BackendFlag
    int serial_parity_mask = 0;
    int serial_flow_mask = 0;
};

// Values of the Protocol setting.
enum BackendProtocol : int {
    PROT_RAW = 0,
    PROT_TELNET = 1,
    PROT_RLOGIN = 2,
    PROT_SSH = 3,
    PROT_SSHCONN = 4,
    PROT_SERIAL = 5,
    PROT_SUPDUP = 6,
};

// The rows. The back ends' operation tables take their data words from these
// (BACKEND_INFO_DATA in proxy/backend.h), so the two cannot disagree.
inline constexpr BackendInfo backend_info_ssh = {
    .id = "ssh", .displayname_tc = "SSH", .displayname_lc = "SSH", .protocol = PROT_SSH,
    .default_port = 22, .flags = BACKEND_PROVIDES_NC_HOST | BACKEND_NOTIFIES_SESSION_START};
inline constexpr BackendInfo backend_info_sshconn = {
    .id = "ssh-connection", .displayname_tc = "Bare ssh-connection",
    .displayname_lc = "bare ssh-connection", .protocol = PROT_SSHCONN, .default_port = 0,
    .flags = BACKEND_PROVIDES_NC_HOST | BACKEND_NOTIFIES_SESSION_START};
inline constexpr BackendInfo backend_info_serial = {
    .id = "serial", .displayname_tc = "Serial", .displayname_lc = "serial",
    .protocol = PROT_SERIAL, .serial_parity_mask = 0x1F, .serial_flow_mask = 0x0F};
inline constexpr BackendInfo backend_info_telnet = {
    .id = "telnet", .displayname_tc = "Telnet", .displayname_lc = "Telnet",
    .protocol = PROT_TELNET, .default_port = 23};
inline constexpr BackendInfo backend_info_rlogin = {
    .id = "rlogin", .displayname_tc = "Rlogin", .displayname_lc = "Rlogin",
    .protocol = PROT_RLOGIN, .default_port = 513};
inline constexpr BackendInfo backend_info_supdup = {
    .id = "supdup", .displayname_tc = "SUPDUP", .displayname_lc = "SUPDUP",
    .protocol = PROT_SUPDUP, .default_port = 95, .flags = BACKEND_FIXED_TERMINAL_SIZE};
inline constexpr BackendInfo backend_info_raw = {
    .id = "raw", .displayname_tc = "Raw", .displayname_lc = "raw", .protocol = PROT_RAW};
inline constexpr BackendInfo backend_info_null = {
    .id = "null", .displayname_tc = "Null", .displayname_lc = "null", .protocol = -1};

extern const int n_ui_backends;     // shown as radio buttons
extern const int default_protocol;  // SSH

// The selectable back ends, null-terminated: ssh, serial, telnet, rlogin, supdup, raw,
// ssh-connection. The null back end is not in it.
extern const BackendInfo *const backend_info_list[];

// The back end whose id equals the name (byte comparison), or null.
const BackendInfo *backend_vt_from_name(const char *name);
// The first back end with that protocol number, or null.
const BackendInfo *backend_vt_from_proto(int protocol);
