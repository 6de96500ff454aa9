// Stand-ins for the elliptic-curve key-exchange tables and curve records (see ecdh_pending.h):
// the catalogue links against them, and any use stops the program.
#include "crypto/ecdh_pending.h"
#include "utils/fatal.h"

struct EcKexExtra {
    const void *curve;
};

const EcKexExtra ec_kex_nistp256 = {nullptr}, ec_kex_nistp384 = {nullptr},
                 ec_kex_nistp521 = {nullptr}, ec_kex_curve25519 = {nullptr},
                 ec_kex_curve448 = {nullptr};

namespace {

ecdh_key *pending_new(const kex_alg *, bool)
{
    consistency_stop("elliptic-curve key exchange is not built in");
}

char *pending_description(const kex_alg *)
{
    consistency_stop("elliptic-curve key exchange is not built in");
}

}  // namespace

const ecdh_alg ssh_ecdhkex_w = {pending_new, nullptr, nullptr, nullptr, pending_description, 3};
const ecdh_alg ssh_ecdhkex_m = {pending_new, nullptr, nullptr, nullptr, pending_description, 3};
