// The Diffie-Hellman context, shared by the fixed-group constructors and the operations.
#pragma once

#include "crypto/dh.h"

struct DhContext {
    mp_int *x, *e, *p, *q, *g;  // x and e null until dh_make_public
};

// Stores the modulus from its hexadecimal text and the generator 2.
void dh_set_group(DhContext *ctx, const char *p_hex);

void dh_construct_group1(DhContext *ctx);
void dh_construct_group14(DhContext *ctx);
void dh_construct_group15(DhContext *ctx);
void dh_construct_group16(DhContext *ctx);
void dh_construct_group17(DhContext *ctx);
void dh_construct_group18(DhContext *ctx);
