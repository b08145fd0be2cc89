#!/usr/bin/env python3
"""examples/lane.py against a real gateway: every kind with the outcome, the
amount moved and the balance the guide predicts, and a login with a wrong
pass phrase refused.

    lane_test.py BIN_DIR LANE_PY
"""

import os
import subprocess
import sys

from gateway import Gateway, pass_phrase_hex

CARD = "6006491234567890"

# Each demo line: kind, amount, outcome, code, amount moved, balance after.
EXPECTED = [
    ("ServerVersion", "-", "approved", "500000", "-", "-"),
    ("Issue", "50.00", "approved", "000000", "50.00", "50.00"),
    ("Sale", "12.34", "approved", "000000", "12.34", "37.66"),
    ("Return", "2.00", "approved", "000000", "2.00", "39.66"),
    ("Reload", "10.00", "approved", "000000", "10.00", "49.66"),
    ("Balance", "-", "approved", "000000", "0.00", "49.66"),
    ("VoidReload", "10.00", "approved", "000000", "10.00", "39.66"),
    ("VoidReturn", "2.00", "approved", "000000", "2.00", "37.66"),
    ("VoidSale", "12.34", "approved", "000000", "12.34", "50.00"),
    # A decline moves nothing, although its Authorize repeats the amount.
    ("Sale", "80.00", "declined", "000000", "0.00", "50.00"),
    # The partial NoNSFSale: the balance was taken, not the amount.
    ("NoNSFSale", "80.00", "approved", "000000", "50.00", "0.00"),
    ("VoidIssue", "50.00", "approved", "000000", "50.00", "0.00"),
    # An unknown card: declined, no Balance in the reply.
    ("Balance", "-", "declined", "000000", "0.00", "-"),
]


def fields(line):
    words = line.split()
    kind, amount, _, outcome, _, code = words[:6]
    moved = words[words.index("authorized") + 1]
    balance = words[words.index("balance") + 1]
    return kind, amount, outcome, code, moved, balance


def main():
    bin_dir, lane_py = sys.argv[1], sys.argv[2]
    phrase = pass_phrase_hex(bin_dir)
    gateway = Gateway(bin_dir)
    failures = []
    try:
        base = [sys.executable, lane_py, "--port", str(gateway.port)]
        run = subprocess.run(base + ["--pass-phrase-hex", phrase, "demo", "--card", CARD],
                             capture_output=True, text=True, timeout=120)
        print(run.stdout, run.stderr)
        if run.returncode != 0:
            failures.append("demo exited with %d" % run.returncode)
        lines = [line for line in run.stdout.splitlines() if "->" in line]
        if len(lines) != len(EXPECTED):
            failures.append("%d reply lines, expected %d" % (len(lines), len(EXPECTED)))
        for line, expected in zip(lines, EXPECTED):
            if fields(line) != expected:
                failures.append("got %s, expected %s" % (fields(line), expected))

        wrong = bytes.fromhex(phrase)[::-1].hex().upper()
        refused = subprocess.run(base + ["--pass-phrase-hex", wrong, "send", "ServerVersion"],
                                 capture_output=True, text=True, timeout=60)
        if refused.returncode == 0 or "002010" not in refused.stderr:
            failures.append("a wrong pass phrase was not refused with 002010: " + refused.stderr[-300:])
        status = gateway.stop()
        if status != 0:
            failures.append("the server ended with %d" % status)
    finally:
        gateway.close(not failures)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
