#!/usr/bin/env python3
"""Differential cases for the multi-precision integers, checked against Python's integers.

  mpint_cases.py run --calc PROGRAM [--count N] [--jobs J] [--seed S]
      generates N random cases per operation, feeds them to PROGRAM (tests/crypto/pubkey/mpint_calc:
      one case per input line, one result per output line) and compares the results.
  mpint_cases.py emit [--count N] [--seed S] > tests/data/pubkey/mpint_cases.txt
      writes "case => expected" lines for the unit test that runs on both targets.
  mpint_cases.py primes > tests/data/pubkey/primes.txt
      makes the list of primes (and a non-residue of each) for the square-root cases.

Operand word counts run from 1 to 40, across the 24-word Karatsuba threshold.
"""
import argparse
import itertools
import math
import os
import random
import subprocess
import sys

MAXW = 40
HERE = os.path.dirname(os.path.abspath(__file__))
PRIMES = os.path.join(HERE, "..", "..", "data", "pubkey", "primes.txt")


def tok(v, nw):
    assert 0 <= v < 1 << (64 * nw)
    return f"{nw}:{v:x}"


def value(rng, nw):
    bits = 64 * nw
    style = rng.random()
    if style < 0.40:
        return rng.getrandbits(bits)
    if style < 0.65:
        bl = rng.randint(0, bits)
        return (rng.getrandbits(bl) | (1 << (bl - 1))) if bl else 0
    if style < 0.75:
        return rng.choice([0, 1, 2, 3, (1 << 64) - 1, 1 << 63, (1 << bits) - 1]) % (1 << bits)
    if style < 0.85:
        k = rng.randint(0, bits - 1)
        return rng.choice([1 << k, (1 << k) - 1, (1 << k) + 1 if k < bits - 1 else 1 << k, (1 << bits) - (1 << k)])
    v = 0
    for i in range(nw):
        w = rng.choice([0, 1, (1 << 64) - 1, 1 << 63, rng.getrandbits(64)])
        v |= w << (64 * i)
    return v


def words(rng):
    # Often near the threshold, sometimes the key sizes with unrolled code (16 and 32 words),
    # otherwise anywhere in 1..40.
    r = rng.random()
    if r < 0.3:
        return rng.randint(20, 28)
    if r < 0.4:
        return rng.choice([16, 32])
    return rng.randint(1, MAXW)


def operand(rng, nw=None):
    nw = nw or words(rng)
    return value(rng, nw), nw


def odd_modulus(rng, nw=None):
    while True:
        m, mw = operand(rng, nw)
        m |= 1
        if m >= 3:
            return m, mw


def load_primes():
    out = []
    with open(PRIMES) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                p, z = (int(x, 16) for x in line.split())
                out.append((p, z))
    return out


def sqrt_mod(x, p, z):
    """A square root of x mod the odd prime p (z a non-residue), or None."""
    x %= p
    if x == 0:
        return 0
    if pow(x, (p - 1) // 2, p) != 1:
        return None
    e, k = 0, p - 1
    while k % 2 == 0:
        e, k = e + 1, k // 2
    c, r, t, m = pow(z, k, p), pow(x, (k + 1) // 2, p), pow(x, k, p), e
    while t != 1:
        i, tt = 0, t
        while tt != 1:
            tt, i = tt * tt % p, i + 1
        b = pow(c, 1 << (m - i - 1), p)
        r, c, t, m = r * b % p, b * b % p, t * b * b % p, i
    return r


def make_case(op, rng, primes):
    """Returns (case line, expected result line)."""
    if op == "add":
        (a, aw), (b, bw) = operand(rng), operand(rng)
        rw = rng.choice([max(aw, bw), max(aw, bw) + 1, rng.randint(1, MAXW)])
        M = 1 << (64 * rw)
        s = a % M + b % M
        return f"add {rw} {tok(a, aw)} {tok(b, bw)}", f"{s % M:x} {s >> (64 * rw)}"
    if op == "sub":
        (a, aw), (b, bw) = operand(rng), operand(rng)
        rw = rng.choice([max(aw, bw), rng.randint(1, MAXW)])
        return f"sub {rw} {tok(a, aw)} {tok(b, bw)}", f"{(a - b) % (1 << (64 * rw)):x}"
    if op == "mul":
        (a, aw), (b, bw) = operand(rng), operand(rng)
        rw = rng.choice([aw + bw, aw + bw, rng.randint(1, aw + bw), rng.randint(max(aw, bw), aw + bw)])
        return f"mul {rw} {tok(a, aw)} {tok(b, bw)}", f"{(a * b) % (1 << (64 * rw)):x}"
    if op == "cmp":
        (a, aw) = operand(rng)
        if rng.random() < 0.3:
            bw = rng.randint(1, MAXW)
            b = a % (1 << (64 * bw))
            b = b + rng.choice([0, 0, 1, -1]) if 0 < b < (1 << (64 * bw)) - 1 else b
        else:
            b, bw = operand(rng)
        return f"cmp {tok(a, aw)} {tok(b, bw)}", f"{int(a >= b)} {int(a == b)} {max(a, b):x} {min(a, b):x}"
    if op == "shl":
        a, aw = operand(rng)
        rw = rng.randint(1, MAXW)
        s = rng.randint(0, 64 * (rw + 1))
        return f"shl {rw} {tok(a, aw)} {s}", f"{(a << s) % (1 << (64 * rw)):x}"
    if op == "shr":
        a, aw = operand(rng)
        s = rng.randint(0, 64 * aw + 70)
        return f"shr {tok(a, aw)} {s}", f"{a >> s:x} {a >> s:x}"
    if op == "bits":
        a, aw = operand(rng)
        return f"bits {tok(a, aw)}", f"{a.bit_length()}"
    if op == "divmod":
        n, nw = operand(rng)
        d = 0
        while d == 0:
            d, dw = operand(rng)
            if rng.random() < 0.2:
                # Top word of 1 or of 2^64 - 1, and one-word divisors.
                dw = rng.randint(1, MAXW)
                top = rng.choice([1, (1 << 64) - 1])
                d = (top << (64 * (dw - 1))) | (value(rng, dw - 1) if dw > 1 else 0)
        if rng.random() < 0.1:
            n, nw = d * rng.randint(0, 3), dw + 1
        q, r = divmod(n, d)
        qw = rng.choice([nw, rng.randint(1, MAXW)])
        rw = rng.choice([dw, rng.randint(1, MAXW)])
        return (f"divmod {tok(n, nw)} {tok(d, dw)} {qw} {rw}",
                f"{q % (1 << (64 * qw)):x} {r % (1 << (64 * rw)):x}")
    if op == "modops":
        (a, aw), (b, bw) = operand(rng), operand(rng)
        m = 0
        while m == 0:
            m, mw = operand(rng)
        return f"modops {tok(a, aw)} {tok(b, bw)} {tok(m, mw)}", f"{a % m:x} {(a + b) % m:x} {a * b % m:x}"
    if op == "invert":
        m, mw = odd_modulus(rng)
        while True:
            x, xw = operand(rng)
            if math.gcd(x, m) == 1:
                break
        return f"invert {tok(x, xw)} {tok(m, mw)}", f"{pow(x, -1, m):x}"
    if op == "invert2":
        x, xw = operand(rng)
        x |= 1
        p = rng.choice([1, 2, 63, 64, 65, rng.randint(1, 64 * MAXW)])
        return f"invert2 {tok(x, xw)} {p}", f"{pow(x, -1, 1 << p):x}"
    if op == "modpow":
        # Sometimes a modulus size that has vector code (16 to 64 words), with a base and an
        # exponent of that size or shorter.
        kw = rng.choice([16, 32, 48, 64]) if rng.random() < 0.1 else None
        m, mw = odd_modulus(rng, kw)
        b, bw = operand(rng, kw and rng.choice([kw, rng.randint(1, kw)]))
        e, ew = operand(rng, kw and rng.choice([kw, rng.randint(1, kw)]))
        if rng.random() < 0.05:
            e = 0
        return f"modpow {tok(b, bw)} {tok(e, ew)} {tok(m, mw)}", f"{pow(b, e, m):x}"
    if op == "mont":
        m, mw = odd_modulus(rng)
        while True:
            x, xw = operand(rng)
            if math.gcd(x, m) == 1:
                break
        y, yw = operand(rng)
        return (f"mont {tok(m, mw)} {tok(x, xw)} {tok(y, yw)}",
                f"{x * y % m:x} {(x + y) % m:x} {(x - y) % m:x} {pow(x, -1, m):x}")
    if op == "sqrt":
        p, z = rng.choice(primes)
        pw = (p.bit_length() + 63) // 64
        style = rng.random()
        if style < 0.45:
            x = pow(rng.randrange(p), 2, p)
        elif style < 0.5:
            x = 0
        else:
            x = rng.randrange(p)
        r = sqrt_mod(x, p, z)
        expect = "0" if r is None else f"1 {min(r, p - r):x}"
        return f"sqrt {tok(p, pw)} {tok(z, pw)} {tok(x, pw)}", expect
    if op == "text":
        a, aw = operand(rng)
        return f"text {tok(a, aw)}", f"{a} {a:x} {a:x} {a:x}"
    if op == "wire":
        a, aw = operand(rng)
        bits = a.bit_length()
        s1 = f"{bits:04x}" + (a.to_bytes((bits + 7) // 8, "big").hex() if bits else "")
        n2 = bits // 8 + 1 if bits else 0
        s2 = f"{n2:08x}" + (a.to_bytes(n2, "big").hex() if n2 else "")
        return f"wire {tok(a, aw)}", f"{s1} {s2} {a:x} {a:x} 00"
    raise ValueError(op)


OPS = ["add", "sub", "mul", "cmp", "shl", "shr", "bits", "divmod", "modops", "invert", "invert2",
       "modpow", "mont", "sqrt", "text", "wire"]


def cases(count, seed, ops):
    primes = load_primes()
    rng = random.Random(seed)
    for op in ops:
        for _ in range(count):
            yield make_case(op, rng, primes)


def run_worker(args_tuple):
    """Runs one share of the cases through the calculator, a batch at a time."""
    calc, count, seed, ops = args_tuple
    gen = cases(count, seed, ops)
    total, failures = 0, []
    while True:
        items = list(itertools.islice(gen, 2000))
        if not items:
            break
        proc = subprocess.run([calc], input="".join(c + "\n" for c, _ in items),
                              capture_output=True, text=True)
        got = proc.stdout.splitlines()
        if proc.returncode != 0 or len(got) != len(items):
            failures.append(f"calc exited {proc.returncode} after {len(got)} of {len(items)} results\n"
                            f"{proc.stderr[-2000:]}")
        for (case, want), have in zip(items, got):
            if want != have:
                failures.append(f"case:   {case}\nwant:   {want}\nhave:   {have}")
        total += len(items)
    return total, failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["run", "emit", "primes"])
    ap.add_argument("--calc")
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--seed", type=int, default=13)
    ap.add_argument("--ops", default=",".join(OPS))
    args = ap.parse_args()
    ops = args.ops.split(",")

    if args.mode == "primes":
        make_primes()
        return 0
    if args.mode == "emit":
        print("# Generated by tests/crypto/pubkey/mpint_cases.py emit; case => expected")
        for case, want in cases(args.count, args.seed, ops):
            print(f"{case} => {want}")
        return 0

    # Each job takes an equal share of every operation, with its own seed.
    jobs = max(1, args.jobs)
    shares = [args.count // jobs + (1 if i < args.count % jobs else 0) for i in range(jobs)]
    work = [(args.calc, n, args.seed * 1000 + i, ops) for i, n in enumerate(shares) if n]
    if jobs > 1:
        from multiprocessing import Pool
        with Pool(jobs) as pool:
            results = pool.map(run_worker, work)
    else:
        results = [run_worker(w) for w in work]
    total = sum(n for n, _ in results)
    failures = [f for _, fs in results for f in fs]
    for f in failures[:20]:
        print(f)
    print(f"mpint differential: {total} cases ({args.count} per operation, {len(ops)} operations), "
          f"{len(failures)} failed")
    return 1 if failures else 0


def is_probable_prime(n, rng):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for _ in range(32):
        a = rng.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def make_primes():
    rng = random.Random(2024)
    small = [p for p in range(3, 20000) if all(p % q for q in range(2, int(p ** 0.5) + 1))]
    found = []
    fixed = [(1 << 255) - 19, (1 << 448) - (1 << 224) - 1,
             (1 << 256) - (1 << 224) + (1 << 192) + (1 << 96) - 1,
             (1 << 224) - (1 << 96) + 1, 3, 5, 17, 257, 65537]
    found.extend(fixed)
    for nw in [1, 2, 3, 4, 6, 8, 12, 16, 23, 24, 25, 32, 40]:
        for e in sorted({1, 2, rng.randint(3, 20), rng.randint(21, 96)}):
            bits = 64 * nw - rng.randint(0, 30)
            e = min(e, bits - 8)
            while True:
                c = rng.getrandbits(bits - e) | (1 << (bits - e - 1)) | 1
                p = c * (1 << e) + 1
                if any(p % q == 0 for q in small if q < p):
                    continue
                if is_probable_prime(p, rng):
                    break
            found.append(p)
    print("# Odd primes and a quadratic non-residue of each (hex), for the square-root cases.")
    print("# Generated by tests/crypto/pubkey/mpint_cases.py primes.")
    for p in found:
        z = 2
        while pow(z, (p - 1) // 2, p) != p - 1:
            z += 1
        print(f"{p:x} {z:x}")


if __name__ == "__main__":
    sys.exit(main())
