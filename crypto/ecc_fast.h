// Fast paths of the named curves: fixed-size constant-time field arithmetic behind the generic
// point interface. A curve record with a non-null `fast` table hands these operations to it; the
// results are the same points in the same representation.
#pragma once

#include "crypto/ecc.h"

struct WeierFastVtable {
    WeierPoint *(*multiply)(const WeierPoint *P, const mp_int *n);
    WeierPoint *(*add)(const WeierPoint *P, const WeierPoint *Q);  // any two points
    void (*normalise)(WeierPoint *P, mp_int **x, mp_int **y);
    // Arithmetic modulo the group order n on integers of any size; results below n.
    mp_int *(*invert_order)(const mp_int *k);  // k^-1 (0 for 0)
    mp_int *(*mul_order)(const mp_int *a, const mp_int *b);
    mp_int *(*add_order)(const mp_int *a, const mp_int *b);
    mp_int *(*mod_order)(const mp_int *a);
    // ECDSA verification: whether u1 G + u2 Q is a finite point whose x modulo n is r.
    bool (*verify_sum)(const WeierPoint *Q, const mp_int *u1, const mp_int *u2, const mp_int *r);
};

struct EdFastVtable {
    EdPoint *(*multiply)(const EdPoint *P, const mp_int *n);
    void (*normalise)(EdPoint *P, mp_int **x, mp_int **y);
    // Null when the curve keeps the generic decoder.
    EdPoint *(*from_y)(EdCurve *ec, const mp_int *y, unsigned desired_x_parity);
};

struct MontFastVtable {
    MontPoint *(*multiply)(const MontPoint *P, const mp_int *n);
    void (*normalise)(MontPoint *P, mp_int **x);
};

// Attach the fast table of a named curve (by its text name) to its record; G is the base point
// (it gets a precomputed table) and order its order. Other curves are left as they are.
void ecc_fast_attach_weier(const char *name, WeierCurve *wc, const WeierPoint *G,
                           const mp_int *order);
void ecc_fast_attach_ed(const char *name, EdCurve *ec, const EdPoint *G, const mp_int *order);
void ecc_fast_attach_mont(const char *name, MontCurve *mc);
