// The engine's own failures: one list for every layer, each with its reporter and text.
#pragma once

// Proof that a reporter ran: the caller's layer may be gone, so it must return at once.
struct [[nodiscard]] SshGone {
    void done() const {}
};

// How a failure ends the connection (the five reporters).
enum SshReporter : int {
    SSH_REPORT_PROTOCOL = 0,  // disconnect with reason 2, then orderly close
    SSH_REPORT_PEER_CLOSED = 1,
    SSH_REPORT_REMOTE = 2,
    SSH_REPORT_LOCAL = 3,
    SSH_REPORT_USER = 4,
};

enum SshError : int {
    SSH_ERR_BAD_MAC,
    SSH_ERR_GARBLED_DECRYPT,
    SSH_ERR_GARBLED_LENGTH,
    SSH_ERR_BAD_PADDING,
    SSH_ERR_NO_VALID_PACKET,
    SSH_ERR_BARE_LENGTH,
    SSH_ERR_BARE_EXT_INFO,
    SSH_ERR_EXT_INFO_NOT_FOLLOWED,
    SSH_ERR_EXT_INFO_AFTER_AUTH,
    SSH_ERR_ZLIB,
    SSH_ERR_CLOSED,
    SSH_ERR_CLOSED_UNEXPECTEDLY,
    SSH_ERR_GREETING_OVERLONG,
    SSH_ERR_NEED_SSH1,
    SSH_ERR_NEED_SSH2,
    SSH_ERR_KEXINIT_INCOMPLETE,
    SSH_ERR_SSH1_LENGTH,
    SSH_ERR_SSH1_CRC,
    SSH_ERR_SSH1_CRC_ATTACK,
    SSH_ERR_COUNT,
};

struct SshErrorInfo {
    SshError code;
    SshReporter reporter;
    const char *text;
};

const SshErrorInfo *ssh_error_info(SshError err);
