"""A test driver's part that needs a peer or a tool the machine may lack. Where it is missing the
part is skipped with the reason (exit code 77, which the CTest entries take as a skip), except
under CI (CI=true), where tools/setup installed everything: there a missing one is a failure.

As a program, `missing.py NAME REASON` reports one such part and exits with its code."""

import os
import sys

SKIP = 77


def missing(name, reason):
    """Prints why `name` cannot run here; returns the exit code for it: 77, or 1 under CI."""
    if os.environ.get("CI") == "true":
        print("FAIL %s: %s (CI=true: tools/setup installs every peer and tool)" % (name, reason))
        return 1
    print("skipped %s: %s" % (name, reason))
    return SKIP


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(missing(sys.argv[1], sys.argv[2]))
