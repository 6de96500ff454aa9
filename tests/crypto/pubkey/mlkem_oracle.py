#!/usr/bin/env python3
"""ML-KEM checked against Python's `cryptography` package (ML-KEM-768 and ML-KEM-1024).

  mlkem_oracle.py run --calc PROGRAM [--count N] [--seed S]
      live differential against tests/crypto/pubkey/kem_calc: the same seed gives the same ek; the
      package's ciphertexts decapsulate to its secrets (also with a bit flipped: implicit
      rejection); our ciphertexts decapsulate in the package to our secrets. Exits 77 (skipped)
      when the installed package has no ML-KEM (under CI=true: fails).
  mlkem_oracle.py emit [--count N] [--seed S] > tests/data/pubkey/mlkem_oracle.txt
      writes fixed cases for the unit test that runs on both targets, one a line:
      SET SEED SHA3-256(EK) C K FLIPBYTE KBAR, where KBAR is the package's decapsulation of C
      with bit 0 of byte FLIPBYTE flipped.
"""
import argparse
import hashlib
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common"))
from missing import missing

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem
except ImportError:
    mlkem = None

SETS = {"768": "MLKEM768PrivateKey", "1024": "MLKEM1024PrivateKey"}


def private_key(kset, seed):
    return getattr(mlkem, SETS[kset]).from_seed_bytes(seed)


def flipped(c, pos):
    b = bytearray(c)
    b[pos] ^= 1
    return bytes(b)


def emit(args):
    rng = random.Random(args.seed)
    for kset in SETS:
        for _ in range(args.count):
            seed = rng.randbytes(64)
            key = private_key(kset, seed)
            ek = key.public_key().public_bytes_raw()
            k, c = key.public_key().encapsulate()
            pos = rng.randrange(len(c))
            kbar = key.decapsulate(flipped(c, pos))
            print(kset, seed.hex(), hashlib.sha3_256(ek).hexdigest(), c.hex(), k.hex(), pos, kbar.hex())


def run(args):
    rng = random.Random(args.seed)
    calc = subprocess.Popen([args.calc], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(line):
        calc.stdin.write(line + "\n")
        calc.stdin.flush()
        return calc.stdout.readline().split()

    failures = 0
    cases = 0
    for kset in SETS:
        for _ in range(args.count):
            cases += 1
            seed = rng.randbytes(64)
            key = private_key(kset, seed)
            ek = key.public_key().public_bytes_raw()
            our_ek, our_dk = ask(f"keygen {kset} {seed.hex()}")
            problems = []
            if our_ek != ek.hex():
                problems.append("ek differs")
            k, c = key.public_key().encapsulate()
            if ask(f"decaps {kset} {our_dk} {c.hex()}") != [k.hex()]:
                problems.append("their ciphertext decapsulates differently")
            bad = flipped(c, rng.randrange(len(c)))
            if ask(f"decaps {kset} {our_dk} {bad.hex()}") != [key.decapsulate(bad).hex()]:
                problems.append("implicit rejection differs")
            our_c, our_k = ask(f"encaps {kset} {ek.hex()} {rng.randbytes(32).hex()}")
            if key.decapsulate(bytes.fromhex(our_c)).hex() != our_k:
                problems.append("our ciphertext decapsulates differently there")
            if problems:
                failures += 1
                print(f"ML-KEM-{kset} seed {seed.hex()}: {', '.join(problems)}")
    calc.stdin.close()
    calc.wait()
    print(f"mlkem oracle: {cases - failures} passed, {failures} failed")
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["run", "emit"])
    ap.add_argument("--calc")
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--seed", type=int, default=203)
    args = ap.parse_args()
    if mlkem is None:
        return missing("pubkey.mlkem_oracle", "the installed cryptography package has no ML-KEM")
    return emit(args) or 0 if args.command == "emit" else run(args)


if __name__ == "__main__":
    sys.exit(main())
