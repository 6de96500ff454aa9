/*
 * Frees a peer info record together with its two texts; null is accepted.
 */
#include "proxy/network.h"
#include "utils/memory.h"

void peer_info_free(SocketEndpointInfo *pi)
{
    if (!pi)
        return;
    mem_free(pi->addr_text);
    mem_free(pi->log_text);
    mem_free(pi);
}
