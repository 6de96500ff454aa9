// The back ends the terminal program can start, in the order the user sees them. The SSH
// rows (ssh first, ssh-connection last) join the list with the SSH back end.
#include "proxy/backend.h"

const BackendVtable *const backends[] = {
    &serial_backend, &telnet_backend, &rlogin_backend, &supdup_backend, &raw_backend, nullptr,
};
