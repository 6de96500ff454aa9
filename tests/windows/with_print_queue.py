#!/usr/bin/env python3
"""Runs a command while the private CUPS scheduler of window_live.py serves one raw queue; the
command sees the scheduler in CUPS_SERVER and the queue's name in VT_PRINT_QUEUE.

Usage: with_print_queue.py COMMAND ARGS..."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_live import CUPS_NEEDS, PrintQueue  # noqa: E402
from missing import missing  # noqa: E402


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    absent = [name for name, present in CUPS_NEEDS if not present()]
    if absent:
        return missing("print queue", ", ".join(absent) + " not installed")
    q = PrintQueue()
    try:
        env = dict(os.environ, CUPS_SERVER=q.socket, VT_PRINT_QUEUE=q.name)
        return subprocess.call(sys.argv[1:], env=env)
    finally:
        q.close()


if __name__ == "__main__":
    sys.exit(main())
