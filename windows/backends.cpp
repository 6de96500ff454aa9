// The back ends the terminal program can start, in the order the user sees them.
#include "proxy/backend.h"

const BackendVtable *const backends[] = {
    &ssh_backend,    &serial_backend, &telnet_backend,   &rlogin_backend,
    &supdup_backend, &raw_backend,    &sshconn_backend, nullptr,
};
