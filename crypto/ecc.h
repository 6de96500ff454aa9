// Group arithmetic on short Weierstrass, Montgomery (x-only) and twisted Edwards curves over
// prime fields. Coordinates are mp_ints in Montgomery form of the curve's mont_ctx; the
// functions taking or giving "plain" integers convert. Scalar multiplication runs in time that
// depends only on the scalar's word count; comparisons return 0/1 computed without branching.
// Every operation that makes a point allocates it. The named curves hand scalar multiplication
// and normalisation to their fixed-size fast paths (crypto/ecc_fast.h).
#pragma once

#include "crypto/mpint.h"

struct WeierFastVtable;
struct EdFastVtable;
struct MontFastVtable;

// y^2 = x^3 + a x + b. Twisted Edwards curves a x^2 + y^2 = 1 + d x^2 y^2 share the record:
// there the coefficient slots hold d (in a) and a (in b).
struct WeierCurve {
    mp_int *p;
    mont_ctx *mc;
    modsqrt_ctx *sc;  // null when no non-residue was given
    mp_int *a, *b;
    const WeierFastVtable *fast;  // null: the generic arithmetic
};
struct EdCurve {
    mp_int *p;
    mont_ctx *mc;
    modsqrt_ctx *sc;
    mp_int *d, *a;
    const EdFastVtable *fast;
};
// b y^2 = x^3 + a x^2 + x.
struct MontCurve {
    mp_int *p;
    mont_ctx *mc;
    mp_int *a, *b;
    mp_int *a24;  // (a + 2) / 4
    const MontFastVtable *fast;
};

// Jacobian: x = X/Z^2, y = Y/Z^3; the point at infinity is (0 : 0 : 0).
struct WeierPoint {
    mp_int *X, *Y, *Z;
    WeierCurve *wc;
};
// x = X/Z; Z = 0 is the point at infinity.
struct MontPoint {
    mp_int *X, *Z;
    MontCurve *mc;
    bool zIsOne;  // made from an x-coordinate, so Z = 1 (a structural fact, not a test of Z)
};
// Extended: x = X/Z, y = Y/Z, T = XY/Z; the neutral element is (0 : 1 : 1 : 0).
struct EdPoint {
    mp_int *X, *Y, *Z, *T;
    EdCurve *ec;
};

// nonsquare may be null (then no point recovery).
WeierCurve *weier_curve_new(const mp_int *p, const mp_int *a, const mp_int *b,
                            const mp_int *nonsquare);
void weier_curve_free(WeierCurve *wc);
// Edwards curves: d, a.
EdCurve *ed_curve_new(const mp_int *p, const mp_int *d, const mp_int *a, const mp_int *nonsquare);
void ed_curve_free(EdCurve *ec);
MontCurve *montcurve_new(const mp_int *p, const mp_int *a, const mp_int *b);
void montcurve_free(MontCurve *mc);

WeierPoint *weier_point_new(WeierCurve *wc, const mp_int *x, const mp_int *y);
// Null when x^3 + a x + b is not a square.
WeierPoint *weier_point_from_x(WeierCurve *wc, const mp_int *x, unsigned desired_y_parity);
WeierPoint *weier_point_identity(WeierCurve *wc);
WeierPoint *weier_point_copy(const WeierPoint *P);
void weier_point_free(WeierPoint *P);
WeierPoint *weier_add_any(const WeierPoint *P, const WeierPoint *Q);
// Only for P != +-Q with neither at infinity.
WeierPoint *weier_add_distinct(const WeierPoint *P, const WeierPoint *Q);
WeierPoint *weier_double(const WeierPoint *P);
WeierPoint *weier_multiply(const WeierPoint *P, const mp_int *n);
unsigned weier_is_identity(const WeierPoint *P);
void weier_normalise(WeierPoint *P, mp_int **x, mp_int **y);
unsigned weier_on_curve(const WeierPoint *P);

MontPoint *montpoint_new(MontCurve *mc, const mp_int *x);
MontPoint *montpoint_copy(const MontPoint *P);
void montpoint_free(MontPoint *P);
MontPoint *montpoint_diff_add(const MontPoint *P, const MontPoint *Q, const MontPoint *PminusQ);
MontPoint *montpoint_double(const MontPoint *P);
MontPoint *montpoint_multiply(const MontPoint *P, const mp_int *n);
void montpoint_normalise(MontPoint *P, mp_int **x);
unsigned montpoint_is_identity(const MontPoint *P);

EdPoint *ed_point_new(EdCurve *ec, const mp_int *x, const mp_int *y);
// Null when no x exists for y, and (as RFC 8032 decoding requires) when x = 0 and the desired
// low bit is 1.
EdPoint *ed_point_from_y(EdCurve *ec, const mp_int *y, unsigned desired_x_parity);
EdPoint *ed_point_identity(EdCurve *ec);
EdPoint *ed_point_copy(const EdPoint *P);
void ed_point_free(EdPoint *P);
EdPoint *ed_add(const EdPoint *P, const EdPoint *Q);
EdPoint *ed_multiply(const EdPoint *P, const mp_int *n);
unsigned ed_eq(const EdPoint *P, const EdPoint *Q);
void ed_normalise(EdPoint *P, mp_int **x, mp_int **y);
