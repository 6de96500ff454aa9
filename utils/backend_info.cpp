/*
 * Keeps the ordered list of selectable back ends and finds a row in it by id or by protocol
 * number. Both lookups walk from the front and stop at the null entry, so a row placed after it
 * would never be found.
 */
#include "utils/backend_info.h"

#include <cstring>

const int n_ui_backends = 2;
const int default_protocol = PROT_SSH;

const BackendInfo *const backend_info_list[] = {
    &backend_info_ssh,    &backend_info_serial, &backend_info_telnet,  &backend_info_rlogin,
    &backend_info_supdup, &backend_info_raw,    &backend_info_sshconn, nullptr,
};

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
    // A number without a row in the list, such as the null back end's -1, ends in the null return.
    for (const BackendInfo *const *b = backend_info_list; *b; b++) {
        if ((*b)->protocol == protocol)
            return *b;
    }
    return nullptr;
}
