// Point arithmetic on fixed-size field elements, for any field type F with the interface of
// fem::Field (E, mul, sqr, add, sub, zero, one, cmov, cswap). Everything runs in constant time:
// the formulas have no exceptional cases and table lookups read every entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ecfast {

// All ones when i == j (both small).
inline uint64_t index_mask(uint64_t i, uint64_t j)
{
    return 0 - (((i ^ j) - 1) >> 63);
}

// Short Weierstrass curves with a = -3 in homogeneous projective coordinates (x = X/Z,
// y = Y/Z, the point at infinity (0 : 1 : 0)), with the complete formulas of Renes, Costello
// and Batina (2016).
template <class F>
struct Weier {
    using E = typename F::E;
    struct Pt {
        E X, Y, Z;
    };

    static Pt identity() { return Pt{F::zero(), F::one(), F::zero()}; }

    static void add(Pt &R, const Pt &P, const Pt &Q, const E &b)
    {
        E t0, t1, t2, t3, t4, X3, Y3, Z3;
        F::mul(t0, P.X, Q.X);
        F::mul(t1, P.Y, Q.Y);
        F::mul(t2, P.Z, Q.Z);
        F::add(t3, P.X, P.Y);
        F::add(t4, Q.X, Q.Y);
        F::mul(t3, t3, t4);
        F::add(t4, t0, t1);
        F::sub(t3, t3, t4);
        F::add(t4, P.Y, P.Z);
        F::add(X3, Q.Y, Q.Z);
        F::mul(t4, t4, X3);
        F::add(X3, t1, t2);
        F::sub(t4, t4, X3);
        F::add(X3, P.X, P.Z);
        F::add(Y3, Q.X, Q.Z);
        F::mul(X3, X3, Y3);
        F::add(Y3, t0, t2);
        F::sub(Y3, X3, Y3);
        F::mul(Z3, b, t2);
        F::sub(X3, Y3, Z3);
        F::add(Z3, X3, X3);
        F::add(X3, X3, Z3);
        F::sub(Z3, t1, X3);
        F::add(X3, t1, X3);
        F::mul(Y3, b, Y3);
        F::add(t1, t2, t2);
        F::add(t2, t1, t2);
        F::sub(Y3, Y3, t2);
        F::sub(Y3, Y3, t0);
        F::add(t1, Y3, Y3);
        F::add(Y3, t1, Y3);
        F::add(t1, t0, t0);
        F::add(t0, t1, t0);
        F::sub(t0, t0, t2);
        F::mul(t1, t4, Y3);
        F::mul(t2, t0, Y3);
        F::mul(Y3, X3, Z3);
        F::add(Y3, Y3, t2);
        F::mul(X3, t3, X3);
        F::sub(X3, X3, t1);
        F::mul(Z3, t4, Z3);
        F::mul(t1, t3, t0);
        F::add(Z3, Z3, t1);
        R.X = X3;
        R.Y = Y3;
        R.Z = Z3;
    }

    // R = P + (x2, y2) for an affine point: the addition above with Z2 = 1. Complete except
    // that the affine point cannot be the point at infinity.
    static void add_affine(Pt &R, const Pt &P, const E &x2, const E &y2, const E &b)
    {
        E t0, t1, t2, t3, t4, X3, Y3, Z3;
        F::mul(t0, P.X, x2);
        F::mul(t1, P.Y, y2);
        F::add(t3, x2, y2);
        F::add(t4, P.X, P.Y);
        F::mul(t3, t3, t4);
        F::add(t4, t0, t1);
        F::sub(t3, t3, t4);
        F::mul(t4, y2, P.Z);
        F::add(t4, t4, P.Y);
        F::mul(Y3, x2, P.Z);
        F::add(Y3, Y3, P.X);
        F::mul(Z3, b, P.Z);
        F::sub(X3, Y3, Z3);
        F::add(Z3, X3, X3);
        F::add(X3, X3, Z3);
        F::sub(Z3, t1, X3);
        F::add(X3, t1, X3);
        F::mul(Y3, b, Y3);
        F::add(t1, P.Z, P.Z);
        F::add(t2, t1, P.Z);
        F::sub(Y3, Y3, t2);
        F::sub(Y3, Y3, t0);
        F::add(t1, Y3, Y3);
        F::add(Y3, t1, Y3);
        F::add(t1, t0, t0);
        F::add(t0, t1, t0);
        F::sub(t0, t0, t2);
        F::mul(t1, t4, Y3);
        F::mul(t2, t0, Y3);
        F::mul(Y3, X3, Z3);
        F::add(Y3, Y3, t2);
        F::mul(X3, t3, X3);
        F::sub(X3, X3, t1);
        F::mul(Z3, t4, Z3);
        F::mul(t1, t3, t0);
        F::add(Z3, Z3, t1);
        R.X = X3;
        R.Y = Y3;
        R.Z = Z3;
    }

    static void dbl(Pt &R, const Pt &P, const E &b)
    {
        E t0, t1, t2, t3, X3, Y3, Z3;
        F::sqr(t0, P.X);
        F::sqr(t1, P.Y);
        F::sqr(t2, P.Z);
        F::mul(t3, P.X, P.Y);
        F::add(t3, t3, t3);
        F::mul(Z3, P.X, P.Z);
        F::add(Z3, Z3, Z3);
        F::mul(Y3, b, t2);
        F::sub(Y3, Y3, Z3);
        F::add(X3, Y3, Y3);
        F::add(Y3, X3, Y3);
        F::sub(X3, t1, Y3);
        F::add(Y3, t1, Y3);
        F::mul(Y3, X3, Y3);
        F::mul(X3, X3, t3);
        F::add(t3, t2, t2);
        F::add(t2, t2, t3);
        F::mul(Z3, b, Z3);
        F::sub(Z3, Z3, t2);
        F::sub(Z3, Z3, t0);
        F::add(t3, Z3, Z3);
        F::add(Z3, Z3, t3);
        F::add(t3, t0, t0);
        F::add(t0, t3, t0);
        F::sub(t0, t0, t2);
        F::mul(t0, t0, Z3);
        F::add(Y3, Y3, t0);
        F::mul(t0, P.Y, P.Z);
        F::add(t0, t0, t0);
        F::mul(Z3, t0, Z3);
        F::sub(X3, X3, Z3);
        F::mul(Z3, t0, t1);
        F::add(Z3, Z3, Z3);
        F::add(Z3, Z3, Z3);
        R.X = X3;
        R.Y = Y3;
        R.Z = Z3;
    }

    // R = 2^k R, the doublings in Jacobian coordinates (dbl-2001-b for a = -3), which cost
    // less; on a curve of prime order only the point at infinity needs care, and it maps to
    // (0 : 0 : 0) there, which doubles to itself.
    static void dbl_many(Pt &R, int k)
    {
        E X, Y, Z, z2, delta, gamma, beta, alpha, t, u;
        F::mul(X, R.X, R.Z);
        F::sqr(z2, R.Z);
        F::mul(Y, R.Y, z2);
        Z = R.Z;
        for (int i = 0; i < k; i++) {
            F::sqr(delta, Z);
            F::sqr(gamma, Y);
            F::mul(beta, X, gamma);
            F::sub(t, X, delta);
            F::add(u, X, delta);
            F::mul(t, t, u);
            F::add(alpha, t, t);
            F::add(alpha, alpha, t);
            F::add(Z, Y, Z);
            F::sqr(Z, Z);
            F::sub(Z, Z, gamma);
            F::sub(Z, Z, delta);
            F::add(beta, beta, beta);
            F::add(beta, beta, beta);  // 4 beta
            F::sqr(X, alpha);
            F::sub(X, X, beta);
            F::sub(X, X, beta);
            F::sub(t, beta, X);
            F::mul(t, alpha, t);
            F::sqr(gamma, gamma);
            F::add(gamma, gamma, gamma);
            F::add(gamma, gamma, gamma);
            F::add(gamma, gamma, gamma);  // 8 gamma^2
            F::sub(Y, t, gamma);
        }
        F::mul(R.X, X, Z);
        F::sqr(z2, Z);
        F::mul(R.Z, z2, Z);
        R.Y = Y;
        E one = F::one();
        F::cmov(R.Y, one, F::zero_mask(Z));
    }

    static void lookup(Pt &R, const Pt *tab, unsigned idx)
    {
        R = tab[0];
        for (unsigned j = 1; j < 16; j++) {
            uint64_t m = index_mask(j, idx);
            F::cmov(R.X, tab[j].X, m);
            F::cmov(R.Y, tab[j].Y, m);
            F::cmov(R.Z, tab[j].Z, m);
        }
    }

    // tab[j] = j P for j < 16.
    static void multiples(Pt *tab, const Pt &P, const E &b)
    {
        tab[0] = identity();
        tab[1] = P;
        for (unsigned j = 2; j < 16; j++) {
            if (j % 2 == 0)
                dbl(tab[j], tab[j / 2], b);
            else
                add(tab[j], tab[j - 1], P, b);
        }
    }
};

// Twisted Edwards curves a x^2 + y^2 = 1 + d x^2 y^2 with a = -1 or a = 1, in extended
// coordinates (x = X/Z, y = Y/Z, T = XY/Z).
template <class F, bool A_MINUS_ONE>
struct Edwards {
    using E = typename F::E;
    struct Pt {
        E X, Y, Z, T;
    };
    // A point ready for addition: T already multiplied by d.
    struct Cached {
        E X, Y, Z, dT;
    };

    static Pt identity() { return Pt{F::zero(), F::one(), F::one(), F::zero()}; }

    static void cache(Cached &C, const Pt &P, const E &d)
    {
        C.X = P.X;
        C.Y = P.Y;
        C.Z = P.Z;
        F::mul(C.dT, P.T, d);
    }

    // The unified addition: valid for doubling and the neutral element.
    static void add(Pt &R, const Pt &P, const Cached &Q)
    {
        E a, b, c, dd, e, f, g, h, u;
        F::mul(a, P.X, Q.X);
        F::mul(b, P.Y, Q.Y);
        F::mul(c, P.T, Q.dT);
        F::mul(dd, P.Z, Q.Z);
        F::add(e, P.X, P.Y);
        F::add(u, Q.X, Q.Y);
        F::mul(e, e, u);
        F::sub(e, e, a);
        F::sub(e, e, b);
        F::sub(f, dd, c);
        F::add(g, dd, c);
        if (A_MINUS_ONE)
            F::add(h, b, a);
        else
            F::sub(h, b, a);
        F::mul(R.X, e, f);
        F::mul(R.Y, g, h);
        F::mul(R.T, e, h);
        F::mul(R.Z, f, g);
    }

    static void dbl(Pt &R, const Pt &P)
    {
        E a, b, c, e, f, g, h;
        F::sqr(a, P.X);
        F::sqr(b, P.Y);
        F::sqr(c, P.Z);
        F::add(c, c, c);
        F::add(e, P.X, P.Y);
        F::sqr(e, e);
        F::sub(e, e, a);
        F::sub(e, e, b);
        if (A_MINUS_ONE) {
            F::sub(g, b, a);  // g = b - a
            F::sub(f, g, c);
            F::neg(h, a);
            F::sub(h, h, b);  // h = -a - b
        } else {
            F::add(g, a, b);
            F::sub(f, g, c);
            F::sub(h, a, b);
        }
        F::mul(R.X, e, f);
        F::mul(R.Y, g, h);
        F::mul(R.T, e, h);
        F::mul(R.Z, f, g);
    }

    static void lookup(Cached &R, const Cached *tab, unsigned idx)
    {
        R = tab[0];
        for (unsigned j = 1; j < 16; j++) {
            uint64_t m = index_mask(j, idx);
            F::cmov(R.X, tab[j].X, m);
            F::cmov(R.Y, tab[j].Y, m);
            F::cmov(R.Z, tab[j].Z, m);
            F::cmov(R.dT, tab[j].dT, m);
        }
    }

    // tab[j] = j P for j < 16.
    static void multiples(Cached *tab, const Pt &P, const E &d)
    {
        Pt acc = identity();
        Cached c;
        cache(c, P, d);
        for (unsigned j = 0; j < 16; j++) {
            cache(tab[j], acc, d);
            add(acc, acc, c);
        }
    }
};

// The x-only ladder of RFC 7748 on b y^2 = x^3 + A x^2 + x, with a24 = (A - 2) / 4 and the
// difference point in projective form (X1 : Z1); AFFINE says Z1 = 1. Gives n P as (X : Z) over
// nbits bits of n.
template <class F, bool AFFINE>
void ladder(typename F::E &X, typename F::E &Z, const typename F::E &X1, const typename F::E &Z1,
            uint32_t a24, const uint64_t *n, size_t nbits)
{
    using E = typename F::E;
    E x2 = F::one(), z2 = F::zero(), x3 = X1, z3 = Z1;
    E a, aa, b, bb, e, c, d, da, cb, t;
    uint64_t swap = 0;
    for (size_t i = nbits; i-- > 0;) {
        uint64_t bit = (n[i / 64] >> (i % 64)) & 1;
        swap ^= bit;
        F::cswap(x2, x3, 0 - swap);
        F::cswap(z2, z3, 0 - swap);
        swap = bit;
        F::add(a, x2, z2);
        F::sqr(aa, a);
        F::sub(b, x2, z2);
        F::sqr(bb, b);
        F::sub(e, aa, bb);
        F::add(c, x3, z3);
        F::sub(d, x3, z3);
        F::mul(da, d, a);
        F::mul(cb, c, b);
        F::add(t, da, cb);
        if (AFFINE) {
            F::sqr(x3, t);
        } else {
            F::sqr(t, t);
            F::mul(x3, t, Z1);
        }
        F::sub(t, da, cb);
        F::sqr(t, t);
        F::mul(z3, t, X1);
        F::mul(x2, aa, bb);
        F::mul_small(t, e, a24);
        F::add(t, t, aa);
        F::mul(z2, e, t);
    }
    F::cswap(x2, x3, 0 - swap);
    F::cswap(z2, z3, 0 - swap);
    X = x2;
    Z = z2;
}

}  // namespace ecfast
