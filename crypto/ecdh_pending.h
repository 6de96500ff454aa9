// The plain elliptic-curve key exchanges as the key-exchange catalogue refers to them: the two
// ecdh_alg tables (Montgomery and Weierstrass) and the curve records that the methods' extra
// points to. They belong to the elliptic-curve code; until it is linked in, ecdh_pending.cpp
// holds stand-ins that stop the program when used. Replace this header by the curve code's and
// drop ecdh_pending.cpp when the curves arrive.
#pragma once

#include "crypto/kex.h"

struct EcKexExtra;
extern const EcKexExtra ec_kex_nistp256, ec_kex_nistp384, ec_kex_nistp521, ec_kex_curve25519,
    ec_kex_curve448;
extern const ecdh_alg ssh_ecdhkex_w, ssh_ecdhkex_m;
