// Stand-ins for the sharing layer that comes later: enough for the stack to be built and torn
// down, doing no protocol work.
#include <cstring>

#include "crypto/random.h"
#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/compression.h"
#include "ssh/connection.h"
#include "ssh/kexinit.h"
#include "ssh/ssh.h"
#include "ssh/ssh_layers.h"
#include "ssh/ssh_common.h"
#include "ssh/ssh_msg.h"
#include "ssh/ssh_packet.h"
#include "ssh/transport2.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

Socket *ssh_connection_sharing_init(const char *, int, Conf *, LogContext *, Plug *,
                                    bool *offering_share)
{
    *offering_share = false;
    return nullptr;
}

bool share_test_for_upstream(const char *, int, Conf *)
{
    return false;
}

int share_ndownstreams(Ssh *)
{
    return 0;
}
