/*
 * Defines one constant row for each back end and finds rows by name or protocol number with a
 * linear scan of a null-terminated list. The results point to static data, so callers have nothing
 * to free.
 */
#include "proxy/backend_table.h"

#include <cstring>

const BackendInfo backend_info_ssh = {"ssh", "SSH", "SSH", PROT_SSH, 22, 12, 0, 0};
const BackendInfo backend_info_sshconn = {"ssh-connection", "Bare ssh-connection",
                                          "bare ssh-connection", PROT_SSHCONN, 0, 12, 0, 0};
const BackendInfo backend_info_serial = {"serial", "Serial", "serial", PROT_SERIAL, 0, 0,
                                         0x1F, 0x0F};
const BackendInfo backend_info_telnet = {"telnet", "Telnet", "Telnet", PROT_TELNET, 23, 0, 0, 0};
const BackendInfo backend_info_rlogin = {"rlogin", "Rlogin", "Rlogin", PROT_RLOGIN, 513, 0, 0, 0};
const BackendInfo backend_info_supdup = {"supdup", "SUPDUP", "SUPDUP", PROT_SUPDUP, 95, 1, 0, 0};
const BackendInfo backend_info_raw = {"raw", "Raw", "raw", PROT_RAW, 0, 0, 0, 0};
// Left out of the list below, so neither lookup returns it, even for protocol -1.
const BackendInfo backend_info_null = {"null", "Null", "null", -1, 0, 0, 0, 0};

// A row missing here cannot be found by the lookups. The final null ends their loops.
const BackendInfo *const backend_info_list[] = {
    &backend_info_ssh,    &backend_info_serial, &backend_info_telnet,  &backend_info_rlogin,
    &backend_info_supdup, &backend_info_raw,    &backend_info_sshconn, nullptr,
};

// name must not be null, since strcmp reads it.
const BackendInfo *backend_vt_from_name(const char *name)
{
    for (const BackendInfo *const *b = backend_info_list; *b; b++) {
        if (!std::strcmp((*b)->id, name))
            return *b;
    }
    return nullptr;
}

const BackendInfo *backend_vt_from_proto(int protocol)
{
    // List order decides if two rows share a number.
    for (const BackendInfo *const *b = backend_info_list; *b; b++) {
        if ((*b)->protocol == protocol)
            return *b;
    }
    return nullptr;
}
