/*
 * Maps each engine failure code to a fixed reporter and message, so that a layer can end the
 * connection by naming just the code. ssh_report looks the code up through ssh_error_info and
 * passes the text to the one reporter its row selects. The table is constant and indexed by the
 * enum value, so its rows must stay in the order of SshError.
 */
#include "ssh/ssh_errors.h"

#include "ssh/ssh.h"
#include "utils/fatal.h"

namespace {

// A row's position is its code: SSH_ERR_ZLIB has the value 9 and so must be the tenth row. A new
// code needs its row at the same place.
const SshErrorInfo ssh_errors[] = {
    {SSH_ERR_BAD_MAC, SSH_REPORT_LOCAL, "Incorrect MAC received on packet"},
    {SSH_ERR_GARBLED_DECRYPT, SSH_REPORT_LOCAL, "Incoming packet was garbled on decryption"},
    {SSH_ERR_GARBLED_LENGTH, SSH_REPORT_LOCAL, "Incoming packet length field was garbled"},
    {SSH_ERR_BAD_PADDING, SSH_REPORT_LOCAL, "Invalid padding length on received packet"},
    {SSH_ERR_NO_VALID_PACKET, SSH_REPORT_LOCAL, "No valid incoming packet found"},
    {SSH_ERR_BARE_LENGTH, SSH_REPORT_LOCAL, "Invalid packet length received"},
    {SSH_ERR_BARE_EXT_INFO, SSH_REPORT_PROTOCOL,
     "Remote side sent SSH2_MSG_EXT_INFO in bare connection protocol"},
    {SSH_ERR_EXT_INFO_NOT_FOLLOWED, SSH_REPORT_PROTOCOL,
     "Remote side sent SSH2_MSG_EXT_INFO not either preceded by NEWKEYS or followed by "
     "USERAUTH_SUCCESS"},
    {SSH_ERR_EXT_INFO_AFTER_AUTH, SSH_REPORT_PROTOCOL,
     "Remote side sent SSH2_MSG_EXT_INFO after USERAUTH_SUCCESS"},
    {SSH_ERR_ZLIB, SSH_REPORT_LOCAL, "Zlib decompression encountered invalid data"},
    {SSH_ERR_CLOSED, SSH_REPORT_PEER_CLOSED, "Remote side closed network connection"},
    {SSH_ERR_CLOSED_UNEXPECTEDLY, SSH_REPORT_REMOTE,
     "Remote side unexpectedly closed network connection"},
    {SSH_ERR_GREETING_OVERLONG, SSH_REPORT_LOCAL, "Remote SSH greeting was overlong"},
    {SSH_ERR_NEED_SSH1, SSH_REPORT_LOCAL,
     "SSH protocol version 1 required by our configuration but not provided by remote"},
    {SSH_ERR_NEED_SSH2, SSH_REPORT_LOCAL,
     "SSH protocol version 2 required by our configuration but remote only provides (old, "
     "insecure) SSH-1"},
    {SSH_ERR_KEXINIT_INCOMPLETE, SSH_REPORT_PROTOCOL, "KEXINIT packet was incomplete"},
    {SSH_ERR_SSH1_LENGTH, SSH_REPORT_LOCAL,
     "Out-of-range packet length from remote suggests data stream corruption"},
    {SSH_ERR_SSH1_CRC, SSH_REPORT_LOCAL, "Incorrect CRC received on packet"},
    {SSH_ERR_SSH1_CRC_ATTACK, SSH_REPORT_LOCAL, "Network attack (CRC compensation) detected!"},
};
// Catches a missing or extra row at compile time, but not two swapped rows; the code comparison in
// ssh_error_info catches those when such a row is looked up.
static_assert(sizeof(ssh_errors) / sizeof(ssh_errors[0]) == SSH_ERR_COUNT);

}  // namespace

const SshErrorInfo *ssh_error_info(SshError err)
{
    VT_ASSERT(err >= 0 && err < SSH_ERR_COUNT && ssh_errors[err].code == err);
    return &ssh_errors[err];
}

SshGone ssh_report(Ssh *ssh, SshError err)
{
    // The reporter may free the caller's layer, so the SshGone it returns is handed straight on.
    const SshErrorInfo *info = ssh_error_info(err);
    switch (info->reporter) {
    case SSH_REPORT_PROTOCOL: return ssh_fail_protocol(ssh, "%s", info->text);
    case SSH_REPORT_PEER_CLOSED: return ssh_peer_closed(ssh, "%s", info->text);
    case SSH_REPORT_REMOTE: return ssh_fail_remote(ssh, "%s", info->text);
    case SSH_REPORT_LOCAL: return ssh_fail_local(ssh, "%s", info->text);
    case SSH_REPORT_USER: return ssh_close_by_user(ssh, "%s", info->text);
    }
    consistency_stop("unknown reporter");
}
